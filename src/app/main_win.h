#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/config.h"
#include "db/connection.h"
#include "platform/control_socket.h"
#include "platform/main_loop.h"
#include "platform/periodic_timer.h"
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
  // Every user of the database connection other than the trap pipeline
  // calls this first (main loop only): the trap store commits what it holds,
  // so no other work runs inside its transaction.
  void CommitTrapStore() {
    if (trap_listener_) trap_listener_->CommitPending();
  }
  const std::string& home_dir() const { return home_dir_; }

  // Shared state read by several threads.
  // Non-zero switches trap handling off: datagrams are read and counted as
  // ignored_off, nothing is stored (settings2 "need_close"; the name is the
  // web application's).
  std::atomic<int32_t> ENA_SNMP_TRAP_DB{0};
  std::atomic<int32_t> MAX_ROWS_TRAPS{4000};

 private:
  void OpenCommandPort();
  void TimerCloseTimer();
  void RegisterControlItems();
  void OpenTrapListener();

  MainLoop& loop_;
  std::string home_dir_;
  int log_level_;
  bool first_activation_ = true;
  bool closed_ = false;
  bool trap_port_failed_ = false;
  int exit_status_ = -1;
  std::chrono::steady_clock::time_point start_time_;

  Config config_;
  ControlServer control_;
  asio::ip::tcp::acceptor command_acceptor_;
  std::unique_ptr<Connection> db_;  // FResult

  TrapReferenceTables trap_tables_;
  TrapCounters trap_counters_;
  std::unique_ptr<TrapListener> trap_listener_;  // UDPTrapServer

  PeriodicTimer timer_close_;
  PeriodicTimer timer_shed_;
  PeriodicTimer timer_monitor_;
  PeriodicTimer timer_trap_;
};

}  // namespace vd
