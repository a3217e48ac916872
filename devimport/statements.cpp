#include "devimport/statements.h"

namespace vd::devimport {
namespace {

constexpr char kGroupSettings[] = "img=CITY.GIF&shnm=1&ship=0&brln=0";

std::string GroupCondition(const Escaper& escape, std::string_view group, int32_t parent) {
  return "FROM devices WHERE name=\"" + escape(group) +
         "\" and parentnum=" + std::to_string(parent) + " and isgroup=1;";
}

ColumnValue Text(const char* column, std::string_view value, const char* what) {
  return {column, std::string(value), true, what};
}
ColumnValue Number(const char* column, std::string_view value) {
  return {column, std::string(value), false, column};
}
ColumnValue Number(const char* column, int32_t value) {
  return Number(column, std::to_string(value));
}

}  // namespace

DevicesRow DeviceRow(const CsvFields& fields, std::string_view parent, const DeviceShared& shared) {
  return {Text("name", fields.name, "name"),
          Text("alias", fields.alias, "alias"),
          Text("ip", fields.ip, "IP address"),
          Number("port", shared.port),
          Number("telport", 23),
          Text("read_com", shared.read_community, "--read-community"),
          Text("write_com", shared.write_community, "--write-community"),
          Number("isgroup", 0),
          Number("parentnum", parent),
          Number("nmenufile", shared.device_type),
          Text("protocol", shared.protocol, "--protocol"),
          Text("gateip", "", "gateway"),
          Text("settings", DeviceSettingsText(shared.image), "settings with the --image name"),
          Number("online", 128)};
}

DevicesRow GroupRow(std::string_view group, int32_t parent) {
  return {Text("name", group, "group name"),
          Text("alias", group, "group name"),
          Text("ip", "", "IP address"),
          Number("port", 0),
          Number("telport", 23),
          Text("read_com", "", "read community"),
          Text("write_com", "", "write community"),
          Number("isgroup", 1),
          Number("parentnum", parent),
          Number("nmenufile", -1),
          Text("protocol", "", "protocol"),
          Text("gateip", "", "gateway"),
          Text("settings", kGroupSettings, "settings"),
          Number("online", 0)};
}

std::string InsertStatement(const Escaper& escape, const DevicesRow& row) {
  std::string columns;
  std::string values;
  for (const ColumnValue& v : row) {
    if (!columns.empty()) {
      columns += ",";
      values += ",";
    }
    columns += v.column;
    values += v.text ? "\"" + escape(v.value) + "\"" : v.value;
  }
  return "INSERT INTO devices (" + columns + ") VALUES (" + values + ");";
}

size_t DevicesColumnWidth(std::string_view column) {
  // From the creation statement of devices (db/schema.cpp).
  static constexpr std::pair<std::string_view, size_t> kWidths[] = {
      {"name", 50},      {"alias", 30},    {"ip", 16},     {"read_com", 20},
      {"write_com", 20}, {"protocol", 10}, {"gateip", 16}, {"settings", 512},
  };
  for (const auto& [name, width] : kWidths) {
    if (name == column) return width;
  }
  return 0;
}

std::string OverlongValues(const DevicesRow& row, std::string_view row_name) {
  std::string problems;
  for (const ColumnValue& v : row) {
    const size_t width = DevicesColumnWidth(v.column);
    if (!v.text || v.value.size() <= width) continue;
    if (!problems.empty()) problems += "; ";
    problems += std::string(v.what) + " has " + std::to_string(v.value.size()) +
                " characters, the " + v.column + " column" + std::string(row_name) + " holds " +
                std::to_string(width);
  }
  return problems;
}

std::string GroupLookupStatement(const Escaper& escape, std::string_view group, int32_t parent) {
  return "SELECT 1, n, name " + GroupCondition(escape, group, parent);
}

std::string GroupNumberStatement(const Escaper& escape, std::string_view group, int32_t parent) {
  return "SELECT n, name " + GroupCondition(escape, group, parent);
}

std::string GroupInsertStatement(const Escaper& escape, std::string_view group, int32_t parent) {
  return InsertStatement(escape, GroupRow(group, parent));
}

std::string DeviceInsertStatement(const Escaper& escape, const CsvFields& fields,
                                  std::string_view parent, const DeviceShared& shared) {
  return InsertStatement(escape, DeviceRow(fields, parent, shared));
}

std::string DeviceSettingsText(std::string_view image) {
  std::string upper(image);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return "img=" + upper + "&shnm=1&ship=1&brln=0&apar1=&apar2=)";
}

}  // namespace vd::devimport
