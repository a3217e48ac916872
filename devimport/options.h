#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vd::devimport {

// The picture folder of the web application, under its root /var/www/tarvix.
inline constexpr char kDefaultImagesDir[] = "/var/www/tarvix/images/devices";
// The environment variable that may hold the database password.
inline constexpr char kPasswordVariable[] = "MYSQL_PWD";

enum class Action { kImport, kListFolders, kListTypes, kListImages, kHelp };

// The command line, as typed (UTF-8). Only the port is already a number: a
// port that is not one is refused before anything is written.
struct Options {
  Action action = Action::kImport;
  std::string csv_path;
  std::optional<std::string> folder;  // name or n of a root folder
  std::optional<std::string> type;    // filename or n of a device type
  std::optional<std::string> image;   // file name in the picture folder
  std::string protocol = "SNMP";
  int32_t port = 161;
  std::string read_community = "public";
  std::string write_community = "private";
  bool dry_run = false;
  std::string images_dir = kDefaultImagesDir;
  // Database; unset ones come from --home's [MySQL] section, else defaults.
  std::optional<std::string> host;
  std::optional<int32_t> db_port;
  std::optional<std::string> user;
  std::optional<std::string> password_file;
  std::optional<std::string> home;
};

struct ParsedOptions {
  Options options;
  std::string error;  // empty when the command line is usable
};
ParsedOptions ParseOptions(const std::vector<std::string>& args);

extern const char kUsage[];

}  // namespace vd::devimport
