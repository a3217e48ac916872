#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/command_host.h"
#include "app/config.h"
#include "app/service_reload.h"
#include "app/service_metrics.h"
#include "command/command_server.h"
#include "db/db_session.h"
#include "db/runtime_settings.h"
#include "jobs/web_jobs.h"
#include "monitor/device_monitor.h"
#include "platform/control_socket.h"
#include "platform/icmp.h"
#include "platform/main_loop.h"
#include "platform/periodic_timer.h"
#include "tftp/tftp_server.h"
#include "traps/reference_tables.h"
#include "traps/snmp_engine.h"
#include "traps/trap_counters.h"
#include "traps/trap_listener.h"

namespace vd {

// An error that ends the start-up sequence; its text is shown to the
// operator and written to the service log.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the start-up reads from the database.
struct StartupLoad;

// The service object: owns every component and the shared state, runs the
// start-up sequence on the main loop and the orderly close.
class MainWin {
 public:
  MainWin(MainLoop& loop, std::string home_dir, int log_level);
  ~MainWin();
  MainWin(const MainWin&) = delete;
  MainWin& operator=(const MainWin&) = delete;

  // The start-up sequence; runs once. Throws on the first failing step of
  // its first part; a failure in the part after the database's answer goes
  // to `on_failed` (set before).
  void FormActivate();
  void SetStartFailedHandler(std::function<void(const std::string&)> on_failed) {
    on_start_failed_ = std::move(on_failed);
  }
  // The orderly close: stops the listeners and timers, closes the
  // connection. Safe to call more than once.
  void FormClose();

  // Set when the trap port could not be opened; TimerCloseTimer then ends
  // the program with exit status 1.
  bool trap_port_failed() const { return trap_port_failed_; }
  // Exit status requested by the close timer or the operator; -1 while running.
  int exit_status() const { return exit_status_; }

  ControlServer& control() { return control_; }
  // The trap reference tables in use; the command port changes device gates
  // here.
  TrapTablesInUse& trap_tables() { return trap_tables_; }
  // The reload of `ctl reload` and SIGHUP; the SNMPv3 users file registers
  // its reader here (ServiceReload::SetUsersLoader).
  ServiceReload& reload() { return reload_; }
  // SIGHUP: a reload without an answer (remembered until the start-up ends).
  void RequestReload() { reload_.Request(nullptr); }
  const TrapCounters& trap_counters() const { return trap_counters_; }
  const Config& config() const { return config_; }
  // The device monitor; null until the end of start-up.
  const DeviceMonitor* monitor() const { return monitor_.get(); }
  // The database session; null until start-up creates it.
  const DbSession* database() const { return db_.get(); }
  const std::string& home_dir() const { return home_dir_; }

  // The TFTP service that the command port's "TFT" and "TFC" start and
  // stop (through command_host_); any thread.
  TftpStats TftpStatus() const { return tftp_.Stats(); }

  // Shared state read by several threads.
  // Non-zero switches trap handling off: datagrams are read and counted as
  // ignored_off, nothing is stored (settings2 "need_close"; the name is the
  // web application's).
  std::atomic<int32_t> ENA_SNMP_TRAP_DB{0};
  std::atomic<int32_t> MAX_ROWS_TRAPS{4000};

 private:
  void ConfigureTftp();
  void OpenCommandPort();
  void TimerCloseTimer();
  void RegisterControlItems();
  void OpenTrapListener(JournalPosition journal_start);
  void TimerShedTimer();
  void TimerTrapTimer();
  // The part of the start-up after the database answered.
  void StartWithDatabase();
  void StartupLoaded(ReferenceLoad& reference, JournalPosition journal_start);
  // Puts the settings read from settings2 and settings in use: a timer's
  // period only when it differs (a new period starts the count afresh), the
  // trap switch and MAX_ROWS_TRAPS when their rows exist.
  void ApplyRuntimeSettings(const RuntimeSettings& runtime);
  void StartFailed(const std::string& text);
  // Runs a database item of the operator through the session.
  void RunDatabaseItem(ControlReply (*item)(Connection&), ControlServer::Reply reply);
  void CreateMonitor();

  MainLoop& loop_;
  std::string home_dir_;
  int log_level_;
  bool first_activation_ = true;
  bool closed_ = false;
  bool trap_port_failed_ = false;
  int exit_status_ = -1;
  // StartTime; set again when the start-up sequence begins.
  std::chrono::steady_clock::time_point start_time_ = std::chrono::steady_clock::now();

  Config config_;
  ControlServer control_;
  std::unique_ptr<CommandServer> command_server_;  // TCPServer
  std::unique_ptr<DbSession> db_;                  // FResult: the one owner of the connection
  std::function<void(const std::string&)> on_start_failed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  TrapTablesInUse trap_tables_;
  SettingChangesDuringLoad setting_changes_;  // the command port's, during a reload
  ServiceReload reload_;
  TrapCounters trap_counters_;
  std::optional<SnmpEngineFile> engine_;  // the service's SNMP engine, from the start
  int64_t engine_start_us_ = 0;           // its engine time 0 (wall clock)
  std::unique_ptr<TrapListener> trap_listener_;  // UDPTrapServer
  std::unique_ptr<WebJobs> web_jobs_;            // from the end of start-up
  TftpServer tftp_;                              // TftpServer
  std::shared_ptr<IcmpEndpoint> icmp_;           // one ICMP endpoint for the process
  std::unique_ptr<DeviceMonitor> monitor_;       // TimerMonitor's cycle and ThreadSection
  std::unique_ptr<ServiceMetrics> metrics_;      // Metrics_listen: read from its own thread

  PeriodicTimer timer_close_;
  PeriodicTimer timer_shed_;
  PeriodicTimer timer_monitor_;
  PeriodicTimer timer_trap_;
  ServiceCommandHost command_host_;
};

}  // namespace vd
