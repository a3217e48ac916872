#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/stat_fields.h"

namespace vd {

struct TftpSettings {
  // The one flat directory of the served files; created when missing.
  std::string root;
  std::string bind_address = "0.0.0.0";
  uint16_t port = 69;  // 0 picks a free port (tests)
  // Transfers in progress at once; a request beyond gets an ERROR.
  int max_transfers = 32;
  // Transfers in progress at once from one client address (any port); a
  // request beyond gets an ERROR, so one host cannot take every slot.
  int max_per_client = 8;
  // Time-out before the last packet is sent again, unless the client asks
  // for another with the "timeout" option; after `max_retransmits` repeats
  // the transfer ends with an ERROR.
  int timeout_ms = 1000;
  int max_retransmits = 5;
  // A transfer whose client sends nothing that moves it on for this long
  // in all (retransmissions included) is abandoned, whatever its time-out.
  int give_up_ms = 30000;
  // Shared with another user's group: Start makes the root that group's
  // (ShareRootWithGroup), and every file the server writes gets mode 0660
  // of that group. Unset: files 0644 less the umask, the root as created.
  std::optional<gid_t> group;
};

// Makes `root` (created when missing) a folder of `group` with mode 2770:
// owner and group read, write and enter it, the set-group-ID bit gives the
// files created there the same group. Owner, group and mode are changed
// only where they differ, so a root prepared by the administrator needs no
// right the server lacks. The error text, empty on success.
std::string ShareRootWithGroup(const std::string& root, gid_t group);

struct TftpStats {
  bool running = false;
  uint16_t port = 0;
  int transfers = 0;      // in progress
  uint64_t sent = 0;      // files read by a client to the end
  uint64_t received = 0;  // files written by a client to the end
  uint64_t refused = 0;   // requests answered with an ERROR instead of a transfer
  uint64_t failed = 0;    // transfers ended early (time-out, client error, file error)
  uint64_t abandoned = 0;           // of `failed`: the client stayed silent
  uint64_t refused_per_client = 0;  // of `refused`: its address held max_per_client already
  // Requests a client repeated (the same datagram from the same port) while
  // their transfer runs: left to that transfer, not started twice.
  uint64_t duplicates = 0;

  // Each by its name in `ctl tftp`.
  StatFields Fields() const;
  // One "name value" line each.
  std::string Format() const { return FormatStatFields(Fields()); }
};

// A TFTP server (RFC 1350 with the options of RFC 2347-2349) on one UDP
// port. A thread reads the requests; each accepted request runs on a thread
// of its own with its own socket and port (its transfer identifier). Files
// live in one flat directory: a requested name is reduced to its last
// component, and only regular files there are read or written, opened
// without following a symbolic link. Reads share a file with other reads;
// a write holds it alone (flock), so a write of a file that is being read or
// written is refused.
//
// Start, Stop and Stats may be called from any thread.
class TftpServer {
 public:
  TftpServer() = default;
  // Shutdown().
  ~TftpServer();
  TftpServer(const TftpServer&) = delete;
  TftpServer& operator=(const TftpServer&) = delete;

  // The settings of the next Start.
  void Configure(const TftpSettings& settings);
  // Creates the root when missing, binds the port and starts accepting.
  // True when the server runs afterwards; on a running server nothing
  // changes. False when the root or the port cannot be had (last_error()).
  bool Start();
  // Stops accepting at once; transfers already running finish or time out.
  // On a stopped server nothing changes.
  void Stop();
  // Stop, then ends the running transfers (an ERROR to each client) and
  // waits for their threads. The server does not start again.
  void Shutdown();

  TftpStats Stats() const;
  std::string last_error() const;

 private:
  class Transfer;
  struct TransferState {
    sockaddr_in peer{};
    std::string request;               // the request datagram as it came
    std::atomic<bool> settled{false};  // outcome counted; a write may still wait for a last repeat
    std::atomic<bool> done{false};     // the thread has ended
    // The transfer's socket until it is closed, so that the close can end
    // a receive that waits on it.
    std::mutex socket_mutex;
    int socket = -1;

    void ForgetSocket();
    void WakeSocket();
  };
  struct TransferThread {
    std::thread thread;
    std::shared_ptr<TransferState> state;
  };

  void Listen(int listen_fd, int stop_fd, TftpSettings settings);
  void HandleRequest(int listen_fd, const TftpSettings& settings, std::string_view packet,
                     const sockaddr_in& peer, const in_addr& local);
  void ReapFinishedTransfers();
  bool TransferRunsFor(const sockaddr_in& peer, std::string_view request);
  int TransfersFrom(const in_addr& address);

  mutable std::mutex mutex_;  // Start, Stop, Shutdown, Configure
  TftpSettings settings_;
  std::string last_error_;
  bool shut_down_ = false;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: wakes the listener to end
  std::thread listener_;

  std::atomic<bool> closing_{false};  // set once by Shutdown: every transfer ends
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> port_{0};
  std::atomic<int> active_{0};
  std::atomic<uint64_t> sent_{0}, received_{0}, refused_{0}, failed_{0}, duplicates_{0};
  std::atomic<uint64_t> abandoned_{0}, refused_per_client_{0};

  std::mutex transfers_mutex_;
  std::list<TransferThread> transfers_;
};

}  // namespace vd
