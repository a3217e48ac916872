#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vd {

// Turns TCP keep-alive on for the socket `fd`: the first probe after
// `idle_s` seconds without traffic, then one every `interval_s`; `count`
// unanswered probes end the connection, so a peer that vanished frees it.
inline void SetTcpKeepAlive(int fd, int idle_s, int interval_s, int count) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace vd
