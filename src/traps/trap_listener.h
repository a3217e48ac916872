#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/main_loop.h"
#include "traps/classify.h"
#include "traps/device_asker.h"
#include "traps/trap_counters.h"
#include "traps/trap_receiver.h"
#include "traps/trap_spool.h"
#include "traps/trap_store.h"

namespace vd {

class Connection;

struct TrapListenerSettings {
  uint16_t port = 162;
  uint16_t snmp_port = 161;  // where vendor steps ask devices
  std::chrono::milliseconds ask_timeout{5000};
  // Asked of the kernel so bursts wait in the socket instead of being lost.
  int receive_buffer = 8 * 1024 * 1024;
  // The read-ahead queue (Trap_queue datagrams, at most queue_bytes).
  size_t queue_datagrams = 200000;
  size_t queue_bytes = 32u << 20;
  // The store: shared transactions, the spool and reconnecting.
  TrapStoreSettings store;
};

// The trap port. A thread reads the socket into a bounded queue; the main
// loop takes one datagram at a time in arrival order (the spool's first,
// while it holds any), runs the pass and hands the row to the trap store.
// A vendor step that asks the device suspends the handling (the loop keeps
// running its timers and other work) until the answer or the time-out.
class TrapListener {
 public:
  TrapListener(MainLoop& loop, Connection& db, const TrapReferenceTables& tables,
               const std::atomic<int32_t>& ena_snmp_trap_db, TrapCounters& counters,
               TrapListenerSettings settings, VendorSteps& steps = DispatchTableSteps());
  ~TrapListener();
  TrapListener(const TrapListener&) = delete;
  TrapListener& operator=(const TrapListener&) = delete;

  // Opens the spool, binds the port (no address reuse) and starts
  // receiving; a spool left by an earlier run is stored first. Throws
  // std::system_error when the port cannot be bound.
  void Open();
  // Stops receiving, commits what is pending and spools the datagrams still
  // queued (and one in work), so that the next start stores them.
  void Close();

  // Stores and commits the statements of an open shared transaction, so
  // that another user of the connection starts outside it.
  void CommitPending() { store_.Commit(); }

  bool is_open() const { return receiver_.is_open(); }
  uint16_t local_port() const { return receiver_.local_port(); }
  // SO_RCVBUF as the kernel reports it after Open.
  int receive_buffer_size() const { return receiver_.receive_buffer_size(); }

 private:
  void SchedulePump();
  void Pump();
  void Handle(ArrivedDatagram datagram, bool from_spool);
  bool Drive(PassStatus status);
  void OnDeviceAnswer(bool answered, std::string value);
  void EndDatagram();
  // More datagrams wait behind the one in work.
  bool Backlog() const;

  MainLoop& loop_;
  Connection& db_;
  const TrapReferenceTables& tables_;
  TrapCounters& counters_;
  TrapListenerSettings settings_;
  VendorSteps& steps_;

  TrapReceiver receiver_;
  TrapStore store_;
  std::unique_ptr<TrapPass> pass_;  // the pass waiting for a device
  ArrivedDatagram current_;         // the datagram of the pass
  bool current_from_spool_ = false;
  DeviceAsker asker_;

  bool pump_scheduled_ = false;
  bool idle_ = true;
  std::chrono::steady_clock::time_point last_trim_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vd
