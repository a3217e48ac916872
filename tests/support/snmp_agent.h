#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace vd::test {

// net-snmp's snmpd on a free loopback port with a private configuration
// (no system config, no MIB loading, persistent files in `dir`), answering
// the given fixed values. The destructor ends it by its pid.
class SnmpAgent {
 public:
  struct FixedValue {
    std::string oid;
    std::string type;  // snmpd's "override" type: integer, octet_str, ...
    std::string value;
  };

  SnmpAgent(const std::filesystem::path& dir, const std::string& community,
            const std::vector<FixedValue>& values)
      : port_(FreePort(SOCK_DGRAM)) {
    const auto persist = dir / "snmpd-persist";
    std::filesystem::create_directories(persist);
    const auto conf = dir / "snmpd-agent.conf";
    {
      std::ofstream out(conf);
      out << "rocommunity " << community << " 127.0.0.1\n";
      for (const auto& v : values)
        out << "override " << v.oid << " " << v.type << " " << v.value << "\n";
    }
    log_ = dir / "snmpd.log";
    // Inherited by the child: no MIB files are read, nothing is written
    // outside `dir`.
    ::setenv("MIBS", "", 1);
    ::setenv("MIBDIRS", persist.c_str(), 1);
    ::setenv("SNMP_PERSISTENT_DIR", persist.c_str(), 1);
    ::setenv("SNMPCONFPATH", persist.c_str(), 1);
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-C", "-c", conf.string(), "-Lf",
                                 log_.string(), "udp:127.0.0.1:" + std::to_string(port_)},
        dir, "snmpd");
    ready_ = WaitFor(
        [this] { return ReadWholeFile(log_).find("NET-SNMP version") != std::string::npos; },
        std::chrono::seconds(10));
  }

  uint16_t port() const { return port_; }
  bool ready() const { return ready_; }
  std::string Log() const { return ReadWholeFile(log_); }

 private:
  uint16_t port_;
  std::filesystem::path log_;
  std::unique_ptr<ChildProcess> child_;
  bool ready_ = false;
};

}  // namespace vd::test
