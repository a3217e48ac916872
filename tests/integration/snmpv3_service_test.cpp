// SNMPv3 traps end to end: the service binary with a users file, a real
// MariaDB, and net-snmp's snmptrap as the device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/udp_peer.h"
#include "trap_service_fixture.h"
#include "traps/snmp_users.h"

namespace vd {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

constexpr char kEngine[] = "0x8000000001020304";
const std::vector<std::string> kTrap = {"", kRaisingTrap, "1.3.6.1.4.1.99.1.2", "s", "x"};

class SnmpV3ServiceTest : public TrapServiceTest {
 protected:
  void Users(const std::string& text) { home_files_[kSnmpUsersFileName] = {text, 0640}; }

  // snmptrap -v 3 with `security` to 127.0.0.1:`port` (the service's trap
  // port by default); its exit status.
  int SendV3(const std::vector<std::string>& security, uint16_t port = 0) {
    std::vector<std::string> argv = {"/usr/bin/snmptrap", "-m", "", "-On", "-v", "3", "-r", "0"};
    argv.insert(argv.end(), security.begin(), security.end());
    argv.push_back("127.0.0.1:" + std::to_string(port ? port : trap_port_));
    argv.insert(argv.end(), kTrap.begin(), kTrap.end());
    ChildProcess tool(argv, out_.path(), "snmptrap");
    return tool.WaitExit(10s).value_or(-1);
  }
};

// Every authentication protocol with and without privacy, as net-snmp sends
// them, is verified, decrypted and stored.
TEST_F(SnmpV3ServiceTest, EveryAuthAndPrivProtocolIsStored) {
  const std::vector<std::string> auths = {"MD5", "SHA", "SHA-224", "SHA-256", "SHA-384", "SHA-512"};
  const std::vector<std::string> privs = {"", "DES", "AES", "AES-256"};
  std::string users;
  for (const auto& a : auths) {
    for (const auto& x : privs) {
      users += "createUser u-" + a + "-" + (x.empty() ? "none" : x) + " " + a + " \"auth " + a +
               " pass\"" + (x.empty() ? "" : " " + x + " priv-" + x + "-pass") + "\n";
    }
  }
  Users(users);
  Device(kLoopback, 1, 0);
  StartService();
  uint64_t sent = 0;
  for (const auto& a : auths) {
    for (const auto& x : privs) {
      SCOPED_TRACE(a + " " + x);
      std::vector<std::string> security = {"-u", "u-" + a + "-" + (x.empty() ? "none" : x), "-a",
                                           a, "-A", "auth " + a + " pass"};
      if (x.empty()) {
        security.insert(security.end(), {"-l", "authNoPriv"});
      } else {
        security.insert(security.end(), {"-l", "authPriv", "-x", x, "-X", "priv-" + x + "-pass"});
      }
      ASSERT_EQ(SendV3(security), 0);
      const auto stats = WaitHandled(++sent);
      EXPECT_EQ(stats.at("stored"), sent);
    }
  }
  EXPECT_EQ(Rows().size(), sent);
  const auto stats = Stats();
  for (const char* reason : {"v3_unknown_user", "v3_unknown_engine_id", "v3_wrong_digest",
                             "v3_not_in_time_window", "v3_decryption_error",
                             "v3_unsupported_level"}) {
    EXPECT_EQ(stats.at(reason), 0u) << reason;
  }
}

// What the security model refuses is counted by reason, logged once per
// sender and reason, and never stored.
TEST_F(SnmpV3ServiceTest, RefusedMessagesAreCountedAndLoggedNotStored) {
  Users(
      "# the devices of the test\n"
      "createUser alice SHA-256 alice-pass-1 AES-256 alice-priv-1\n"
      "createUser bob MD5 bob-pass-1\n"
      "createUser -e " + std::string(kEngine) + " carol SHA carol-pass-1\n");
  Device(kLoopback, 1, 0);
  StartService();
  const std::vector<std::string> alice = {"-u", "alice", "-l", "authPriv", "-a", "SHA-256", "-A",
                                          "alice-pass-1", "-x", "AES-256", "-X"};
  const struct {
    const char* name;
    std::vector<std::string> security;
    const char* counter;
  } cases[] = {
      {"wrong authentication passphrase",
       {"-u", "alice", "-l", "authNoPriv", "-a", "SHA-256", "-A", "guessed-pass"},
       "v3_wrong_digest"},
      {"again: counted, not logged again",
       {"-u", "alice", "-l", "authNoPriv", "-a", "SHA-256", "-A", "guessed-pass"},
       "v3_wrong_digest"},
      {"unknown user", {"-u", "mallory", "-l", "authNoPriv", "-a", "MD5", "-A", "mallory-pass"},
       "v3_unknown_user"},
      {"wrong privacy passphrase", {"-u", "alice", "-l", "authPriv", "-a", "SHA-256", "-A",
                                    "alice-pass-1", "-x", "AES-256", "-X", "guessed-pass"},
       "v3_decryption_error"},
      {"another privacy protocol", {"-u", "alice", "-l", "authPriv", "-a", "SHA-256", "-A",
                                    "alice-pass-1", "-x", "DES", "-X", "alice-priv-1"},
       "v3_decryption_error"},
      {"privacy for a user without",
       {"-u", "bob", "-l", "authPriv", "-a", "MD5", "-A", "bob-pass-1", "-x", "AES", "-X",
        "bob-pass-1"},
       "v3_unsupported_level"},
      {"user of another engine",
       {"-u", "carol", "-l", "authNoPriv", "-a", "SHA", "-A", "carol-pass-1"},
       "v3_unknown_engine_id"},
      {"noAuthNoPriv: taken as before", {"-u", "anyone", "-l", "noAuthNoPriv"}, "stored"},
      {"carol at her engine", {"-u", "carol", "-l", "authNoPriv", "-a", "SHA", "-A",
                               "carol-pass-1", "-e", kEngine},
       "stored"},
  };
  std::map<std::string, uint64_t> expected;
  uint64_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SendV3(c.security), 0);
    ++expected[c.counter];
    const auto stats = WaitHandled(++sent);
    EXPECT_EQ(stats.at(c.counter), expected[c.counter]);
  }
  EXPECT_EQ(Rows().size(), expected["stored"]);
  const std::string log = ServiceLog();
  const std::string line = "SNMPv3 dropped from 127.0.0.1: v3_wrong_digest, user \"alice\"";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged twice";
  EXPECT_NE(log.find("SNMPv3 dropped from 127.0.0.1: v3_unknown_user, user \"mallory\""),
            std::string::npos);
  for (const char* secret : {"alice-pass-1", "guessed-pass", "alice-priv-1", "carol-pass-1"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A message of an engine whose time has moved on, sent again as it was:
// outside the time window. Lower boots too.
TEST_F(SnmpV3ServiceTest, ReplayedOldMessagesAreNotStored) {
  Users("createUser alice SHA alice-pass-1 AES\n");
  Device(kLoopback, 1, 0);
  StartService();
  const auto security = [](const std::string& boots_time) {
    return std::vector<std::string>{"-u", "alice", "-l", "authPriv", "-a", "SHA", "-A",
                                    "alice-pass-1", "-x", "AES", "-X", "alice-pass-1",
                                    "-e", kEngine, "-Z", boots_time};
  };
  test::UdpPeer device;
  test::UdpPeer catcher;
  const uint16_t catcher_port = catcher.port();
  ASSERT_EQ(SendV3(security("5,1000"), catcher_port), 0);
  const auto old = catcher.Receive();
  ASSERT_TRUE(old);
  device.SendTo(trap_port_, old->bytes);
  EXPECT_EQ(WaitHandled(1).at("stored"), 1u);
  ASSERT_EQ(SendV3(security("5,2000")), 0);
  EXPECT_EQ(WaitHandled(2).at("stored"), 2u);
  device.SendTo(trap_port_, old->bytes);
  EXPECT_EQ(WaitHandled(3).at("v3_not_in_time_window"), 1u);
  ASSERT_EQ(SendV3(security("4,9000")), 0);
  EXPECT_EQ(WaitHandled(4).at("v3_not_in_time_window"), 2u);
  EXPECT_EQ(Rows().size(), 2u);
}

// No users file: an authenticated message can be verified by nobody
// (note: stored unverified before); noAuthNoPriv goes on as before.
TEST_F(SnmpV3ServiceTest, WithoutUsersAuthenticatedTrapsAreDropped) {
  Device(kLoopback, 1, 0);
  StartService();
  ASSERT_EQ(SendV3({"-u", "alice", "-l", "authNoPriv", "-a", "MD5", "-A", "alice-pass-1"}), 0);
  ASSERT_EQ(SendV3({"-u", "alice", "-l", "authPriv", "-a", "MD5", "-A", "alice-pass-1", "-x",
                    "DES", "-X", "alice-pass-1"}),
            0);
  ASSERT_EQ(SendV3({"-u", "alice", "-l", "noAuthNoPriv"}), 0);
  const auto stats = WaitHandled(3);
  EXPECT_EQ(stats.at("v3_unknown_user"), 2u);
  EXPECT_EQ(stats.at("stored"), 1u);
  EXPECT_EQ(Rows().size(), 1u);
}

}  // namespace
}  // namespace vd
