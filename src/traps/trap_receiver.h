#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "traps/trap_counters.h"
#include "traps/trap_journal.h"

namespace vd {

struct TrapReceiverSettings {
  uint16_t port = 162;
  // Asked of the kernel (SO_RCVBUFFORCE, else SO_RCVBUF).
  int receive_buffer = 8 * 1024 * 1024;
  // Datagrams read ahead of the store, bounded in number and in bytes.
  size_t max_datagrams = 200000;
  size_t max_bytes = 32u << 20;
};

// Datagrams above this size are not handled.
inline constexpr size_t kMaxTrapDatagram = 8192;

// Reads the trap socket on a thread of its own into a bounded queue, so a
// burst waits in memory instead of overflowing the socket. Each datagram
// takes its arrival time from the kernel. What the queue cannot take is
// counted (`queue_full`), as are the kernel's own drops on the socket
// (`SO_RXQ_OVFL`, `kernel_drops`), datagrams over 8192 bytes (`too_long`)
// and, while trap handling is switched off when they arrive, `ignored_off`.
//
// With a journal, the datagrams read in one pass over the socket (up to 256)
// are appended to it as one batch before they are queued, each then carrying
// its journal position; those the journal refuses (full, or a write error)
// are counted as `spool_full` and not queued. The journal is synced at most
// every 50 ms while records are written, and once at Close. Without a
// journal (or with a disabled one) datagrams are queued unjournaled.
class TrapReceiver {
 public:
  // `journal`, when given, must have been opened before Open.
  TrapReceiver(TrapReceiverSettings settings, TrapCounters& counters,
               const std::atomic<int32_t>& ena_snmp_trap_db, TrapJournal* journal = nullptr);
  ~TrapReceiver();
  TrapReceiver(const TrapReceiver&) = delete;
  TrapReceiver& operator=(const TrapReceiver&) = delete;

  // Binds 0.0.0.0:port (no address reuse) and starts the thread, which calls
  // `on_ready` (from its own thread) whenever the queue stops being empty.
  // Throws std::system_error when the port cannot be bound.
  void Open(std::function<void()> on_ready);
  // Stops the thread and closes the socket; the queue keeps its datagrams.
  void Close();
  bool is_open() const { return fd_ >= 0; }

  // Takes the oldest datagram; false when the queue is empty.
  bool Pop(ArrivedDatagram* out);
  // Takes every queued datagram, oldest first.
  std::vector<ArrivedDatagram> TakeAll();
  size_t queued() const;
  // The journal position of the oldest queued datagram (file 0 when the
  // queue is empty) and the journal end as published after the datagrams
  // before it were queued (or dropped as queue_full), read together, so a
  // journal end never runs ahead of the queue it is compared with.
  void Peek(JournalPosition* head, JournalPosition* published_end) const;

  // Sends `bytes` from the trap port to `address` (network byte order) and
  // `port`: the answers to informs and the reports of the security model.
  // False when the port is closed or the datagram was not sent whole.
  bool SendTo(uint32_t address, uint16_t port, std::string_view bytes) const;

  uint16_t local_port() const;
  int receive_buffer_size() const { return receive_buffer_size_; }

 private:
  void Run();
  void ReadAvailable();
  // Journals the batch, then queues what the journal took.
  void Deliver();

  TrapReceiverSettings settings_;
  TrapCounters& counters_;
  const std::atomic<int32_t>& ena_snmp_trap_db_;
  TrapJournal* journal_;
  std::function<void()> on_ready_;
  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the thread
  int receive_buffer_size_ = 0;
  std::thread thread_;
  std::vector<ArrivedDatagram> batch_;  // receive thread
  bool sync_due_ = false;               // receive thread

  mutable std::mutex mutex_;
  std::deque<ArrivedDatagram> queue_;
  size_t queue_bytes_ = 0;
  JournalPosition published_end_;
};

}  // namespace vd
