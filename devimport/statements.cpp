#include "devimport/statements.h"

namespace vd::devimport {
namespace {

constexpr char kInsertHead[] =
    "INSERT INTO devices "
    "(name,alias,ip,port,telport,read_com,write_com,isgroup,parentnum,nmenufile,protocol,gateip,"
    "settings,online) VALUES (";
constexpr char kGroupSettings[] = "img=CITY.GIF&shnm=1&ship=0&brln=0";

std::string GroupCondition(const Escaper& escape, std::string_view group, int32_t parent) {
  return "FROM devices WHERE name=\"" + escape(group) +
         "\" and parentnum=" + std::to_string(parent) + " and isgroup=1;";
}

}  // namespace

std::string GroupLookupStatement(const Escaper& escape, std::string_view group, int32_t parent) {
  return "SELECT 1, n, name " + GroupCondition(escape, group, parent);
}

std::string GroupNumberStatement(const Escaper& escape, std::string_view group, int32_t parent) {
  return "SELECT n, name " + GroupCondition(escape, group, parent);
}

std::string GroupInsertStatement(const Escaper& escape, std::string_view group, int32_t parent) {
  const std::string name = escape(group);
  return std::string(kInsertHead) + "\"" + name + "\",\"" + name + "\",\"\",0,23,\"\",\"\",1," +
         std::to_string(parent) + ",-1,\"\",\"\",\"" + kGroupSettings + "\",0);";
}

std::string DeviceInsertStatement(const Escaper& escape, const CsvFields& fields,
                                  std::string_view parent, const DeviceShared& shared) {
  auto text = [&escape](std::string_view value) { return "\"" + escape(value) + "\""; };
  std::string sql = kInsertHead;
  sql += text(fields.name) + ",";
  sql += text(fields.alias) + ",";
  sql += text(fields.ip) + ",";
  sql += std::to_string(shared.port) + ",23,";
  sql += text(shared.read_community) + ",";
  sql += text(shared.write_community) + ",0,";
  sql += std::string(parent) + ",";
  sql += std::to_string(shared.device_type) + ",";
  sql += text(shared.protocol) + ",\"\",";
  sql += text(DeviceSettingsText(shared.image)) + ",128);";
  return sql;
}

std::string DeviceSettingsText(std::string_view image) {
  std::string upper(image);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return "img=" + upper + "&shnm=1&ship=1&brln=0&apar1=&apar2=)";
}

}  // namespace vd::devimport
