#include "command/q3_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "command/q3_frame.h"
#include "command/socket_io.h"

namespace vd {
namespace {

bool ToAddress(const std::string& ip, uint16_t port, sockaddr_in* out) {
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return ::inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Waits for `events` on fd; false on time-out or error.
bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

bool ConnectWithin(int fd, const sockaddr_in& to, int timeout_ms) {
  if (!SetBlocking(fd, false)) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!WaitFor(fd, POLLOUT, timeout_ms)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  return SetBlocking(fd, true);
}

// Reads and drops whatever is waiting, without blocking.
void DiscardUnread(int fd) {
  char scratch[4096];
  for (int i = 0; i < 1024; ++i) {  // bounded: at most 4 MiB of stale bytes
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) return;
  }
}

}  // namespace

Q3Connection::~Q3Connection() {
  Close();
}

void Q3Connection::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Q3Connection::Close() {
  std::lock_guard lock(mutex_);
  CloseLocked();
}

bool Q3Connection::connected() {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

bool Q3Connection::Q3Connect(const std::string& local_ip, const std::string& host, uint16_t port) {
  std::lock_guard lock(mutex_);
  CloseLocked();  // the earlier connection is never used again
  sockaddr_in local{}, remote{};
  int fd = -1;
  bool ok = ToAddress(local_ip, 0, &local) && ToAddress(host, port, &remote);
  if (ok) ok = (fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0;
  if (ok) ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  if (ok) ok = ConnectWithin(fd, remote, settings_.connect_timeout_ms);
  if (ok) {
    // A device that stops reading must not hold a command thread for ever.
    timeval send_timeout{settings_.read_timeout_ms / 1000, settings_.read_timeout_ms % 1000 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  }
  if (!ok) {
    if (fd >= 0) ::close(fd);
    WriteLog("Q3: Connect " + host + " Failed");
    return false;
  }
  fd_ = fd;
  WriteLog("Q3: Connect " + host + " OK");
  return true;
}

bool Q3Connection::SendAndReadHeader(const std::string& frame, std::string* header) {
  if (fd_ < 0) return false;
  DiscardUnread(fd_);
  return SendAll(fd_, frame) &&
         ReadExactly(fd_, kQ3ReplyHeaderSize, settings_.read_timeout_ms, header);
}

bool Q3Connection::Q3Exchange(std::string* frame) {
  std::lock_guard lock(mutex_);
  std::string header;
  if (SendAndReadHeader(*frame, &header)) {
    WriteLog("Q3: Read 1 Header OK");
  } else {
    WriteLog("Q3: Read 1 Header Failed");
    // A frame too short for a sequence number and a checksum is not repeated.
    if (!RewriteForRepeat(*frame) || !SendAndReadHeader(*frame, &header)) {
      WriteLog("Q3: Read 2 Header Failed");
      return false;
    }
    WriteLog("Q3: Read 2 Header OK");
  }
  if (frame->empty() || static_cast<uint8_t>((*frame)[0]) != kQ3KindWithBody) return false;
  std::string body;
  if (!ReadExactly(fd_, Q3ReplyBodyLength(header), settings_.read_timeout_ms, &body)) return false;
  *frame = std::move(body);
  WriteLog("Q3: Read Body OK");
  return true;
}

bool Q3Connection::Q3Disconnect() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) {
    WriteLog("Q3: Disconnect Failed");
    return false;
  }
  ::shutdown(fd_, SHUT_RDWR);
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  WriteLog(closed ? "Q3: Disconnect OK" : "Q3: Disconnect Failed");
  return closed;
}

}  // namespace vd
