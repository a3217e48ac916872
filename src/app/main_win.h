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
#include "command/command_server.h"
#include "db/connection.h"
#include "jobs/web_jobs.h"
#include "monitor/device_monitor.h"
#include "platform/control_socket.h"
#include "platform/icmp.h"
#include "platform/main_loop.h"
#include "platform/periodic_timer.h"
#include "tftp/tftp_server.h"
#include "traps/reference_tables.h"
#include "traps/trap_counters.h"
#include "traps/trap_listener.h"

namespace vd {

// An error that ends the start-up sequence; its text is shown to the
// operator and written to the service log.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service object: owns every component and the shared state, runs the
// start-up sequence on the main loop and the orderly close.
class MainWin {
 public:
  MainWin(MainLoop& loop, std::string home_dir, int log_level);
  ~MainWin();
  MainWin(const MainWin&) = delete;
  MainWin& operator=(const MainWin&) = delete;

  // The start-up sequence; runs once. Throws on the first failing step.
  void FormActivate();
  // The orderly close: stops the listeners and timers, closes the
  // connection. Safe to call more than once.
  void FormClose();

  // Set when the trap port could not be opened; TimerCloseTimer then ends
  // the program with exit status 1.
  bool trap_port_failed() const { return trap_port_failed_; }
  // Exit status requested by the close timer or the operator; -1 while running.
  int exit_status() const { return exit_status_; }

  ControlServer& control() { return control_; }
  // The trap reference tables; the command port changes device gates here.
  TrapReferenceTables& trap_tables() { return trap_tables_; }
  const TrapCounters& trap_counters() const { return trap_counters_; }
  const Config& config() const { return config_; }
  // The device monitor; null until the end of start-up.
  const DeviceMonitor* monitor() const { return monitor_.get(); }
  // Every user of the database connection other than the trap pipeline
  // calls this first (main loop only): the trap store commits what it holds,
  // so no other work runs inside its transaction.
  void CommitTrapStore() {
    if (trap_listener_) trap_listener_->CommitPending();
  }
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
  void OpenTrapListener();
  void TimerShedTimer();
  void TimerTrapTimer();
  // Runs a database item of the operator: the trap store commits first.
  ControlReply RunDatabaseItem(std::string (*item)(Connection&));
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
  std::unique_ptr<Connection> db_;                 // FResult

  TrapReferenceTables trap_tables_;
  TrapCounters trap_counters_;
  std::unique_ptr<TrapListener> trap_listener_;  // UDPTrapServer
  std::unique_ptr<WebJobs> web_jobs_;            // from the end of start-up
  TftpServer tftp_;                              // TftpServer
  std::shared_ptr<IcmpEndpoint> icmp_;           // one ICMP endpoint for the process
  std::unique_ptr<DeviceMonitor> monitor_;       // TimerMonitor's cycle and ThreadSection

  PeriodicTimer timer_close_;
  PeriodicTimer timer_shed_;
  PeriodicTimer timer_monitor_;
  PeriodicTimer timer_trap_;
  ServiceCommandHost command_host_;
};

}  // namespace vd
