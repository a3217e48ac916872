#pragma once

#include <atomic>
#include <cstdint>

#include "app/service_reload.h"
#include "command/command_table.h"
#include "platform/periodic_timer.h"
#include "tftp/tftp_server.h"
#include "traps/reference_tables.h"

namespace vd {

// What the command port changes in the running service. Called from
// command connection threads: the gate entries (of the tables in use, under
// the swap's lock) and the two settings are single atomic writes; timer
// periods are posted to the main loop. While a reload reads, the changes are
// also kept to be applied again after it.
class ServiceCommandHost final : public CommandHost {
 public:
  ServiceCommandHost(TrapTablesInUse& tables, SettingChangesDuringLoad& changes,
                     std::atomic<int32_t>& ena_snmp_trap_db, std::atomic<int32_t>& max_rows_traps,
                     PeriodicTimer& timer_monitor, PeriodicTimer& timer_trap, TftpServer& tftp)
      : tables_(tables),
        changes_(changes),
        ena_snmp_trap_db_(ena_snmp_trap_db),
        max_rows_traps_(max_rows_traps),
        timer_monitor_(timer_monitor),
        timer_trap_(timer_trap),
        tftp_(tftp) {}

  void SetDeviceGate(std::string_view ip, int32_t trap_en, int32_t slots) override {
    tables_.SetDeviceGate(ip, trap_en, slots);
  }
  void SetMonitorPeriod(int64_t milliseconds) override {
    changes_.MonitorPeriod(milliseconds);
    timer_monitor_.PostInterval(milliseconds);
  }
  void SetTrapJobPeriod(int64_t milliseconds) override {
    changes_.TrapJobPeriod(milliseconds);
    timer_trap_.PostInterval(milliseconds);
  }
  void SetMaxRowsTraps(int32_t value) override {
    changes_.MaxRowsTraps(value);
    max_rows_traps_.store(value);
  }
  void SetEnaSnmpTrapDb(int32_t value) override {
    changes_.EnaSnmpTrapDb(value);
    ena_snmp_trap_db_.store(value);
  }
  // "TFT" on a running server and "TFC" on a stopped one change nothing; a
  // port that cannot be bound ends the command connection without an answer.
  bool StartTftp() override { return tftp_.Start(); }
  bool StopTftp() override {
    tftp_.Stop();
    return true;
  }

 private:
  TrapTablesInUse& tables_;
  SettingChangesDuringLoad& changes_;
  std::atomic<int32_t>& ena_snmp_trap_db_;
  std::atomic<int32_t>& max_rows_traps_;
  PeriodicTimer& timer_monitor_;
  PeriodicTimer& timer_trap_;
  TftpServer& tftp_;
};

}  // namespace vd
