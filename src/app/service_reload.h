#pragma once

// The reload of the running service: `ctl reload` and SIGHUP read the trap
// reference tables and the runtime settings again, as one unit on the
// database session, into new objects; on the main loop, between two
// datagrams, the new tables are put in use by pointer and the settings
// applied. A failed read changes nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/db_session.h"
#include "db/runtime_settings.h"
#include "traps/reference_tables.h"

namespace vd {

// What the reference loads read: new trap reference tables and the runtime
// settings.
struct ReferenceLoad {
  std::shared_ptr<TrapReferenceTables> tables;
  RuntimeSettings runtime;
};

enum class SettingsDefaults {
  kInsert,  // the start-up: the default settings2 rows when none is there
  kLeave,   // a reload writes nothing
};

// Loads 1 and 2 (trapdevices, traplist), the runtime settings, then load 3
// (the devices' gates), in the start-up's order. Database thread; raises
// DbError.
ReferenceLoad LoadReferenceData(Connection& db, SettingsDefaults defaults);

// The command port's "DBC" values given while a reload's read is in flight.
// They may be newer than what the read found in the database, so they are
// applied again after the settings it read. Any thread.
class SettingChangesDuringLoad {
 public:
  struct Values {
    std::optional<int64_t> monitor_interval_ms;
    std::optional<int64_t> trap_interval_ms;
    std::optional<int32_t> max_rows_traps;
    std::optional<int32_t> ena_snmp_trap_db;
  };

  void Begin();
  // Stops keeping; the values kept since Begin.
  Values End();
  void MonitorPeriod(int64_t milliseconds);
  void TrapJobPeriod(int64_t milliseconds);
  void MaxRowsTraps(int32_t value);
  void EnaSnmpTrapDb(int32_t value);

 private:
  // Keeps `value` in `field` while a read is in flight.
  template <typename T>
  void Keep(std::optional<T> Values::*field, T value) {
    std::lock_guard lock(mutex_);
    if (keeping_) values_.*field = value;
  }

  std::mutex mutex_;
  bool keeping_ = false;  // guarded by mutex_, as is values_
  Values values_;
};

// A part of the reload that is not in the database (the SNMPv3 users file).
// The loader runs on the database session's thread in the reload's unit,
// off the main loop, and reads into new objects; an exception fails the
// whole reload (its text is the error). `swap_in` then runs on the main loop
// in the same job that puts the new tables in use; it must not throw.
struct ReloadedPart {
  size_t count = 0;               // the log line's number
  std::function<void()> swap_in;  // may be empty
};
using ReloadLoader = std::function<ReloadedPart()>;

class ServiceReload {
 public:
  // The answer to one request: whether the reload succeeded, and its log
  // line.
  using Reply = std::function<void(bool ok, const std::string& text)>;

  // `apply` puts the settings read in use (main loop); `changes` are the
  // command port's settings changes.
  ServiceReload(TrapTablesInUse& tables, SettingChangesDuringLoad& changes,
                std::function<void(const RuntimeSettings&)> apply);
  ~ServiceReload();
  ServiceReload(const ServiceReload&) = delete;
  ServiceReload& operator=(const ServiceReload&) = delete;

  // The reader of the SNMPv3 users file ("users N" of the log line; 0
  // without one). Main loop, before a reload runs.
  void SetUsersLoader(ReloadLoader loader) { users_loader_ = std::move(loader); }

  // A request: `ctl reload` with its answer, SIGHUP with none (empty).
  // Before Start it is remembered; during a reload it is answered by a
  // reload that begins after that one ends. Main loop.
  void Request(Reply reply);
  // The start-up has ended: requests run from now on, one remembered at
  // once.
  void Start(DbSession& db);
  // The close: nothing more is applied or answered.
  void Close() { closed_ = true; }

 private:
  struct Loaded {
    ReferenceLoad reference;
    ReloadedPart users;
  };

  void Run();
  void Finish(const DbOutcome& outcome, Loaded& loaded, std::vector<Reply>& replies);

  TrapTablesInUse& tables_;
  SettingChangesDuringLoad& changes_;
  std::function<void(const RuntimeSettings&)> apply_;
  ReloadLoader users_loader_;
  DbSession* db_ = nullptr;  // from Start on
  bool running_ = false;
  bool requested_ = false;      // another reload is to begin
  std::vector<Reply> waiting_;  // answers of the reload to begin
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vd
