#include "traps/trap_receiver.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace vd {
namespace {

// Bookkeeping per queued datagram besides its bytes, for the byte bound.
constexpr size_t kEntryOverhead = sizeof(ArrivedDatagram) + 32;
// Datagrams journaled with one write.
constexpr size_t kBatch = 256;
// The journal reaches the disk this often while it is written to.
constexpr auto kSyncInterval = std::chrono::milliseconds(50);

}  // namespace

TrapReceiver::TrapReceiver(TrapReceiverSettings settings, TrapCounters& counters,
                           const std::atomic<int32_t>& ena_snmp_trap_db, TrapJournal* journal)
    : settings_(settings),
      counters_(counters),
      ena_snmp_trap_db_(ena_snmp_trap_db),
      journal_(journal) {}

TrapReceiver::~TrapReceiver() {
  Close();
}

void TrapReceiver::Open(std::function<void()> on_ready) {
  on_ready_ = std::move(on_ready);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "trap socket");
  const int on = 1;
  // No SO_REUSEADDR: another program must not share the port unnoticed.
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(settings_.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "trap port");
  }
  int bytes = settings_.receive_buffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  socklen_t length = sizeof receive_buffer_size_;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_size_, &length);
  // The kernel's drop count and arrival time come with every datagram.
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  fd_ = fd;
  {
    // What an earlier run left in the journal counts as published.
    std::lock_guard lock(mutex_);
    published_end_ = journal_ ? journal_->end() : JournalPosition{};
  }
  thread_ = std::thread([this] { Run(); });
}

void TrapReceiver::Close() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (journal_) journal_->Sync();
  ::close(fd_);
  ::close(wake_fd_);
  fd_ = wake_fd_ = -1;
}

void TrapReceiver::Run() {
  ::pthread_setname_np(::pthread_self(), "vd-trap-recv");  // for top -H, ps -L, perf
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  auto last_sync = std::chrono::steady_clock::now() - kSyncInterval;
  for (;;) {
    int timeout = -1;
    if (sync_due_) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_sync >= kSyncInterval) {
        journal_->SyncSoon();
        sync_due_ = false;
        last_sync = now;
      } else {
        timeout = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(last_sync + kSyncInterval - now).count());
      }
    }
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) continue;
    if (fds[1].revents) return;
    if (fds[0].revents) ReadAvailable();
  }
}

void TrapReceiver::ReadAvailable() {
  char buffer[kMaxTrapDatagram + 1];  // one byte more shows a datagram that was cut
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timeval))];
  batch_.clear();
  // Bounded: a flood still lets the thread see the stop request.
  for (int round = 0; round < 4096; ++round) {
    if (batch_.size() == kBatch) Deliver();
    sockaddr_in peer{};
    iovec iov{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &peer;
    message.msg_namelen = sizeof peer;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = ::recvmsg(fd_, &message, MSG_DONTWAIT);
    if (length < 0) break;  // EAGAIN: the socket is empty
    int64_t arrival = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SO_RXQ_OVFL) {
        uint32_t dropped = 0;
        std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
        counters_.kernel_drops = dropped;
      } else if (c->cmsg_type == SO_TIMESTAMP) {
        timeval stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        arrival = int64_t{stamp.tv_sec} * 1000000 + stamp.tv_usec;
      }
    }
    ++counters_.received;
    if (static_cast<size_t>(length) > kMaxTrapDatagram || (message.msg_flags & MSG_TRUNC)) {
      ++counters_.too_long;
      continue;
    }
    // The switch is judged when the datagram arrives.
    if (ena_snmp_trap_db_.load() != 0) {
      ++counters_.ignored_off;
      continue;
    }
    ArrivedDatagram& datagram = batch_.emplace_back();
    datagram.bytes.assign(buffer, static_cast<size_t>(length));
    datagram.address = peer.sin_addr.s_addr;
    datagram.port = ntohs(peer.sin_port);
    datagram.arrival_us = arrival ? arrival : ArrivalClockMicros();
  }
  Deliver();
}

void TrapReceiver::Deliver() {
  if (batch_.empty()) return;
  // Journaled before queued: once queued, a datagram may be handled and its
  // position committed.
  size_t taken = batch_.size();
  JournalPosition end;
  if (journal_ && journal_->enabled()) {
    taken = journal_->Append(batch_);
    counters_.spool_full += batch_.size() - taken;
    sync_due_ = sync_due_ || taken > 0;
    end = journal_->end();
  }
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    was_empty = queue_.empty();
    for (size_t i = 0; i < taken; ++i) {
      ArrivedDatagram& datagram = batch_[i];
      const size_t cost = datagram.bytes.size() + kEntryOverhead;
      if (queue_.size() >= settings_.max_datagrams || queue_bytes_ + cost > settings_.max_bytes) {
        // A journaled one is not lost: it waits on disk instead (counted as
        // spooled), and the listener reads it back from the journal when it
        // finds the gap in the positions of the queue.
        if (datagram.position.file != 0) {
          ++counters_.spooled;
        } else {
          ++counters_.queue_full;
        }
        continue;
      }
      queue_bytes_ += cost;
      queue_.push_back(std::move(datagram));
    }
    if (end.file != 0) published_end_ = end;
    was_empty = was_empty && !queue_.empty();
  }
  batch_.clear();
  if (was_empty && on_ready_) on_ready_();
}

bool TrapReceiver::Pop(ArrivedDatagram* out) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return false;
  *out = std::move(queue_.front());
  queue_.pop_front();
  queue_bytes_ -= out->bytes.size() + kEntryOverhead;
  return true;
}

std::vector<ArrivedDatagram> TrapReceiver::TakeAll() {
  std::lock_guard lock(mutex_);
  std::vector<ArrivedDatagram> all(std::make_move_iterator(queue_.begin()),
                                   std::make_move_iterator(queue_.end()));
  queue_.clear();
  queue_bytes_ = 0;
  return all;
}

size_t TrapReceiver::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void TrapReceiver::Peek(JournalPosition* head, JournalPosition* published_end) const {
  std::lock_guard lock(mutex_);
  *head = queue_.empty() ? JournalPosition{} : queue_.front().position;
  *published_end = published_end_;
}

bool TrapReceiver::SendTo(uint32_t address, uint16_t port, std::string_view bytes) const {
  if (fd_ < 0 || port == 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return n == static_cast<ssize_t>(bytes.size());
}

uint16_t TrapReceiver::local_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace vd
