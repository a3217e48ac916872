#include "devimport/options.h"

#include "base/numbers.h"

namespace vd::devimport {

const char kUsage[] =
    "Usage:\n"
    "  devimport FILE.csv [--folder NAME|N] [--type NAME|N] [--image NAME]\n"
    "            [--protocol SNMP] [--port 161] [--read-community public]\n"
    "            [--write-community private] [--dry-run] [database and folder options]\n"
    "  devimport --list-folders | --list-types | --list-images [options]\n"
    "  devimport --help\n"
    "\n"
    "Adds the devices of a CSV file (template devimport_blank.csv) to the devices\n"
    "table of the Tarvix database. The first line of the file is a header and is\n"
    "skipped; every further line reads IP;name;alias;group. The file is code page\n"
    "1251, or UTF-8 (with or without a byte order mark); lines end in CR LF or LF.\n"
    "A line names its group folder under the chosen root folder; a missing group\n"
    "is created once. Lines with an empty IP address or name, or with fewer than\n"
    "two \";\", are skipped.\n"
    "\n"
    "Import choices:\n"
    "  --folder NAME|N         root folder (see --list-folders); none: top level (-1)\n"
    "  --type NAME|N           device type (see --list-types); none: type 1000\n"
    "  --image NAME            device picture (see --list-images); none: the first listed\n"
    "  --protocol SNMP         exchange protocol (SNMP is the only one)\n"
    "  --port N                SNMP port of the devices (default 161)\n"
    "  --read-community TEXT   SNMP read community (default public)\n"
    "  --write-community TEXT  SNMP write community (default private)\n"
    "  --dry-run               read the lists and groups, print the statements that\n"
    "                          would run, write nothing\n"
    "\n"
    "Listings:\n"
    "  --list-folders          root folders: n and name\n"
    "  --list-types            device types (menufiles): n and file name\n"
    "  --list-images           *.gif pictures of the picture folder with their size\n"
    "\n"
    "Database and folders:\n"
    "  --host LIST             MySQL server, or several separated by commas, each\n"
    "                          HOST, HOST:PORT or [IPv6]:PORT; the first that\n"
    "                          answers is used (default 127.0.0.1)\n"
    "  --port-db N             MySQL port of the hosts without their own (default 3308)\n"
    "  --user NAME             MySQL user (default root)\n"
    "  --password-file FILE    the password is the first line of FILE; otherwise the\n"
    "                          environment variable MYSQL_PWD; otherwise empty\n"
    "  --home DIR              take host, port, user and password from the [MySQL]\n"
    "                          section of DIR/vadara_dezeva.ini (options above win)\n"
    "  --images DIR            picture folder (default /var/www/tarvix/images/devices)\n"
    "\n"
    "Options take their value as the next argument or after '='.\n"
    "\n"
    "Exit status: 0 every data line added or skipped; 1 some line failed (see the\n"
    "report) or a listing failed; 2 no connection to the database after 11\n"
    "attempts (each tries the hosts in order); 3 a choice, the host list or the\n"
    "file refused before anything was written.\n";

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  std::string& error = parsed.error;
  std::optional<Action> listing;
  std::optional<std::string> port_text;
  std::optional<std::string> db_port_text;

  struct ValueOption {
    const char* name;
    std::optional<std::string>* target;
  };
  std::optional<std::string> protocol, read_com, write_com, images;
  const ValueOption value_options[] = {
      {"--folder", &o.folder},
      {"--type", &o.type},
      {"--image", &o.image},
      {"--protocol", &protocol},
      {"--port", &port_text},
      {"--read-community", &read_com},
      {"--write-community", &write_com},
      {"--images", &images},
      {"--host", &o.host},
      {"--port-db", &db_port_text},
      {"--user", &o.user},
      {"--password-file", &o.password_file},
      {"--home", &o.home},
  };
  const std::pair<const char*, Action> listings[] = {{"--list-folders", Action::kListFolders},
                                                     {"--list-types", Action::kListTypes},
                                                     {"--list-images", Action::kListImages}};

  for (size_t i = 0; i < args.size() && error.empty(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      o.action = Action::kHelp;
      return parsed;
    }
    if (arg == "--dry-run") {
      o.dry_run = true;
      continue;
    }
    bool matched = false;
    for (const auto& [name, action] : listings) {
      if (arg != name) continue;
      matched = true;
      if (listing && *listing != action) error = "choose one listing at a time";
      listing = action;
    }
    if (matched) continue;
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const ValueOption* option = nullptr;
      for (const auto& v : value_options) {
        if (name == v.name) option = &v;
      }
      if (!option) {
        error = "unknown option " + name;
        break;
      }
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        error = name + " needs a value";
        break;
      }
      if (option->target->has_value()) {
        error = name + " is given twice";
        break;
      }
      *option->target = value;
      continue;
    }
    if (!o.csv_path.empty()) {
      error = "one CSV file at a time (" + o.csv_path + ", " + arg + ")";
      break;
    }
    o.csv_path = arg;
  }
  if (!error.empty()) return parsed;

  if (protocol) o.protocol = *protocol;
  if (read_com) o.read_community = *read_com;
  if (write_com) o.write_community = *write_com;
  if (images) o.images_dir = *images;
  if (listing) {
    o.action = *listing;
    if (!o.csv_path.empty()) error = "a listing takes no CSV file";
  } else if (o.csv_path.empty()) {
    error = "no CSV file given";
  }
  if (error.empty() && o.protocol != "SNMP") {
    error = "--protocol: \"" + o.protocol + "\" is not offered; the protocol is SNMP";
  }
  if (error.empty() && port_text) {
    const auto port = ParseDecimalInt32(*port_text);
    if (!port) error = "--port: \"" + *port_text + "\" is not a number";
    o.port = port.value_or(0);
  }
  if (error.empty() && db_port_text) {
    o.db_port = ParseDecimalInt32(*db_port_text);
    if (!o.db_port || *o.db_port < 1 || *o.db_port > 65535) {
      error = "--port-db: \"" + *db_port_text + "\" is not a port number";
    }
  }
  return parsed;
}

}  // namespace vd::devimport
