#pragma once

// net-snmp peers for the trap tests: snmptrap as the sender, snmpd as the
// device a vendor step asks. Numeric OIDs and addresses only, no MIB
// loading, a private configuration folder, loopback only.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../support/child_process.h"
#include "../support/test_env.h"

namespace vd::test {

// Keeps net-snmp away from MIB files, user configuration and the
// persistent store of the machine; children inherit it.
inline void IsolateNetSnmp(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  ::setenv("MIBS", "", 1);
  ::setenv("MIBDIRS", "", 1);
  ::setenv("SNMPCONFPATH", folder.c_str(), 1);
  ::setenv("SNMP_PERSISTENT_DIR", folder.c_str(), 1);
}

// Runs snmptrap to 127.0.0.1:`port` with `args` after the address and
// returns its exit status (-1 when it did not end within 10 s).
inline int SendWithSnmpTrap(uint16_t port, const std::vector<std::string>& args, const std::filesystem::path& out,
                            const std::string& version = "2c") {
  std::vector<std::string> argv = {"/usr/bin/snmptrap", "-m", "", "-On", "-v", version, "-c", "public",
                                   "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess tool(argv, out, "snmptrap");
  return tool.WaitExit(std::chrono::seconds(10)).value_or(-1);
}

// snmpd on 127.0.0.1:`port` answering community "secret", with fixed
// values for the OIDs of `overrides` ("OID TYPE VALUE" lines).
class TestAgent {
 public:
  TestAgent(uint16_t port, const std::vector<std::string>& overrides, const std::filesystem::path& folder) {
    const auto conf = folder / "snmpd.conf";
    std::ofstream out(conf);
    out << "rocommunity secret 127.0.0.1\n";
    for (const auto& line : overrides) out << "override " << line << "\n";
    out.close();
    agent_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", conf.string(), "-I", "-smux", "-p",
                                 (folder / "snmpd.pid").string(), "udp:127.0.0.1:" + std::to_string(port)},
        folder, "snmpd");
  }
  ~TestAgent() {
    agent_->Signal(SIGTERM);
    agent_->WaitExit(std::chrono::seconds(5));
  }
  // Waits until the agent answers a GET of `oid`.
  bool WaitReady(uint16_t port, const std::string& oid, const std::filesystem::path& out) {
    return WaitFor(
        [&] {
          ChildProcess get({"/usr/bin/snmpget", "-m", "", "-On", "-v1", "-c", "secret", "-r", "0", "-t", "1",
                            "127.0.0.1:" + std::to_string(port), oid},
                           out, "snmpget");
          return get.WaitExit(std::chrono::seconds(5)) == 0;
        },
        std::chrono::seconds(15));
  }

 private:
  std::unique_ptr<ChildProcess> agent_;
};

}  // namespace vd::test
