#pragma once

#include <array>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/main_loop.h"
#include "traps/classify.h"
#include "traps/device_asker.h"
#include "traps/trap_counters.h"
#include "traps/trap_store.h"

namespace vd {

class Connection;

struct TrapListenerSettings {
  uint16_t port = 162;
  uint16_t snmp_port = 161;  // where vendor steps ask devices
  std::chrono::milliseconds ask_timeout{5000};
  // Asked of the kernel so bursts wait in the socket instead of being lost.
  int receive_buffer = 8 * 1024 * 1024;
  // Statements of datagrams already waiting in the socket share one
  // transaction, committed when the socket is drained and at least every
  // `commit_interval`.
  bool share_transactions = true;
  std::chrono::milliseconds commit_interval{50};
};

// Datagrams above this size are not handled.
inline constexpr size_t kMaxTrapDatagram = 8192;

// The trap port: UDP on 0.0.0.0, read by the main loop one datagram at a
// time in arrival order. The next receive is armed only when the handling
// of a datagram has ended, on every path, errors included. A vendor step
// that asks the device suspends the handling (the loop keeps running its
// timers and other work) until the answer or the time-out.
class TrapListener {
 public:
  TrapListener(MainLoop& loop, Connection& db, const TrapReferenceTables& tables,
               const std::atomic<int32_t>& ena_snmp_trap_db, TrapCounters& counters,
               TrapListenerSettings settings, VendorSteps& steps = DispatchTableSteps());
  ~TrapListener();
  TrapListener(const TrapListener&) = delete;
  TrapListener& operator=(const TrapListener&) = delete;

  // Binds the port (no address reuse) and starts receiving. Throws
  // std::system_error when the port cannot be bound.
  void Open();
  // Stops receiving, drops a suspended pass and commits what is pending.
  void Close();

  // Stores and commits the statements of an open shared transaction, so
  // that another user of the connection starts outside it.
  void CommitPending() { CommitSharedTransaction(); }

  bool is_open() const { return socket_.is_open(); }
  uint16_t local_port() const;
  // SO_RCVBUF as the kernel reports it after Open.
  int receive_buffer_size() const { return receive_buffer_size_; }

 private:
  void Receive();
  void OnReceive(const std::error_code& ec, size_t length);
  // Returns true when the datagram's handling has ended, false while a
  // vendor step waits for a device.
  bool UDPTrapServerUDPRead(std::string_view datagram, const asio::ip::udp::endpoint& peer);
  bool Drive(PassStatus status);
  void OnDeviceAnswer(bool answered, std::string value);
  void EndDatagram();
  void BeginSharedTransaction();
  void CommitSharedTransaction();
  // The open transaction is gone (lost session, failed commit).
  void LoseSharedTransaction();
  // Leaves the transaction state and turns multi-statements off again.
  void EndSharedTransaction();
  bool SocketHasWaitingDatagram();
  // Stores the pending traps (one query inside a shared transaction).
  void FlushPending();
  void StoreAlone(const TrapStatements& trap);
  void CountStore(StoreResult result);

  MainLoop& loop_;
  Connection& db_;
  const TrapReferenceTables& tables_;
  const std::atomic<int32_t>& ena_snmp_trap_db_;
  TrapCounters& counters_;
  TrapListenerSettings settings_;
  VendorSteps& steps_;

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint peer_;
  // One byte more than handled, to see a datagram that was cut.
  std::array<char, kMaxTrapDatagram + 1> buffer_{};
  int receive_buffer_size_ = 0;

  // Traps classified inside a shared transaction whose statements wait to
  // go with those of the datagrams queued after them, at most this many.
  static constexpr size_t kMaxPendingTraps = 100;
  std::vector<TrapStatements> pending_;
  std::unique_ptr<TrapPass> pass_;  // the pass waiting for a device
  DeviceAsker asker_;

  bool in_transaction_ = false;
  uint64_t uncommitted_rows_ = 0;
  std::chrono::steady_clock::time_point transaction_start_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vd
