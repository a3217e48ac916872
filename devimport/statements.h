#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "devimport/csv.h"

namespace vd::devimport {

// Escapes a text for a place between double quotes (the connection's
// mysql_real_escape_string; tests pass their own to see every value).
using Escaper = std::function<std::string(std::string_view)>;

// What all devices of one import share. Texts are cp1251.
struct DeviceShared {
  int32_t port = 161;
  std::string read_community = "public";
  std::string write_community = "private";
  std::string protocol = "SNMP";
  std::string image;           // file name of the device picture, may be empty
  int32_t device_type = 1000;  // menufiles n
};

// The lookup of a group under `parent` whose first field reads "1" when it
// exists.
std::string GroupLookupStatement(const Escaper& escape, std::string_view group, int32_t parent);
// The lookup of the group's number, field 0 of its first row.
std::string GroupNumberStatement(const Escaper& escape, std::string_view group, int32_t parent);
std::string GroupInsertStatement(const Escaper& escape, std::string_view group, int32_t parent);

// `parent` is the bare parentnum text: the decimal of a number, or in a dry
// run a placeholder for the number of a group not created yet.
std::string DeviceInsertStatement(const Escaper& escape, const CsvFields& fields,
                                  std::string_view parent, const DeviceShared& shared);

// "img=" + the image name with ASCII letters in upper case + the display flags.
std::string DeviceSettingsText(std::string_view image);

}  // namespace vd::devimport
