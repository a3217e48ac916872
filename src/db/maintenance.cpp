#include "db/maintenance.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "db/db_hosts.h"
#include "db/legacy_import.h"
#include "db/schema.h"

namespace vd {
namespace {

constexpr char kNeedUpdateMarker[] = ".need_update_db";
constexpr char kMysqlUsesMarker[] = ".mysql_uses";
constexpr char kDumpFile[] = "db_tarvix.sql";
constexpr char kVersionFile[] = "ver";
constexpr char kSchemaVersion[] = "1.6";
constexpr size_t kShortestDumpLine = 5;

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

void LogTolerated(const std::string& sql, const DbError& e) {
  WriteLog("SQL error tolerated: " + std::string(e.what()) + " [" + sql + "]");
}

// Runs a statement whose failure the maintenance tolerates; the failure is
// logged with the database's text. Returns whether it succeeded.
bool ExecuteTolerant(Connection& db, const std::string& sql) {
  try {
    db.Execute(sql);
    return true;
  } catch (const DbError& e) {
    LogTolerated(sql, e);
    return false;
  }
}

std::string QuoteName(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

std::vector<std::string> ColumnNames(Connection& db, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : db.Query("SHOW COLUMNS FROM " + QuoteName(table) + ";")) {
    names.push_back(row.at(0));
  }
  return names;
}

// Copies the rows of `table`_`stamp` back into the new `table` by the
// column names both have, in the new table's order. Tolerant.
void CopyBack(Connection& db, const std::string& table, const std::string& stamp) {
  const std::string old_table = table + "_" + stamp;
  std::string sql;
  try {
    const std::vector<std::string> new_columns = ColumnNames(db, table);
    const std::vector<std::string> old_columns = ColumnNames(db, old_table);
    std::string insert_list, select_list;
    for (const std::string& column : new_columns) {
      for (const std::string& old_column : old_columns) {
        if (!EqualsIgnoreCase(column, old_column)) continue;
        if (!insert_list.empty()) {
          insert_list += ", ";
          select_list += ", ";
        }
        insert_list += QuoteName(column);
        select_list += QuoteName(old_column);
        break;
      }
    }
    if (insert_list.empty()) {
      WriteLog("Upgrade: " + old_table + " shares no column with " + table + ", not copied");
      return;
    }
    sql = "INSERT INTO " + table + " (" + insert_list + ") SELECT DISTINCT " + select_list +
          " FROM " + old_table + ";";
    db.Execute(sql);
  } catch (const DbError& e) {
    LogTolerated(sql.empty() ? "SHOW COLUMNS FROM " + old_table : sql, e);
  }
}

void WriteMarker(const std::string& path, const std::string& text, bool required) {
  if (WriteTextFile(path, text)) return;
  if (required) throw MaintenanceError("Failed to write \"" + path + "\"");
  WriteLog("Failed to write \"" + path + "\"");
}

// ".mysql_uses": "MySQL4=HOST:PORT" of the first configured host (an empty
// host text, as ever, gives "MySQL4=:PORT"). Read before anything is
// dropped, so a list that cannot be read fails first.
std::string MysqlUsesText(const MaintenanceSettings& settings) {
  std::vector<DbHost> hosts;
  try {
    hosts = ParseDbHosts(settings.mysql_host, settings.mysql_port);
  } catch (const std::invalid_argument& e) {
    throw MaintenanceError(e.what());
  }
  const DbHost first = hosts.empty() ? DbHost{"", settings.mysql_port} : hosts.front();
  return "MySQL4=" + first.Text();
}

}  // namespace

std::string UsesFile(const std::string& home_dir, const std::string& name) {
  return home_dir + "/uses/" + name;
}

bool SchemaMaintenanceRequested(const std::string& home_dir) {
  return FileExists(UsesFile(home_dir, kNeedUpdateMarker));
}

const std::vector<std::string>& UpgradeRenamedTables() {
  static const std::vector<std::string> kTables = {
      "devices",     "allowdev",   "config_run",  "users",           "enrg",        "menufiles",
      "pinghistory", "settings2",  "settings",    "settings3",       "trapdevices", "traplist",
      "traplink",    "port_loads", "traphistory", "traphistory_buf", "request_trap"};
  return kTables;
}

const std::vector<std::string>& UpgradeCopiedTables() {
  static const std::vector<std::string> kTables = {
      "devices",  "config_run", "port_loads",  "allowdev",        "settings2",
      "settings", "settings3",  "traphistory", "traphistory_buf", "traplist",
      "users",    "enrg",       "traplink",    "trapdevices"};
  return kTables;
}

std::string UpgradeStamp(const std::tm& local) {
  char text[16];
  std::strftime(text, sizeof text, "%y%m%d%H%M%S", &local);
  return text;
}

int ApplyDump(Connection& db, const std::string& home_dir, DumpMode mode) {
  const std::string path = UsesFile(home_dir, kDumpFile);
  int executed = 0;
  {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      WriteLog("Dump \"" + path + "\" not found, skipped");
    } else {
      std::string line;
      int line_number = 0;
      while (std::getline(file, line)) {
        ++line_number;
        const std::string sql(TrimBlanks(line));
        if (sql.size() < kShortestDumpLine) continue;
        try {
          db.Execute(sql);
          ++executed;
        } catch (const DbError& e) {
          // The line itself stays out of the log: dump lines may carry
          // logins and passwords.
          WriteLog("SQL error tolerated: " + std::string(e.what()) + " [dump line " +
                   std::to_string(line_number) + "]");
          if (mode == DumpMode::kStopAtFirstFailure) {
            WriteLog("Dump ended at line " + std::to_string(line_number));
            break;
          }
        }
      }
    }
  }
  // A dump line such as "SET NAMES utf8" or "USE other" changes the session.
  db.ReapplySessionSettings();
  db.Execute("USE tarvix;");
  return executed;
}

void FreshBuild(Connection& db, const MaintenanceSettings& settings) {
  const std::string mysql_uses = MysqlUsesText(settings);
  WriteLog("Schema: fresh build of the database tarvix");
  db.Execute("DROP DATABASE tarvix;");
  db.Execute("CREATE DATABASE tarvix;");
  db.Execute("USE tarvix;");
  ApplyDump(db, settings.home_dir, DumpMode::kStopAtFirstFailure);
  // The tables exist even without a dump; those the dump made stand.
  CreateTables(db);
  if (LegacyFilesPresent(settings.home_dir)) {
    WriteLog("Schema: importing the legacy database");
    ImportLegacyData(db, settings.home_dir);
  }
  WriteMarker(UsesFile(settings.home_dir, kVersionFile), kSchemaVersion, false);
  // Without this marker the next maintenance would be another fresh build,
  // which drops the database: failing to write it is an error.
  WriteMarker(UsesFile(settings.home_dir, kMysqlUsesMarker), mysql_uses, true);
}

void InPlaceUpgrade(Connection& db, const MaintenanceSettings& settings, const std::string& stamp) {
  WriteLog("Schema: upgrade of the database tarvix, old tables kept with the suffix _" + stamp);
  db.Execute("CREATE DATABASE IF NOT EXISTS tarvix;");
  db.Execute("USE tarvix;");
  // Columns of newer versions; each fails on a current schema.
  ExecuteTolerant(db, "ALTER TABLE devices ADD COLUMN ser_num NVARCHAR(15) NULL;");
  ExecuteTolerant(db, "ALTER TABLE devices ADD COLUMN mac_dev NVARCHAR(15) NULL;");
  // DEFAULT 1 as in the table's own definition: traps stay enabled.
  ExecuteTolerant(db, "ALTER TABLE devices ADD COLUMN trap_en INTEGER(1) NOT NULL DEFAULT 1;");
  ExecuteTolerant(db, "ALTER TABLE devices ADD COLUMN slots NVARCHAR(45) NULL;");
  for (const std::string& table : UpgradeRenamedTables()) {
    ExecuteTolerant(db, "RENAME TABLE " + table + " TO " + table + "_" + stamp + ";");
  }
  CreateTables(db);
  for (const std::string& table : UpgradeCopiedTables()) CopyBack(db, table, stamp);
  ApplyDump(db, settings.home_dir, DumpMode::kTolerant);
}

void RunSchemaMaintenance(Connection& db, const MaintenanceSettings& settings) {
  std::this_thread::sleep_for(std::chrono::milliseconds(settings.wait_ms));
  if (FileExists(UsesFile(settings.home_dir, kMysqlUsesMarker))) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    InPlaceUpgrade(db, settings, UpgradeStamp(local));
  } else {
    FreshBuild(db, settings);
  }
  std::error_code ec;
  std::filesystem::remove(UsesFile(settings.home_dir, kNeedUpdateMarker), ec);
  if (ec) WriteLog("Failed to delete \"" + UsesFile(settings.home_dir, kNeedUpdateMarker) + "\"");
  WriteLog("Schema: maintenance finished");
}

}  // namespace vd
