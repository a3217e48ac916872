#pragma once

// Shared by the SNMP peer tests: net-snmp's tools isolated from the host's
// configuration, MIBs and persistent state, and a UDP catcher on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/child_process.h"
#include "../support/test_env.h"

namespace vd::test {

inline constexpr char kSnmptrap[] = "/usr/bin/snmptrap";
inline constexpr char kSnmpd[] = "/usr/sbin/snmpd";

// Points net-snmp at a private configuration folder with no MIBs, so no tool
// reads the host's files, loads MIBs or writes to /var/lib/snmp.
inline void IsolateNetSnmp(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "persist");
  std::filesystem::create_directories(dir / "mibs");
  ::setenv("MIBS", "", 1);
  ::setenv("MIBDIRS", (dir / "mibs").c_str(), 1);
  ::setenv("SNMPCONFPATH", dir.c_str(), 1);
  ::setenv("SNMP_PERSISTENT_DIR", (dir / "persist").c_str(), 1);
}

// A UDP socket on 127.0.0.1 with an ephemeral port that catches datagrams.
class UdpCatcher {
 public:
  UdpCatcher() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot bind a loopback UDP socket");
    }
    port_ = ntohs(a.sin_port);
  }
  ~UdpCatcher() { ::close(fd_); }
  UdpCatcher(const UdpCatcher&) = delete;
  UdpCatcher& operator=(const UdpCatcher&) = delete;
  uint16_t port() const { return port_; }

  // One datagram, or empty after `timeout_ms`.
  std::string Catch(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return {};
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vd::test
