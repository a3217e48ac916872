/*
 * Sends a whole buffer and receives an exact byte count on a socket, retrying any call that a
 * signal interrupts.
 */
#include "command/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace vd {

bool SendAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 also counts as failure, so the loop cannot spin without making progress.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool ReadExactly(int fd, size_t n, int timeout_ms, std::string* out) {
  out->assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    // A result of 0 means the wait ran out. The limit applies to each wait, not to the whole read,
    // so a slow trickle can take longer than timeout_ms in total.
    if (ready != 1) return false;
    const ssize_t r = ::recv(fd, out->data() + got, n - got, MSG_DONTWAIT);
    // MSG_DONTWAIT keeps a readiness report with no data behind it from blocking; the loop then
    // polls again.
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace vd
