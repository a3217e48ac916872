#pragma once

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/connection.h"

namespace vd {

// A failure of the schema maintenance outside the database (a marker file
// that could not be written).
class MaintenanceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MaintenanceSettings {
  std::string home_dir;    // files under "<home>/uses" and "<home>/DB"
  std::string mysql_host;  // MYSQL_HOST: its first host goes into ".mysql_uses"
  int32_t mysql_port = 3308;  // the port of hosts without their own
  int wait_ms = 1000;  // pause before the work starts
};

// "<home>/uses/<name>".
std::string UsesFile(const std::string& home_dir, const std::string& name);

// True when "<home>/uses/.need_update_db" exists.
bool SchemaMaintenanceRequested(const std::string& home_dir);

// Waits, then runs the in-place upgrade when "uses/.mysql_uses" exists and
// the fresh build otherwise, and deletes the marker ".need_update_db" only
// when that succeeded. Raises DbError (a statement that is not tolerated),
// SqliteException / LegacyImportError (the legacy import) or
// MaintenanceError; the marker then stays for the next start.
void RunSchemaMaintenance(Connection& db, const MaintenanceSettings& settings);

// Drops and re-creates "tarvix", applies the dump up to its first failing
// line, creates the fifteen tables, imports the legacy files when both
// exist, then writes "uses/ver" and "uses/.mysql_uses". A host list that
// cannot be read raises MaintenanceError before anything is dropped.
void FreshBuild(Connection& db, const MaintenanceSettings& settings);

// Adds the newer device columns, moves every table aside under `stamp`,
// re-creates the fifteen tables, copies the rows back by common column
// names and applies the dump; every step but the creations is tolerant.
void InPlaceUpgrade(Connection& db, const MaintenanceSettings& settings, const std::string& stamp);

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
// may change them.
int ApplyDump(Connection& db, const std::string& home_dir, DumpMode mode);

// The tables moved aside by the upgrade, and those copied back, in order.
const std::vector<std::string>& UpgradeRenamedTables();
const std::vector<std::string>& UpgradeCopiedTables();

}  // namespace vd
