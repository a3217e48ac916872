#include "app/service_reload.h"

#include "base/log.h"
#include "platform/service_notify.h"

namespace vd {
namespace {

// The reload's reads share one transaction, so the tables and settings come
// from one snapshot of the database (InnoDB's repeatable read).
constexpr int kReloadTransaction = 3;

}  // namespace

ReferenceLoad LoadReferenceData(Connection& db, SettingsDefaults defaults) {
  ReferenceLoad load;
  load.tables = std::make_shared<TrapReferenceTables>();
  load.tables->LoadTrapDevicesAndTrapList(db);
  // The default settings2 rows the start-up inserts are not read back in
  // that run, so the monitor keeps its creation period until the next start
  // (or reload).
  load.runtime =
      defaults == SettingsDefaults::kInsert ? ReadRuntimeSettings(db) : ReadRuntimeSettingsOnly(db);
  load.tables->LoadDeviceGates(db);
  return load;
}

void SettingChangesDuringLoad::Begin() {
  std::lock_guard lock(mutex_);
  keeping_ = true;
  values_ = {};
}

SettingChangesDuringLoad::Values SettingChangesDuringLoad::End() {
  std::lock_guard lock(mutex_);
  keeping_ = false;
  Values kept = values_;
  values_ = {};
  return kept;
}

void SettingChangesDuringLoad::MonitorPeriod(int64_t milliseconds) {
  Keep(&Values::monitor_interval_ms, milliseconds);
}
void SettingChangesDuringLoad::TrapJobPeriod(int64_t milliseconds) {
  Keep(&Values::trap_interval_ms, milliseconds);
}
void SettingChangesDuringLoad::MaxRowsTraps(int32_t value) {
  Keep(&Values::max_rows_traps, value);
}
void SettingChangesDuringLoad::EnaSnmpTrapDb(int32_t value) {
  Keep(&Values::ena_snmp_trap_db, value);
}

ServiceReload::ServiceReload(TrapTablesInUse& tables, SettingChangesDuringLoad& changes,
                             std::function<void(const RuntimeSettings&)> apply)
    : tables_(tables), changes_(changes), apply_(std::move(apply)) {}

ServiceReload::~ServiceReload() {
  *alive_ = false;
}

void ServiceReload::Request(Reply reply) {
  if (closed_) return;
  if (reply) waiting_.push_back(std::move(reply));
  requested_ = true;
  // Before the end of the start-up, or while a reload reads: the request
  // waits for its turn.
  if (db_ && !running_) Run();
}

void ServiceReload::Start(DbSession& db) {
  db_ = &db;
  if (requested_ && !running_) Run();
}

void ServiceReload::Run() {
  running_ = true;
  requested_ = false;
  auto replies = std::make_shared<std::vector<Reply>>(std::move(waiting_));
  waiting_.clear();
  NotifyReloading();
  // Changes of the command port from now on are newer than the read may be.
  tables_.BeginLoad();
  changes_.Begin();
  auto loaded = std::make_shared<Loaded>();
  DbUnit unit;
  unit.transaction = kReloadTransaction;
  unit.commit = true;
  unit.run = [loaded, users = users_loader_](Connection& db) {
    loaded->reference = LoadReferenceData(db, SettingsDefaults::kLeave);
    loaded->users = users ? users() : ReloadedPart{};
  };
  unit.done = [this, alive = alive_, loaded, replies](const DbOutcome& outcome) {
    if (!*alive || closed_) return;
    Finish(outcome, *loaded, *replies);
  };
  db_->Submit(std::move(unit));
}

void ServiceReload::Finish(const DbOutcome& outcome, Loaded& loaded, std::vector<Reply>& replies) {
  std::string text;
  const bool ok = outcome.ok();
  if (ok) {
    // Between two datagrams: the next pass starts on the new tables; a pass
    // waiting for a device keeps those it started with.
    const TrapReferenceTables& tables = *loaded.reference.tables;
    text = "Reload: trapdevices " + std::to_string(tables.trap_device_count()) + ", traplist " +
           std::to_string(tables.trap_list_count()) + ", device gates " +
           std::to_string(tables.device_gate_count()) + ", users " +
           std::to_string(loaded.users.count);
    tables_.Swap(std::move(loaded.reference.tables));
    RuntimeSettings runtime = loaded.reference.runtime;
    const SettingChangesDuringLoad::Values newer = changes_.End();
    if (newer.monitor_interval_ms) runtime.monitor_interval_ms = newer.monitor_interval_ms;
    if (newer.trap_interval_ms) runtime.trap_interval_ms = *newer.trap_interval_ms;
    if (newer.max_rows_traps) runtime.max_rows_traps = newer.max_rows_traps;
    if (newer.ena_snmp_trap_db) runtime.ena_snmp_trap_db = newer.ena_snmp_trap_db;
    apply_(runtime);
    if (loaded.users.swap_in) loaded.users.swap_in();
  } else {
    tables_.EndLoad();
    changes_.End();
    text = "Reload failed: " + outcome.error + "; tables unchanged";
  }
  WriteLog(text);
  NotifyReady();
  for (const Reply& reply : replies) reply(ok, text);
  running_ = false;
  if (requested_) Run();
}

}  // namespace vd
