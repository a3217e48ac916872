#pragma once

// A network namespace of the test's own: the calling thread (and every
// thread and process it starts afterwards) leaves the machine's network for
// one with only a loopback. Nothing sent from there reaches another host,
// and a name lookup finds no route to a name server.

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace vd::test {

// 198.18.0.0/15 (the benchmarking range) is routed into the loopback
// device, where the kernel drops it: no address there is local and
// forwarding is off. Probes to these addresses get no answer.
inline constexpr char kSilentAddress[] = "198.18.0.7";

// Moves the calling thread into a fresh network namespace with lo up and the
// silent range routed. Empty on success, else why not (it needs root, or
// CAP_SYS_ADMIN and CAP_NET_ADMIN).
inline std::string EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  const char* commands[] = {
      "ip link set lo up",
      "ip route add 198.18.0.0/15 dev lo",
  };
  for (const char* c : commands) {
    if (std::system(c) != 0) return std::string("failed: ") + c;
  }
  return {};
}

// Lets every group open ping sockets in the current namespace (the
// namespace's own sysctl).
inline bool AllowPingSockets(bool allow) {
  std::ofstream out("/proc/sys/net/ipv4/ping_group_range");
  out << (allow ? "0 2147483647" : "1 0");
  return static_cast<bool>(out.flush());
}

}  // namespace vd::test
