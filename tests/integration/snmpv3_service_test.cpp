// SNMPv3 traps end to end: the service binary with a users file, a real
// MariaDB, and net-snmp's snmptrap as the device.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/udp_peer.h"
#include "snmp/ber.h"
#include "snmp/snmp_message.h"
#include "trap_service_fixture.h"
#include "traps/snmp_engine.h"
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

  // snmpinform with `options` (one try of 2 s); its exit status: 0 when
  // the service answered.
  int Inform(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/usr/bin/snmpinform", "-m", "", "-On", "-t", "2", "-r", "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("127.0.0.1:" + std::to_string(trap_port_));
    argv.insert(argv.end(), kTrap.begin(), kTrap.end());
    ChildProcess tool(argv, out_.path(), "snmpinform");
    return tool.WaitExit(20s).value_or(-1);
  }

  // The service's engine as its file holds it.
  SnmpEngineFile Engine() {
    return ParseSnmpEngine(test::ReadWholeFile(home_dir_ / kSnmpEngineFileName))
        .value_or(SnmpEngineFile{});
  }
};

const std::vector<std::string> kAliceV3 = {"-v", "3", "-u", "alice", "-l", "authPriv", "-a",
                                           "SHA-256", "-A", "alice-pass-1", "-x", "AES-256",
                                           "-X", "alice-priv-1"};
constexpr char kAlice[] = "createUser alice SHA-256 alice-pass-1 AES-256 alice-priv-1\n";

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
// (note: stored unverified before); noAuthNoPriv goes on as before. A
// reload reads the file written later.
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

  // The users file written later is read by `ctl reload`: the same trap is
  // now verified, decrypted and stored.
  std::ofstream(home_dir_ / kSnmpUsersFileName, std::ios::binary)
      << "createUser alice MD5 alice-pass-1 DES alice-pass-1\n";
  std::filesystem::permissions(home_dir_ / kSnmpUsersFileName, static_cast<std::filesystem::perms>(0640));
  ChildProcess reload({(test::BinaryDir() / "vadara_dezeva").string(), "ctl", "--home",
                       home_dir_.string(), "reload"},
                      out_.path(), "ctl_reload");
  ASSERT_EQ(reload.WaitExit(20s), 0);
  EXPECT_NE(reload.Stdout().find(", users 1"), std::string::npos) << reload.Stdout();
  ASSERT_EQ(SendV3({"-u", "alice", "-l", "authPriv", "-a", "MD5", "-A", "alice-pass-1", "-x",
                    "DES", "-X", "alice-pass-1"}),
            0);
  EXPECT_EQ(WaitHandled(4).at("stored"), 2u);
  EXPECT_EQ(Rows().size(), 2u);
}

// With Informs = 1, snmpinform over SNMPv2c and over SNMPv3 with privacy
// (the discovery of the service's engine first) gets its answer, and each
// inform is one row with pdutype 6.
TEST_F(SnmpV3ServiceTest, InformsAreAnsweredAndStored) {
  Users(kAlice);
  Device(kLoopback, 1, 0);
  StartService("Informs = 1\r\n");
  EXPECT_EQ(Inform({"-v", "2c", "-c", "public"}), 0);
  EXPECT_EQ(Inform(kAliceV3), 0);
  const auto stats = WaitHandled(3);
  EXPECT_EQ(stats.at("stored"), 2u);
  EXPECT_EQ(stats.at("informs_acked"), 2u);
  EXPECT_EQ(stats.at("v3_unknown_engine_id"), 1u);  // the discovery
  const auto rows = db_.Query("SELECT pdutype, host FROM traphistory_buf ORDER BY n");
  EXPECT_EQ(rows, (std::vector<Connection::Row>{{"6", kLoopback}, {"6", kLoopback}}));

  // The engine that answered is the one `ctl about` names.
  ChildProcess ctl({(test::BinaryDir() / "vadara_dezeva").string(), "ctl", "--home",
                    home_dir_.string(), "about"},
                   out_.path(), "ctl");
  ASSERT_EQ(ctl.WaitExit(10s), 0);
  const SnmpEngineFile engine = Engine();
  EXPECT_EQ(engine.boots, 1);
  EXPECT_EQ(ctl.Stdout(), "Vadara Dezeva v.1.6\nSNMP engine ID " + EngineIdText(engine.engine_id) +
                              "\n");
}

// Without the key informs are dropped unanswered, as before: snmpinform
// times out and nothing is stored.
TEST_F(SnmpV3ServiceTest, WithoutTheKeyInformsTimeOut) {
  Users(kAlice);
  Device(kLoopback, 1, 0);
  StartService();
  EXPECT_NE(Inform({"-v", "2c", "-c", "public"}), 0);
  EXPECT_NE(Inform(kAliceV3), 0);
  const auto stats = WaitHandled(2);  // the inform and the discovery
  EXPECT_EQ(stats.at("dropped_not_a_trap"), 2u);
  EXPECT_EQ(stats.at("informs_acked"), 0u);
  EXPECT_EQ(Rows().size(), 0u);
}

// While trap handling is switched off (need_close, the command port's
// "DBC"), informs are not read, so not answered.
TEST_F(SnmpV3ServiceTest, InformsAreNotAnsweredWhileTrapHandlingIsOff) {
  Device(kLoopback, 1, 0);
  db_.Execute("DELETE FROM settings2");
  db_.Execute("INSERT INTO settings2 (n, name, value) VALUES (4, 'need_close', 1)");
  StartService("Informs = 1\r\n");
  EXPECT_NE(Inform({"-v", "2c", "-c", "public"}), 0);
  const auto stats = WaitHandled(1);
  EXPECT_EQ(stats.at("ignored_off"), 1u);
  EXPECT_EQ(stats.at("informs_acked"), 0u);
  EXPECT_EQ(Rows().size(), 0u);
}

// A repeat of an inform (same sender, port and request-id) is answered
// again and not stored again; the first answer comes once the row is in
// the database.
TEST_F(SnmpV3ServiceTest, RepeatedInformsAreAnsweredAgainStoredOnce) {
  Device(kLoopback, 1, 0);
  StartService("Informs = 1\r\n");
  SnmpMessage inform;
  inform.version = kSnmpV2c;
  inform.pdu_type = kPduInformRequest;
  inform.id = 31337;
  inform.AddBinding("1.3.6.1.2.1.1.3.0", "77", kBerTimeTicks);
  inform.AddBinding("1.3.6.1.6.3.1.1.4.1.0", kRaisingTrap, kBerObjectId);
  const std::string bytes = inform.EncodeMessage();
  test::UdpPeer device;
  // Twice at once (the repeat may come before the first is committed), then
  // once more after the answers.
  for (int round = 0; round < 2; ++round) {
    const int copies = round == 0 ? 2 : 1;
    for (int copy = 0; copy < copies; ++copy) device.SendTo(trap_port_, bytes);
    for (int copy = 0; copy < copies; ++copy) {
      SCOPED_TRACE(round * 10 + copy);
      const auto answer = device.Receive(10s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->from_port, trap_port_);
      EXPECT_EQ(Rows().size(), 1u);  // committed before the answer
      SnmpMessage response;
      ASSERT_TRUE(response.DecodeMessage(answer->bytes));
      EXPECT_EQ(response.pdu_type, kPduResponse);
      EXPECT_EQ(response.id, 31337);
      EXPECT_EQ(response.error_status, 0);
      EXPECT_EQ(response.community, "public");
      ASSERT_EQ(response.binding_count(), 2);
      EXPECT_EQ(response.BindingValue("1.3.6.1.6.3.1.1.4.1.0"), kRaisingTrap);
    }
  }
  const auto stats = WaitHandled(3);
  EXPECT_EQ(stats.at("informs_duplicate"), 2u);
  EXPECT_EQ(stats.at("informs_acked"), 3u);
  EXPECT_EQ(stats.at("stored"), 1u);
}

// An inform whose boots and time are off gets a signed Report with the
// engine's own; net-snmp takes them and sends the inform again, which goes
// through. The engine ID stays over a restart, the boots count up.
TEST_F(SnmpV3ServiceTest, OutOfWindowInformsGetTheTimeAndGoThrough) {
  Users(kAlice);
  Device(kLoopback, 1, 0);
  StartService("Informs = 1\r\n");
  const SnmpEngineFile first = Engine();
  ASSERT_EQ(first.engine_id.size(), 13u);
  std::vector<std::string> options = kAliceV3;
  options.insert(options.end(), {"-e", EngineIdText(first.engine_id), "-Z", "7,100000"});
  EXPECT_EQ(Inform(options), 0);
  const auto stats = WaitHandled(2);
  EXPECT_EQ(stats.at("v3_not_in_time_window"), 1u);
  EXPECT_EQ(stats.at("stored"), 1u);

  service_->Signal(SIGTERM);
  ASSERT_EQ(service_->WaitExit(10s), 0);
  service_.reset();
  StartService("Informs = 1\r\n", /*same_home=*/true);
  EXPECT_EQ(Engine().engine_id, first.engine_id);
  EXPECT_EQ(Engine().boots, first.boots + 1);
}

}  // namespace
}  // namespace vd
