#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/start_progress.h"
#include "db/connection.h"

namespace vd {

// A failure of the schema maintenance outside the database (a marker file
// that could not be written).
class MaintenanceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MaintenanceSettings {
  std::string home_dir;       // files under "<home>/uses" and "<home>/DB"
  std::string mysql_host;     // MYSQL_HOST: its first host goes into ".mysql_uses"
  int32_t mysql_port = 3308;  // the port of hosts without their own
  int wait_ms = 1000;         // pause before the work starts
  // The progress report while it runs (service log, STATUS=, and the
  // extension of the manager's start time-out).
  ProgressWatchSettings progress;
};

// What the maintenance is at, for the progress report: written by the
// maintenance, sampled by the watch's thread. The line is
// "<title>: <step>", or "<title>: <table> <done> of <total> rows" while a
// table is copied; the work grows with every row copied and every other
// statement done.
class MaintenanceProgress {
 public:
  void SetTitle(std::string title);
  void SetStep(std::string step);
  void SetCopy(std::string table, uint64_t done, uint64_t total);
  void AddRows(uint64_t rows);
  void AddWork();
  ProgressSample Sample() const;

 private:
  mutable std::mutex mutex_;
  std::string title_ = "Schema maintenance";
  std::string step_ = "starting";
  bool copying_ = false;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  uint64_t work_ = 0;
};

// "<home>/uses/<name>".
std::string UsesFile(const std::string& home_dir, const std::string& name);

// True when "<home>/uses/.need_update_db" exists.
bool SchemaMaintenanceRequested(const std::string& home_dir);

// Waits, takes the server's lock of the maintenance (waiting out a
// statement that a killed earlier run left on the server), then runs the
// in-place upgrade when "uses/.mysql_uses" exists and the fresh build
// otherwise, and deletes ".upgrade_stamp" and then the marker
// ".need_update_db" only when that succeeded. A progress watch runs all the
// while. Raises DbError (a statement that is not tolerated, or a lost
// connection), SqliteException / LegacyImportError (the legacy import) or
// MaintenanceError; the marker then stays for the next start, which resumes
// an interrupted upgrade.
void RunSchemaMaintenance(Connection& db, const MaintenanceSettings& settings);

// Drops and re-creates "tarvix", applies the dump up to its first failing
// line, creates the fifteen tables, imports the legacy files when both
// exist, then writes "uses/ver" and "uses/.mysql_uses". A host list that
// cannot be read raises MaintenanceError before anything is dropped.
void FreshBuild(Connection& db, const MaintenanceSettings& settings, MaintenanceProgress& progress);

// Adds the newer device columns, moves every table aside under a stamp of
// the current time, re-creates the fifteen tables, copies the rows back by
// common column names and applies the dump; every step but the creations
// is tolerant. Resumable: the stamp is written to "uses/.upgrade_stamp"
// before the first table moves, followed by "renamed" once all have moved
// and "copied <table>" after each copy (one line each, LF, synced). When
// that file exists the upgrade goes on from it under its stamp: the
// columns are not added again, tables already moved aside stay, tables
// already copied are skipped, a table whose copy was cut goes on after the
// highest key it holds (or, without a single integer primary key, is
// emptied and copied again), and once every copy is done the tables that
// only the cut dump can have made are dropped before the dump starts over.
// A record that cannot be read raises MaintenanceError before any change.
void InPlaceUpgrade(Connection& db, const MaintenanceSettings& settings,
                    MaintenanceProgress& progress);

// "yymmddhhnnss" of a local time.
std::string UpgradeStamp(const std::tm& local);

enum class DumpMode {
  kStopAtFirstFailure,  // the fresh build: a failing line ends the dump
  kTolerant,            // the upgrade: a failing line is logged and skipped
};

// Executes "uses/db_tarvix.sql" line by line (cp1251 text; each line trimmed,
// lines under 5 characters skipped); a missing file is skipped. Returns the
// number of lines executed successfully. Afterwards the session charset,
// sql_mode and the database "tarvix" are applied again, since a dump line
// may change them. Each line counts as progress.
int ApplyDump(Connection& db, const std::string& home_dir, DumpMode mode,
              MaintenanceProgress* progress = nullptr);

// The tables moved aside by the upgrade, and those copied back, in order.
const std::vector<std::string>& UpgradeRenamedTables();
const std::vector<std::string>& UpgradeCopiedTables();

}  // namespace vd
