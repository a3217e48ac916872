#pragma once

// ICMP echo for the device monitor: one endpoint for the whole process, one
// receiver thread that hands every reply, and every ICMP error that quotes
// one of our requests, to the probe waiting for it by identifier and
// sequence number. Hundreds of probes may wait at once; none of them reads
// another's answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/icmp_packet.h"

namespace vd {

// Results of PingHost besides the echo time (0 or more, in tenths of a
// second).
inline constexpr int32_t kPingSocketLayerFailed = -11;  // no route: the request cannot be sent
inline constexpr int32_t kPingNameNotResolved = -12;
inline constexpr int32_t kPingNoEndpoint = -15;       // no ICMP socket could be opened
inline constexpr int32_t kPingNoAnswer = -20;         // nothing within the time-out
inline constexpr int32_t kPingNotFromTarget = -1000;  // an answer from another address

// What the monitor worker needs of ICMP: one echo request to `host` (a dotted
// IPv4 address or a name; the first IPv4 address of its lookup), TTL 64,
// type of service 0, no payload, waiting at most `wait_time_ms`.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual int32_t PingHost(const std::string& host, int32_t wait_time_ms) = 0;
};

// The probes in flight, keyed by sequence number; the matching of what the
// receiver reads to the probe that waits for it. Thread-safe.
class ProbeTable {
 public:
  enum class Outcome { kPending, kAnswered, kNotFromTarget, kTimedOut, kShutDown };

  explicit ProbeTable(uint16_t identifier) : identifier_(identifier) {}
  void set_identifier(uint16_t identifier);
  uint16_t identifier() const;

  // Registers a probe to `target` (host byte order) and returns its sequence
  // number: the next one not in flight, so a number comes back only after
  // 65,536 others. Nothing when every number is in flight or after Shutdown.
  std::optional<uint16_t> Add(uint32_t target);
  // Hands `event` to its probe. False when no probe waits for it: another
  // identifier, a late or repeated answer, an error about another target.
  bool Deliver(const IcmpEvent& event);
  // Waits for the probe's outcome until `deadline` and forgets the probe.
  Outcome Wait(uint16_t sequence, std::chrono::steady_clock::time_point deadline);
  // Forgets a probe whose request was never sent.
  void Forget(uint16_t sequence);
  // Wakes every waiting probe with kShutDown; Add fails from now on.
  void Shutdown();
  size_t in_flight() const;

 private:
  struct Probe {
    uint32_t target = 0;
    Outcome outcome = Outcome::kPending;
    std::condition_variable done;
  };

  mutable std::mutex mutex_;
  uint16_t identifier_;
  uint16_t next_sequence_ = 0;
  bool shut_down_ = false;
  std::unordered_map<uint16_t, Probe> probes_;  // nodes stay put on rehash
};

// The process's ICMP endpoint. On Linux an unprivileged ping socket
// (SOCK_DGRAM, IPPROTO_ICMP) where net.ipv4.ping_group_range admits the
// process's group, else a raw socket (root or CAP_NET_RAW). Router errors
// reach a ping socket through IP_RECVERR, a raw socket as packets.
// Sockets belong to the network namespace of the thread that constructs
// the endpoint.
class IcmpEndpoint : public Pinger {
 public:
  enum class Kind { kNone, kPingSocket, kRawSocket };

  IcmpEndpoint();
  ~IcmpEndpoint() override;
  IcmpEndpoint(const IcmpEndpoint&) = delete;
  IcmpEndpoint& operator=(const IcmpEndpoint&) = delete;

  int32_t PingHost(const std::string& host, int32_t wait_time_ms) override;

  Kind kind() const { return kind_; }
  // Why no socket could be opened (Kind::kNone).
  const std::string& open_error() const { return open_error_; }
  static const char* KindName(Kind kind);

  // Wakes every waiting probe and stops the receiver; PingHost fails from
  // now on. The destructor calls it.
  void Shutdown();

  // Read packets that no probe waited for (other processes' traffic on a
  // raw socket, answers after the time-out).
  uint64_t unmatched() const { return unmatched_; }

 private:
  void Receive();
  void ReadQueue();
  void ReadErrorQueue();

  Kind kind_ = Kind::kNone;
  std::string open_error_;
  int fd_ = -1;
  int wake_fd_ = -1;
  ProbeTable probes_{0};
  std::atomic<uint64_t> unmatched_{0};
  std::atomic<bool> stopping_{false};
  std::thread receiver_;
};

// IPv4 address of `host` in host byte order: a dotted address as it stands,
// else the first IPv4 address of the name lookup.
std::optional<uint32_t> ResolveIpv4(const std::string& host);

}  // namespace vd
