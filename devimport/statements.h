#pragma once

#include <array>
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

// One value of a row inserted into devices: the column, the value (cp1251
// text, or the bare decimal of a number) and what the operator calls it.
struct ColumnValue {
  const char* column;
  std::string value;
  bool text;         // between double quotes, escaped
  const char* what;  // "name", "--read-community", "group name"
};
// The fourteen values of an insert, in the statement's column order: name,
// alias, ip, port, telport, read_com, write_com, isgroup, parentnum,
// nmenufile, protocol, gateip, settings, online.
using DevicesRow = std::array<ColumnValue, 14>;

// `parent` is the bare parentnum text: the decimal of a number, or in a dry
// run a placeholder for the number of a group not created yet.
DevicesRow DeviceRow(const CsvFields& fields, std::string_view parent, const DeviceShared& shared);
// The group's name goes into name and alias.
DevicesRow GroupRow(std::string_view group, int32_t parent);
std::string InsertStatement(const Escaper& escape, const DevicesRow& row);

// Width in characters of a text column of devices, as the creation
// statement declares it (NVARCHAR(n); one byte per character in cp1251); 0
// for the number columns.
size_t DevicesColumnWidth(std::string_view column);
// Empty when every text value fits its column; otherwise each one that does
// not, "; " between them. The server in its non-strict mode would cut such a
// value with only a warning. `row_name` follows the column in the text ("",
// or " of the new group's row").
std::string OverlongValues(const DevicesRow& row, std::string_view row_name = "");

// The lookup of a group under `parent` whose first field reads "1" when it
// exists.
std::string GroupLookupStatement(const Escaper& escape, std::string_view group, int32_t parent);
// The lookup of the group's number, field 0 of its first row.
std::string GroupNumberStatement(const Escaper& escape, std::string_view group, int32_t parent);
std::string GroupInsertStatement(const Escaper& escape, std::string_view group, int32_t parent);
std::string DeviceInsertStatement(const Escaper& escape, const CsvFields& fields,
                                  std::string_view parent, const DeviceShared& shared);

// "img=" + the image name with ASCII letters in upper case + the display flags.
std::string DeviceSettingsText(std::string_view image);

}  // namespace vd::devimport
