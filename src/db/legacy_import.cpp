#include "db/legacy_import.h"

#include <filesystem>

#include "base/numbers.h"
#include "db/schema.h"
#include "db/sqlite_db.h"
#include "platform/codepage.h"
#include "base/text.h"

namespace vd {
namespace {

enum class Kind { kNumber, kText };

struct Column {
  const char* name;
  Kind kind;
};

// Reads the current row of a legacy query and renders each column as its
// SQL form: texts cp1251, escaped and in double quotes; numbers bare.
class RowRenderer {
 public:
  RowRenderer(Connection& db, const char* table) : db_(db), table_(table) {}

  std::string Value(const SqliteQueryResults& row, int index, const Column& column,
                    int row_number) {
    if (column.kind == Kind::kText) {
      // NULL reads as empty text, as the legacy tables were always read.
      return "\"" + db_.Escape(Utf8ToCp1251(row.FieldAsString(index))) + "\"";
    }
    if (row.FieldIsNull(index)) return "NULL";
    const std::string text(TrimBlanks(row.FieldAsString(index)));
    if (!IsPlainDecimalNumber(text)) {
      throw LegacyImportError("Legacy import: table " + std::string(table_) + ", row " +
                              std::to_string(row_number) + ": column " + column.name +
                              " is not a number: \"" + Utf8ToCp1251(row.FieldAsString(index)) +
                              "\"");
    }
    return text;
  }

 private:
  Connection& db_;
  const char* table_;
};

constexpr Column kDeviceColumns[] = {
    {"n", Kind::kNumber},         {"name", Kind::kText},        {"alias", Kind::kText},
    {"description", Kind::kText}, {"ip", Kind::kText},          {"port", Kind::kNumber},
    {"telport", Kind::kNumber},   {"read_com", Kind::kText},    {"write_com", Kind::kText},
    {"isgroup", Kind::kNumber},   {"parentnum", Kind::kNumber}, {"nmenufile", Kind::kNumber},
    {"protocol", Kind::kText},    {"gateip", Kind::kText},      {"settings", Kind::kText},
    {"online", Kind::kNumber},
};

constexpr Column kSettingsColumns[] = {
    {"dev_level", Kind::kNumber}, {"trap_req", Kind::kNumber}, {"sound_on", Kind::kNumber},
    {"sound_ext", Kind::kText},   {"topo_map", Kind::kText},   {"topo_w", Kind::kNumber},
    {"topo_h", Kind::kNumber},    {"ip_dev_if", Kind::kText},  {"refresh_time", Kind::kNumber},
};

constexpr Column kUserColumns[] = {
    {"login", Kind::kText}, {"password", Kind::kText}, {"simpleuser", Kind::kNumber}};

void ImportDevices(Connection& db, SqliteDatabase& legacy) {
  RowRenderer render(db, "devices");
  auto rows = legacy.Query(
      "SELECT n, name, alias, description, ip, port, telport, read_com, write_com, isgroup, "
      "parentnum, nmenufile, protocol, gateip, settings, online FROM devices;");
  for (int row_number = 1; !rows.Eof(); rows.Next(), ++row_number) {
    std::string sql =
        "INSERT INTO devices (n, name, alias, description, ip, port, telport, read_com, write_com, "
        "isgroup, parentnum, nmenufile, protocol, gateip, settings, online) VALUES (";
    for (int i = 0; i < static_cast<int>(std::size(kDeviceColumns)); ++i) {
      if (i > 0) sql += ", ";
      sql += render.Value(rows, i, kDeviceColumns[i], row_number);
    }
    sql += ");";
    db.Execute(sql);
  }
}

void ImportSettings(Connection& db, SqliteDatabase& legacy) {
  RowRenderer render(db, "settings");
  auto rows = legacy.Query(
      "SELECT dev_level,trap_req,sound_on,sound_ext,topo_map,topo_w,topo_h,ip_dev_if,refresh_time "
      "FROM settings;");
  for (int row_number = 1; !rows.Eof(); rows.Next(), ++row_number) {
    std::string v[std::size(kSettingsColumns)];
    for (int i = 0; i < static_cast<int>(std::size(kSettingsColumns)); ++i) {
      v[i] = render.Value(rows, i, kSettingsColumns[i], row_number);
    }
    const std::string count = db.Query("SELECT COUNT(*) FROM settings;")[0][0];
    if (count == "0") {
      // Nothing to update: the row is inserted instead.
      db.Execute(
          "INSERT INTO settings (dev_level, trap_req, sound_on, sound_ext, topo_map, topo_w, "
          "topo_h, ip_dev_if, refresh_time) VALUES (" +
          v[0] + ", " + v[1] + ", " + v[2] + ", " + v[3] + ", " + v[4] + ", " + v[5] + ", " + v[6] +
          ", " + v[7] + ", " + v[8] + ");");
      continue;
    }
    // dev_level is a unique column: with several rows, each keeps its own.
    std::string sql = "UPDATE settings SET ";
    if (count == "1") sql += "dev_level=" + v[0] + ", ";
    sql += "trap_req=" + v[1] + ", sound_on=" + v[2] + ", sound_ext=" + v[3] +
           ", topo_map=" + v[4] + ", topo_w=" + v[5] + ", topo_h=" + v[6] + ", ip_dev_if=" + v[7] +
           ", refresh_time=" + v[8] + ";";
    db.Execute(sql);
  }
}

void ImportUsers(Connection& db, SqliteDatabase& legacy) {
  RowRenderer render(db, "users");
  db.Execute("DROP TABLE users;");
  db.Execute(kLegacyUsersStatement);
  auto rows = legacy.Query("SELECT login, password, simpleuser FROM users;");
  for (int row_number = 1; !rows.Eof(); rows.Next(), ++row_number) {
    db.Execute("INSERT INTO users (login, password, simpleuser) VALUES (" +
               render.Value(rows, 0, kUserColumns[0], row_number) + "," +
               render.Value(rows, 1, kUserColumns[1], row_number) + "," +
               render.Value(rows, 2, kUserColumns[2], row_number) + ");");
  }
}

}  // namespace

std::string LegacyDevicesFile(const std::string& home_dir) {
  return home_dir + "/DB/snmp.s3db";
}
std::string LegacyTrapFile(const std::string& home_dir) {
  return home_dir + "/DB/trap.s3db";
}

bool LegacyFilesPresent(const std::string& home_dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(LegacyDevicesFile(home_dir), ec) &&
         std::filesystem::is_regular_file(LegacyTrapFile(home_dir), ec);
}

void ImportLegacyData(Connection& db, const std::string& home_dir) {
  SqliteDatabase legacy;       // DB
  SqliteDatabase legacy_trap;  // DB_Trap: opened with the other, nothing is read from it
  legacy.Open(LegacyDevicesFile(home_dir));
  legacy_trap.Open(LegacyTrapFile(home_dir));
  ImportDevices(db, legacy);
  ImportSettings(db, legacy);
  ImportUsers(db, legacy);
}

}  // namespace vd
