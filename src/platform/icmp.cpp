#include "platform/icmp.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace vd {
namespace {

constexpr int kTimeToLive = 64;
constexpr int kTypeOfService = 0;
// Room for a burst of replies while the receiver is busy: 1,000 probes in
// flight on a raw socket, each reply a few hundred octets of kernel memory.
constexpr int kReceiveBuffer = 4 << 20;

sockaddr_in SocketAddress(uint32_t address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  return a;
}

void AskReceiveBuffer(int fd) {
  int size = kReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

// Whether the kernel routes a datagram to `address`: a UDP socket connects
// to it. True when that cannot be told.
bool HasRoute(uint32_t address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_in to = SocketAddress(address);
  to.sin_port = htons(9);
  const bool routed = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return routed;
}

bool SetCommonOptions(int fd) {
  const int ttl = kTimeToLive;
  const int tos = kTypeOfService;
  return ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0 &&
         ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
}

}  // namespace

// --- ProbeTable ---------------------------------------------------------

void ProbeTable::set_identifier(uint16_t identifier) {
  std::lock_guard lock(mutex_);
  identifier_ = identifier;
}

uint16_t ProbeTable::identifier() const {
  std::lock_guard lock(mutex_);
  return identifier_;
}

std::optional<uint16_t> ProbeTable::Add(uint32_t target) {
  std::lock_guard lock(mutex_);
  if (shut_down_ || probes_.size() > UINT16_MAX) return std::nullopt;
  uint16_t sequence = next_sequence_;
  while (probes_.count(sequence)) ++sequence;  // bounded: fewer than 65,536 in flight
  next_sequence_ = static_cast<uint16_t>(sequence + 1);
  probes_.try_emplace(sequence).first->second.target = target;
  return sequence;
}

bool ProbeTable::Deliver(const IcmpEvent& event) {
  std::lock_guard lock(mutex_);
  if (event.identifier != identifier_) return false;
  auto it = probes_.find(event.sequence);
  if (it == probes_.end()) return false;
  Probe& probe = it->second;
  if (probe.outcome != Outcome::kPending) return false;
  if (event.kind == IcmpEvent::Kind::kEchoReply) {
    probe.outcome = event.source == probe.target ? Outcome::kAnswered : Outcome::kNotFromTarget;
  } else {
    // An error about a request to another address is not about this probe.
    if (event.target != probe.target) return false;
    // Whoever sent it, an error is no echo answer.
    probe.outcome = Outcome::kNotFromTarget;
  }
  probe.done.notify_one();
  return true;
}

ProbeTable::Outcome ProbeTable::Wait(uint16_t sequence,
                                     std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  auto it = probes_.find(sequence);
  if (it == probes_.end()) return Outcome::kTimedOut;
  Probe& probe = it->second;
  probe.done.wait_until(lock, deadline, [&] { return probe.outcome != Outcome::kPending; });
  Outcome outcome = probe.outcome == Outcome::kPending ? Outcome::kTimedOut : probe.outcome;
  probes_.erase(it);
  return outcome;
}

void ProbeTable::Forget(uint16_t sequence) {
  std::lock_guard lock(mutex_);
  probes_.erase(sequence);
}

void ProbeTable::Shutdown() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  for (auto& [sequence, probe] : probes_) {
    if (probe.outcome == Outcome::kPending) probe.outcome = Outcome::kShutDown;
    probe.done.notify_one();
  }
}

size_t ProbeTable::in_flight() const {
  std::lock_guard lock(mutex_);
  return probes_.size();
}

// --- Name lookup --------------------------------------------------------

std::optional<uint32_t> ResolveIpv4(const std::string& host) {
  if (host.empty()) return std::nullopt;
  in_addr dotted{};
  if (::inet_pton(AF_INET, host.c_str(), &dotted) == 1) return ntohl(dotted.s_addr);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::optional<uint32_t> address;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
      break;
    }
  }
  ::freeaddrinfo(found);
  return address;
}

// --- IcmpEndpoint -------------------------------------------------------

const char* IcmpEndpoint::KindName(Kind kind) {
  switch (kind) {
    case Kind::kPingSocket:
      return "ping socket";
    case Kind::kRawSocket:
      return "raw socket";
    case Kind::kNone:
      break;
  }
  return "none";
}

IcmpEndpoint::IcmpEndpoint() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd_ >= 0) {
    // Bound to identifier 0 the kernel picks a free one; every request of
    // this socket carries it and only its replies are delivered here.
    sockaddr_in local = SocketAddress(INADDR_ANY);
    socklen_t length = sizeof local;
    const int on = 1;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0 && SetCommonOptions(fd_)) {
      kind_ = Kind::kPingSocket;
      probes_.set_identifier(ntohs(local.sin_port));
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) {
    const int ping_errno = errno;
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd_ < 0) {
      open_error_ = std::string("ping socket: ") + std::strerror(ping_errno) +
                    "; raw socket: " + std::strerror(errno);
      return;
    }
    // Only echo replies and the errors that can quote a request reach us.
    icmp_filter filter{};
    filter.data =
        ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_SOURCE_QUENCH) |
          (1u << ICMP_TIME_EXCEEDED) | (1u << ICMP_PARAMETERPROB));
    ::setsockopt(fd_, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    SetCommonOptions(fd_);
    kind_ = Kind::kRawSocket;
    std::random_device random;
    probes_.set_identifier(static_cast<uint16_t>(random()));
  }
  AskReceiveBuffer(fd_);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    open_error_ = std::string("eventfd: ") + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    kind_ = Kind::kNone;
    return;
  }
  receiver_ = std::thread([this] { Receive(); });
}

IcmpEndpoint::~IcmpEndpoint() {
  Shutdown();
  if (receiver_.joinable()) receiver_.join();
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void IcmpEndpoint::Shutdown() {
  probes_.Shutdown();
  if (stopping_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

int32_t IcmpEndpoint::PingHost(const std::string& host, int32_t wait_time_ms) {
  const auto address = ResolveIpv4(host);
  if (!address) return kPingNameNotResolved;
  if (kind_ == Kind::kNone || stopping_) return kPingNoEndpoint;
  const auto sequence = probes_.Add(*address);
  if (!sequence) return kPingNoEndpoint;
  const auto packet = EncodeEchoRequest(probes_.identifier(), *sequence);
  const sockaddr_in to = SocketAddress(*address);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(wait_time_ms > 0 ? wait_time_ms : 0);
  // A failed send need not be about this probe. On a ping socket an ICMP
  // error about any probe (IP_RECVERR) is queued and also left pending on
  // the socket until it is read: the next send of whichever probe returns
  // it (EHOSTUNREACH, ...) instead of sending, while the error itself stays
  // queued for its own probe. Reading the queue leaves the next queued
  // error pending, so a burst of them can fail several sends in a row; and
  // requests waiting for ARP hold the send buffer (EAGAIN). So a failed
  // send is sent again, at once and then after pauses of 1 ms doubling up
  // to 64 ms (a send that keeps failing, say refused by a firewall, does
  // not spin), until it goes out or the probe's time-out ends, when it
  // counts as a missing answer. Only a destination the kernel has no route
  // to ends the probe at once.
  bool routed = false;
  std::chrono::milliseconds pause{0};
  for (;;) {
    const ssize_t sent = ::sendto(fd_, packet.data(), packet.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent == static_cast<ssize_t>(packet.size())) break;
    if (sent < 0 && errno == EINTR) continue;
    if (!routed && !(routed = HasRoute(*address))) {
      probes_.Forget(*sequence);
      return kPingSocketLayerFailed;
    }
    const auto now = std::chrono::steady_clock::now();
    if (stopping_ || now >= deadline) {
      probes_.Forget(*sequence);
      return stopping_ ? kPingNoEndpoint : kPingNoAnswer;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::clamp(pause * 2, std::chrono::milliseconds(1), std::chrono::milliseconds(64));
  }
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = probes_.Wait(*sequence, deadline);
  switch (outcome) {
    case ProbeTable::Outcome::kAnswered: {
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
      return static_cast<int32_t>((elapsed + 50000) / 100000);
    }
    case ProbeTable::Outcome::kNotFromTarget:
      return kPingNotFromTarget;
    case ProbeTable::Outcome::kShutDown:
      return kPingNoEndpoint;
    case ProbeTable::Outcome::kPending:
    case ProbeTable::Outcome::kTimedOut:
      break;
  }
  return kPingNoAnswer;
}

void IcmpEndpoint::Receive() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stopping_) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & POLLERR) ReadErrorQueue();
    if (fds[0].revents & POLLIN) ReadQueue();
  }
}

void IcmpEndpoint::ReadQueue() {
  uint8_t buffer[1500];
  for (;;) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) {
      // A ping socket reports a queued error on recvfrom as well; it is
      // read from the error queue.
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) ReadErrorQueue();
      return;
    }
    const auto event =
        kind_ == Kind::kRawSocket
            ? ParseRawIcmp(buffer, static_cast<size_t>(n))
            : ParsePingSocketReply(buffer, static_cast<size_t>(n), ntohl(from.sin_addr.s_addr));
    if (!event || !probes_.Deliver(*event)) ++unmatched_;
  }
}

// A ping socket's errors: the request that caused it comes back as data, the
// router that sent the ICMP error as the offender, the target as the name.
void IcmpEndpoint::ReadErrorQueue() {
  for (int rounds = 0; rounds < 1024; ++rounds) {
    uint8_t data[64];
    uint8_t control[512];
    sockaddr_in target{};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &target;
    msg.msg_namelen = sizeof target;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bool delivered = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      const auto* ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
      if (ee->ee_origin != SO_EE_ORIGIN_ICMP && ee->ee_origin != SO_EE_ORIGIN_LOCAL) continue;
      if (n < static_cast<ssize_t>(kIcmpHeaderSize) || data[0] != kIcmpEchoRequest) continue;
      const auto* offender = reinterpret_cast<const sockaddr_in*>(SO_EE_OFFENDER(ee));
      IcmpEvent event;
      event.kind = IcmpEvent::Kind::kError;
      event.identifier = static_cast<uint16_t>(data[4] << 8 | data[5]);
      event.sequence = static_cast<uint16_t>(data[6] << 8 | data[7]);
      event.source = offender->sin_family == AF_INET ? ntohl(offender->sin_addr.s_addr) : 0;
      event.target = ntohl(target.sin_addr.s_addr);
      delivered = probes_.Deliver(event);
    }
    if (!delivered) ++unmatched_;
  }
}

}  // namespace vd
