#include "db/maintenance.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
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
constexpr char kUpgradeRecordFile[] = ".upgrade_stamp";
constexpr char kSchemaVersion[] = "1.6";
constexpr size_t kShortestDumpLine = 5;
// Rows per statement of a copy by key: each commits on its own, so a kill
// leaves whole chunks, and a statement the server finishes after its client
// is gone takes a moment only.
constexpr int kCopyChunkRows = 10000;
// The server-wide lock held for the whole maintenance. A run that was
// killed leaves its last statement running on the server until it ends;
// the next run waits for it here.
constexpr char kMaintenanceLock[] = "tarvix.schema_maintenance";
constexpr int kMaintenanceLockWaitS = 600;
constexpr unsigned kDuplicateEntry = 1062;  // ER_DUP_ENTRY

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

void LogTolerated(const std::string& sql, const DbError& e) {
  WriteLog("SQL error tolerated: " + std::string(e.what()) + " [" + sql + "]");
}

// Runs a statement whose failure the maintenance tolerates; the failure is
// logged with the database's text. A lost connection is no failure of the
// statement and is raised. Returns whether it succeeded.
bool ExecuteTolerant(Connection& db, const std::string& sql) {
  try {
    db.Execute(sql);
    return true;
  } catch (const DbError& e) {
    if (IsConnectionError(e)) throw;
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

std::set<std::string> TableNames(Connection& db) {
  std::set<std::string> names;
  for (const auto& row : db.Query("SHOW TABLES;")) names.insert(row.at(0));
  return names;
}

// The column of a single-column primary key of `table`, if it has one.
std::optional<std::string> SinglePrimaryKey(Connection& db, const std::string& table) {
  const auto rows =
      db.Query("SHOW INDEX FROM " + QuoteName(table) + " WHERE Key_name = 'PRIMARY';");
  if (rows.size() != 1) return std::nullopt;
  return rows[0].at(4);
}

// tinyint, smallint, mediumint, int, bigint, signed or not.
bool IsIntegerType(const std::string& type) {
  for (const char* name : {"tinyint", "smallint", "mediumint", "int", "bigint"}) {
    const size_t length = std::strlen(name);
    if (type.size() >= length && EqualsIgnoreCase(type.substr(0, length), name) &&
        (type.size() == length || type[length] == '(' || type[length] == ' ')) {
      return true;
    }
  }
  return false;
}

struct CopyPlan {
  std::string insert_list;  // the new table's columns, in its order
  std::string select_list;  // the same columns of the stamped table
  // The integer primary key both tables have alone (the new and the old
  // name): the copy then goes in chunks in its order and resumes after the
  // highest key copied.
  std::optional<std::pair<std::string, std::string>> key;
};

CopyPlan PlanCopy(Connection& db, const std::string& table, const std::string& old_table) {
  const auto new_columns = db.Query("SHOW COLUMNS FROM " + QuoteName(table) + ";");
  const auto old_columns = db.Query("SHOW COLUMNS FROM " + QuoteName(old_table) + ";");
  CopyPlan plan;
  for (const auto& column : new_columns) {
    for (const auto& old_column : old_columns) {
      if (!EqualsIgnoreCase(column.at(0), old_column.at(0))) continue;
      if (!plan.insert_list.empty()) {
        plan.insert_list += ", ";
        plan.select_list += ", ";
      }
      plan.insert_list += QuoteName(column.at(0));
      plan.select_list += QuoteName(old_column.at(0));
      break;
    }
  }
  const auto new_key = SinglePrimaryKey(db, table);
  const auto old_key = SinglePrimaryKey(db, old_table);
  if (!new_key || !old_key || !EqualsIgnoreCase(*new_key, *old_key)) return plan;
  auto type_of = [](const std::vector<Connection::Row>& columns, const std::string& name) {
    for (const auto& column : columns) {
      if (column.at(0) == name) return column.at(1);
    }
    return std::string();
  };
  if (IsIntegerType(type_of(new_columns, *new_key)) &&
      IsIntegerType(type_of(old_columns, *old_key))) {
    plan.key.emplace(*new_key, *old_key);
  }
  return plan;
}

uint64_t CountOf(Connection& db, const std::string& sql) {
  const auto rows = db.Query(sql);
  return rows.empty() ? 0 : std::stoull(rows[0].at(0));
}

// Copies the rows of `table`_`stamp` back into the new `table` by the
// column names both have, in the new table's order. Tolerant, except of a
// lost connection: a copy cut that way must not count as done. With
// `resuming`, the new table may hold what a killed run copied: a copy by key
// goes on after its highest key, any other copy starts again on an emptied
// table.
void CopyBack(Connection& db, const std::string& table, const std::string& stamp, bool resuming,
              MaintenanceProgress& progress) {
  const std::string old_table = table + "_" + stamp;
  std::string sql = "SHOW COLUMNS FROM " + old_table;
  try {
    const CopyPlan plan = PlanCopy(db, table, old_table);
    if (plan.insert_list.empty()) {
      WriteLog("Upgrade: " + old_table + " shares no column with " + table + ", not copied");
      return;
    }
    sql = "SELECT COUNT(*) FROM " + QuoteName(old_table) + ";";
    const uint64_t total = CountOf(db, sql);
    progress.SetCopy(table, 0, total);
    const std::string insert = "INSERT INTO " + QuoteName(table) + " (" + plan.insert_list + ") ";
    if (!plan.key) {
      if (resuming) {
        sql = "DELETE FROM " + QuoteName(table) + ";";
        db.Execute(sql);
        if (db.affected_rows() > 0) {
          WriteLog("Upgrade: " + table + ": " + std::to_string(db.affected_rows()) +
                   " rows of a cut copy removed, copied again");
        }
      }
      sql = insert + "SELECT DISTINCT " + plan.select_list + " FROM " + QuoteName(old_table) + ";";
      db.Execute(sql);
      progress.AddRows(db.affected_rows());
      return;
    }
    const std::string new_key = QuoteName(plan.key->first);
    const std::string old_key = QuoteName(plan.key->second);
    const std::string highest = "SELECT MAX(" + new_key + ") FROM " + QuoteName(table) + ";";
    sql = highest;
    std::string last = db.Query(sql).at(0).at(0);  // empty: nothing copied yet
    // The rows up to `last` are in: they count as copied.
    auto copied_before = [&] {
      sql = "SELECT COUNT(*) FROM " + QuoteName(old_table) + " WHERE " + old_key + " <= " + last +
            ";";
      const uint64_t done = CountOf(db, sql);
      progress.SetCopy(table, done, total);
      return std::to_string(done) + " of " + std::to_string(total) + " rows";
    };
    if (!last.empty()) {
      WriteLog("Upgrade: " + table + ": copy resumed after key " + last + ", " + copied_before() +
               " copied before");
    }
    for (;;) {
      sql = insert + "SELECT " + plan.select_list + " FROM " + QuoteName(old_table) +
            (last.empty() ? "" : " WHERE " + old_key + " > " + last) + " ORDER BY " + old_key +
            " LIMIT " + std::to_string(kCopyChunkRows) + ";";
      try {
        db.Execute(sql);
      } catch (const DbError& e) {
        // Without the server's lock, the last chunk of a killed run may
        // have been committed meanwhile: go on after it.
        const std::string moved =
            e.code() == kDuplicateEntry ? db.Query(highest).at(0).at(0) : last;
        if (moved == last) throw;
        last = moved;
        WriteLog("Upgrade: " + table + ": rows copied meanwhile by another session, " +
                 copied_before() + " now, going on after key " + last);
        continue;
      }
      const uint64_t rows = db.affected_rows();
      progress.AddRows(rows);
      if (rows < static_cast<uint64_t>(kCopyChunkRows)) break;
      sql = highest;
      last = db.Query(sql).at(0).at(0);
    }
  } catch (const DbError& e) {
    if (IsConnectionError(e)) throw;
    LogTolerated(sql, e);
  }
}

// The record of an upgrade in progress ("uses/.upgrade_stamp").
struct UpgradeRecord {
  std::string stamp;
  bool renamed = false;
  std::set<std::string> copied;
};

bool IsStamp(const std::string& text) {
  return text.size() == 12 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Nothing when there is no record. A line without its LF was cut by a crash
// while being written and does not count.
std::optional<UpgradeRecord> ReadUpgradeRecord(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file.good() && !file.eof()) throw MaintenanceError("Failed to read \"" + path + "\"");
  UpgradeRecord record;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (start == 0) {
      record.stamp = line;
    } else if (line == "renamed") {
      record.renamed = true;
    } else if (line.rfind("copied ", 0) == 0) {
      record.copied.insert(line.substr(7));
    } else {
      throw MaintenanceError("\"" + path + "\": unknown line \"" + line + "\"");
    }
  }
  if (!IsStamp(record.stamp)) {
    throw MaintenanceError("\"" + path + "\" holds no upgrade stamp: the upgrade it records" +
                           " cannot be resumed (check the tables named *_yymmddhhnnss)");
  }
  return record;
}

// Writes `data` to `fd` and syncs it; false on failure.
bool WriteAndSync(int fd, const std::string& data) {
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0;
}

void SyncFolder(const std::string& file_path) {
  const std::string folder = std::filesystem::path(file_path).parent_path().string();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The record with its stamp alone, in place at once (written aside, synced,
// renamed), before the first table moves.
void StartUpgradeRecord(const std::string& path, const std::string& stamp) {
  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool ok = fd >= 0 && WriteAndSync(fd, stamp + "\n");
  if (fd >= 0) ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string error = std::strerror(errno);
    ::unlink(temp.c_str());
    throw MaintenanceError("Failed to write \"" + path + "\": " + error);
  }
  SyncFolder(path);
}

void AppendUpgradeRecord(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const bool ok = fd >= 0 && WriteAndSync(fd, line + "\n");
  const std::string error = std::strerror(errno);
  if (fd >= 0) ::close(fd);
  if (!ok) throw MaintenanceError("Failed to write \"" + path + "\": " + error);
}

// Holds the server's maintenance lock from construction to destruction.
class MaintenanceLock {
 public:
  MaintenanceLock(Connection& db, MaintenanceProgress& progress) : db_(db) {
    progress.SetStep("waiting for the lock " + std::string(kMaintenanceLock));
    std::vector<Connection::Row> rows;
    try {
      rows = db_.Query("SELECT GET_LOCK('" + std::string(kMaintenanceLock) + "', " +
                       std::to_string(kMaintenanceLockWaitS) + ");");
    } catch (const DbError& e) {
      if (IsConnectionError(e)) throw;
      // A Galera node (wsrep on) refuses the lock functions; the copies
      // then rely on their keys alone (CopyBack).
      WriteLog("Schema maintenance: going on without the lock " + std::string(kMaintenanceLock) +
               ": " + e.what());
      return;
    }
    if (rows.empty() || rows[0].at(0) != "1") {
      throw MaintenanceError("Schema maintenance: the lock " + std::string(kMaintenanceLock) +
                             " is still held by another session after " +
                             std::to_string(kMaintenanceLockWaitS) + " s");
    }
    held_ = true;
  }
  ~MaintenanceLock() {
    if (!held_) return;
    try {
      db_.Query("SELECT RELEASE_LOCK('" + std::string(kMaintenanceLock) + "');");
    } catch (const DbError&) {
      // A session that is gone has released it.
    }
  }
  MaintenanceLock(const MaintenanceLock&) = delete;
  MaintenanceLock& operator=(const MaintenanceLock&) = delete;

 private:
  Connection& db_;
  bool held_ = false;
};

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

int ApplyDump(Connection& db, const std::string& home_dir, DumpMode mode,
              MaintenanceProgress* progress) {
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
        if (progress) {
          progress->SetStep("applying the dump, line " + std::to_string(line_number));
          progress->AddWork();
        }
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

void FreshBuild(Connection& db, const MaintenanceSettings& settings,
                MaintenanceProgress& progress) {
  const std::string mysql_uses = MysqlUsesText(settings);
  WriteLog("Schema: fresh build of the database tarvix");
  progress.SetTitle("Schema build");
  progress.SetStep("creating the database");
  db.Execute("DROP DATABASE tarvix;");
  db.Execute("CREATE DATABASE tarvix;");
  db.Execute("USE tarvix;");
  ApplyDump(db, settings.home_dir, DumpMode::kStopAtFirstFailure, &progress);
  // The tables exist even without a dump; those the dump made stand.
  progress.SetStep("creating the tables");
  progress.AddWork();
  CreateTables(db);
  if (LegacyFilesPresent(settings.home_dir)) {
    WriteLog("Schema: importing the legacy database");
    progress.SetStep("importing the legacy database");
    progress.AddWork();
    ImportLegacyData(db, settings.home_dir);
  }
  WriteMarker(UsesFile(settings.home_dir, kVersionFile), kSchemaVersion, false);
  // Without this marker the next maintenance would be another fresh build,
  // which drops the database: failing to write it is an error.
  WriteMarker(UsesFile(settings.home_dir, kMysqlUsesMarker), mysql_uses, true);
}

void InPlaceUpgrade(Connection& db, const MaintenanceSettings& settings,
                    MaintenanceProgress& progress) {
  const std::string record_path = UsesFile(settings.home_dir, kUpgradeRecordFile);
  std::optional<UpgradeRecord> record = ReadUpgradeRecord(record_path);
  const bool resuming = record.has_value();
  progress.SetTitle("Schema upgrade");
  db.Execute("CREATE DATABASE IF NOT EXISTS tarvix;");
  db.Execute("USE tarvix;");
  if (!resuming) {
    // Columns of newer versions; each fails on a current schema.
    ExecuteTolerant(db, "ALTER TABLE devices ADD COLUMN ser_num NVARCHAR(15) NULL;");
    ExecuteTolerant(db, "ALTER TABLE devices ADD COLUMN mac_dev NVARCHAR(15) NULL;");
    // DEFAULT 1 as in the table's own definition: traps stay enabled.
    ExecuteTolerant(db, "ALTER TABLE devices ADD COLUMN trap_en INTEGER(1) NOT NULL DEFAULT 1;");
    ExecuteTolerant(db, "ALTER TABLE devices ADD COLUMN slots NVARCHAR(45) NULL;");
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    record = UpgradeRecord{UpgradeStamp(local), false, {}};
    // On disk before the first table moves: from here on a new stamp would
    // move the half-filled new tables aside.
    StartUpgradeRecord(record_path, record->stamp);
    WriteLog("Schema: upgrade of the database tarvix, old tables kept with the suffix _" +
             record->stamp);
  } else {
    WriteLog("Schema: resuming the upgrade of the database tarvix under the suffix _" +
             record->stamp);
  }
  const std::string& stamp = record->stamp;
  if (!record->renamed) {
    progress.SetStep("moving the tables aside");
    // A table already moved aside stays there: the table of its name, if
    // any, is a new one.
    const std::set<std::string> present = resuming ? TableNames(db) : std::set<std::string>{};
    for (const std::string& table : UpgradeRenamedTables()) {
      if (present.count(table + "_" + stamp)) continue;
      ExecuteTolerant(db, "RENAME TABLE " + table + " TO " + table + "_" + stamp + ";");
      progress.AddWork();
    }
    AppendUpgradeRecord(record_path, "renamed");
  }
  const auto& copied_tables = UpgradeCopiedTables();
  const bool copies_done =
      std::all_of(copied_tables.begin(), copied_tables.end(),
                  [&](const std::string& t) { return record->copied.count(t); });
  if (resuming && copies_done) {
    // The dump may have been cut: the tables that are moved aside and not
    // copied back can only have been made since by the dump (or, for
    // pinghistory, created empty). They go, so the dump starts over from
    // the state the copies left; their originals stay under the stamp.
    const std::set<std::string> present = TableNames(db);
    for (const std::string& table : UpgradeRenamedTables()) {
      if (std::find(copied_tables.begin(), copied_tables.end(), table) != copied_tables.end()) {
        continue;
      }
      if (present.count(table) && present.count(table + "_" + stamp)) {
        ExecuteTolerant(db, "DROP TABLE " + QuoteName(table) + ";");
      }
    }
  }
  progress.SetStep("creating the tables");
  progress.AddWork();
  CreateTables(db);
  for (const std::string& table : copied_tables) {
    if (record->copied.count(table)) continue;
    CopyBack(db, table, stamp, resuming, progress);
    AppendUpgradeRecord(record_path, "copied " + table);
  }
  ApplyDump(db, settings.home_dir, DumpMode::kTolerant, &progress);
}

void RunSchemaMaintenance(Connection& db, const MaintenanceSettings& settings) {
  MaintenanceProgress progress;
  StartProgressWatch watch([&progress] { return progress.Sample(); }, settings.progress);
  std::this_thread::sleep_for(std::chrono::milliseconds(settings.wait_ms));
  {
    MaintenanceLock lock(db, progress);
    if (FileExists(UsesFile(settings.home_dir, kMysqlUsesMarker))) {
      InPlaceUpgrade(db, settings, progress);
    } else {
      FreshBuild(db, settings, progress);
    }
  }
  // The record goes first: a record left without the marker would make the
  // next requested upgrade resume this finished one instead. Killed between
  // the two, the next start runs a whole new upgrade, which loses nothing.
  std::error_code ec;
  const std::string record_path = UsesFile(settings.home_dir, kUpgradeRecordFile);
  std::filesystem::remove(record_path, ec);
  if (ec) throw MaintenanceError("Failed to delete \"" + record_path + "\": " + ec.message());
  std::filesystem::remove(UsesFile(settings.home_dir, kNeedUpdateMarker), ec);
  if (ec) WriteLog("Failed to delete \"" + UsesFile(settings.home_dir, kNeedUpdateMarker) + "\"");
  WriteLog("Schema: maintenance finished");
}

void MaintenanceProgress::SetTitle(std::string title) {
  std::lock_guard lock(mutex_);
  title_ = std::move(title);
}

void MaintenanceProgress::SetStep(std::string step) {
  std::lock_guard lock(mutex_);
  step_ = std::move(step);
  copying_ = false;
}

void MaintenanceProgress::SetCopy(std::string table, uint64_t done, uint64_t total) {
  std::lock_guard lock(mutex_);
  step_ = std::move(table);
  copying_ = true;
  done_ = done;
  total_ = total;
}

void MaintenanceProgress::AddRows(uint64_t rows) {
  std::lock_guard lock(mutex_);
  done_ += rows;
  work_ += rows;
}

void MaintenanceProgress::AddWork() {
  std::lock_guard lock(mutex_);
  ++work_;
}

ProgressSample MaintenanceProgress::Sample() const {
  std::lock_guard lock(mutex_);
  std::string line = title_ + ": " + step_;
  if (copying_) line += " " + std::to_string(done_) + " of " + std::to_string(total_) + " rows";
  return {line, work_};
}

}  // namespace vd
