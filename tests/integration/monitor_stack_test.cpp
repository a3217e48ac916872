// The monitor worker's stack with device names: names from the hosts file
// and from a DNS server (a python3 stub), names that do not resolve, on the
// worker's real stack and measured, with the worker built as the release
// build compiles it (tests/stack). Everything runs inside network
// namespaces of the test's own; no lookup leaves them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../support/child_process.h"
#include "../support/private_network.h"
#include "../support/test_env.h"
#include "snmp_peer_env.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

constexpr char kSnmpPort[] = "16100";  // inside the namespace: nobody else there
constexpr int kUp = 1;
constexpr int kDown = 2;

struct ProbeLine {
  int result = 0;
  size_t used = 0;  // bytes of stack from the top, with --measure
  size_t tls = 0;
};

class MonitorStackTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_EQ(names_.error(), "");
    ASSERT_EQ(no_route_.error(), "");
    stub_ = std::make_unique<test::ChildProcess>(
        names_.Exec({"/usr/bin/python3", (test::SourceDir() / "tests/stack/dns_stub.py").string(),
                     "127.0.0.1", "53", "120", "dev-dns.vdtest=127.0.0.1"}),
        dir_.path(), "dns_stub");
    ASSERT_TRUE(test::WaitFor([&] { return stub_->Stdout().rfind("ready\n", 0) == 0; }, 10s))
        << stub_->Stderr();
    test::IsolateNetSnmp(dir_.path() / "netsnmp");
    std::ofstream(dir_.path() / "snmpd.conf") << "rocommunity public\n";
    agent_ = std::make_unique<test::ChildProcess>(
        names_.Exec({test::kSnmpd, "-f", "-Lo", "-C", "-c", (dir_.path() / "snmpd.conf").string(),
                     "-p", (dir_.path() / "snmpd.pid").string(),
                     std::string("udp:127.0.0.1:") + kSnmpPort}),
        dir_.path(), "snmpd");
    ASSERT_TRUE(test::WaitFor(
        [&] {
          test::ChildProcess get(
              names_.Exec({"/usr/bin/snmpget", "-v1", "-c", "public", "-r0", "-t1",
                           std::string("127.0.0.1:") + kSnmpPort, "1.3.6.1.2.1.1.1.0"}),
              dir_.path(), "snmpget");
          return get.WaitExit(5s) == 0;
        },
        20s));
  }

  // Runs the probe in `network` over `hosts`; the lines it printed by host,
  // and "stack" with the worker stack size in `used`.
  std::map<std::string, ProbeLine> Probe(const test::NamedNetwork& network,
                                         const std::vector<std::string>& hosts, bool measure) {
    std::vector<std::string> argv = {
        (test::BinaryDir() / "tests/stack/vd_monitor_stack_probe").string(), "--snmp-port",
        kSnmpPort};
    if (measure) argv.push_back("--measure");
    argv.insert(argv.end(), hosts.begin(), hosts.end());
    test::ChildProcess probe(network.Exec(argv), dir_.path(), "probe" + std::to_string(runs_++));
    const auto status = probe.WaitExit(60s);
    EXPECT_EQ(status, 0) << "probe " << (measure ? "--measure " : "") << "ended with "
                         << status.value_or(-1) << " (139: the stack overflowed)\n"
                         << probe.Stdout() << probe.Stderr();
    std::map<std::string, ProbeLine> lines;
    std::istringstream out(probe.Stdout());
    for (std::string host; out >> host;) {
      ProbeLine& line = lines[host];
      if (host == "stack") {
        out >> line.used;
        continue;
      }
      std::string word;
      out >> word >> line.result;
      if (measure) out >> word >> line.used >> word >> line.tls;
    }
    return lines;
  }

  test::TempDir dir_{"vd_monitor_stack"};
  // Names from the hosts file and from the stub inside the namespace.
  test::NamedNetwork names_{
      "vd_stack",
      true,
      {{"hosts", "127.0.0.1 localhost\n127.0.0.1 dev-hosts.vdtest\n"},
       {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"},
       {"nsswitch.conf", "hosts: files dns\n"}}};
  // No route at all: the name server cannot be reached.
  test::NamedNetwork no_route_{
      "vd_stack_noroute",
      false,
      {{"hosts", "127.0.0.1 localhost\n"},
       {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"},
       {"nsswitch.conf", "hosts: files dns\n"}}};
  std::unique_ptr<test::ChildProcess> stub_;
  std::unique_ptr<test::ChildProcess> agent_;
  int runs_ = 0;
};

TEST_F(MonitorStackTest, NameLookupsFitTheWorkerStackWithRoomToSpare) {
  // The first name comes after a dotted address, so the process's first
  // lookup (the resolver's set-up) runs on a worker, as in the service.
  const std::vector<std::string> hosts = {"127.0.0.1", "dev-hosts.vdtest", "dev-dns.vdtest",
                                          "none.vdtest"};
  const std::map<std::string, int> expected = {{"127.0.0.1", kUp},
                                               {"dev-hosts.vdtest", kUp},
                                               {"dev-dns.vdtest", kUp},
                                               {"none.vdtest", kDown}};
  size_t stack_size = 0;
  size_t worst = 0;
  for (const bool measure : {false, true}) {
    SCOPED_TRACE(measure ? "measured" : "on the worker's own stack");
    auto lines = Probe(names_, hosts, measure);
    auto unrouted = Probe(no_route_, {"dev-dns.vdtest"}, measure);
    ASSERT_EQ(lines.size(), hosts.size() + 1);
    ASSERT_EQ(unrouted.size(), 2u);
    for (const auto& [host, result] : expected) EXPECT_EQ(lines[host].result, result) << host;
    EXPECT_EQ(unrouted["dev-dns.vdtest"].result, kDown);
    stack_size = lines["stack"].used;
    lines["unrouted dev-dns.vdtest"] = unrouted["dev-dns.vdtest"];
    for (const auto& [host, line] : lines) {
      if (!measure || host == "stack") continue;
      std::cout << "stack used: " << host << " " << line.used << " bytes (" << line.tls
                << " before the body)\n";
      EXPECT_GT(line.used, line.tls) << host;
      worst = std::max(worst, line.used);
    }
  }
  // The names that went to the stub reached it: the resolver's DNS path ran.
  EXPECT_NE(stub_->Stdout().find("1 dev-dns.vdtest\n"), std::string::npos) << stub_->Stdout();
  EXPECT_NE(stub_->Stdout().find("1 none.vdtest\n"), std::string::npos) << stub_->Stdout();
  EXPECT_EQ(stub_->Stdout().find("dev-hosts.vdtest"), std::string::npos) << stub_->Stdout();
  // At least twice the deepest check measured, for lookups that go deeper
  // than these (other NSS modules, a resolver that falls back to TCP).
  std::cout << "worker stack " << stack_size << " bytes, deepest check " << worst << " bytes\n";
  EXPECT_GE(stack_size, 2 * worst);
}

}  // namespace
}  // namespace vd
