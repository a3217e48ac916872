// The SNMP client against net-snmp's snmpd on a free loopback port.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>

#include "snmp/snmp_client.h"
#include "snmp_peer_env.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

// kSysDescr has no instance suffix, so a Get of it finds no value while a GetNext from it moves to
// kSysDescr0, the first instance after it; the tests below depend on both.
constexpr char kSysDescr[] = "1.3.6.1.2.1.1.1";
constexpr char kSysDescr0[] = "1.3.6.1.2.1.1.1.0";
constexpr char kSysName0[] = "1.3.6.1.2.1.1.5.0";

// One snmpd serves every test in the suite, so its directory, process and port are static members
// set up once in SetUpTestSuite.
class SnmpAgentPeerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("vd_snmpd");
    const auto conf_dir = dir_->path() / "netsnmp";
    // The environment is set before the agent starts, so the agent, the probe and the tools
    // started later all see the private folder instead of the host's net-snmp files.
    test::IsolateNetSnmp(conf_dir);
    port_ = test::FreePort(SOCK_DGRAM);
    std::ofstream(dir_->path() / "snmpd.conf")
        << "rocommunity public 127.0.0.1\n"
           "sysDescr vd test agent\n"
           "sysName vdtest\n"
           "engineID vdtestengine\n"
           "createUser md5des MD5 \"auth-pass-1\" DES \"priv-pass-1\"\n"
           "createUser shaaes SHA \"auth-pass-2\" AES \"priv-pass-2\"\n"
           "createUser md5aes MD5 \"auth-pass-4\" AES \"priv-pass-4\"\n"
           "createUser shaonly SHA \"auth-pass-3\"\n"
           "rouser md5des priv\nrouser shaaes priv\nrouser md5aes priv\nrouser shaonly auth\n";
    // The agent runs in the foreground (-f), logs to stdout (-Lo), reads only the file given by -c
    // because of -C, and listens only on the chosen loopback port.
    agent_ = new test::ChildProcess(
        {test::kSnmpd, "-f", "-Lo", "-C", "-c", (dir_->path() / "snmpd.conf").string(), "-p",
         (dir_->path() / "snmpd.pid").string(), "udp:127.0.0.1:" + std::to_string(port_)},
        dir_->path(), "snmpd");
    // Ready when it answers; bounded in tries and time.
    test::WaitFor(
        [] {
          // A v1 Get of sysDescr.0 with a 200 ms timeout; WaitFor repeats it until SendRequest
          // returns true or 10 s have passed.
          SnmpClient probe;
          probe.SetTargetPort(port_);
          probe.SetTimeoutMs(200);
          PrepareGetRequest(&probe.query(), kSysDescr0, "public");
          return probe.SendRequest();
        },
        10s);
  }
  // agent_ is deleted before dir_, so the process is stopped before its configuration folder is
  // removed.
  static void TearDownTestSuite() {
    delete agent_;  // kills the agent by its pid
    delete dir_;
  }
  // Each test first checks that the shared agent is still alive, and prints its output if it has
  // died.
  void SetUp() override { ASSERT_TRUE(agent_->running()) << agent_->Stdout() << agent_->Stderr(); }

  static inline test::TempDir* dir_ = nullptr;
  static inline test::ChildProcess* agent_ = nullptr;
  static inline uint16_t port_ = 0;
};

// SnmpGetNextValue overwrites oid with the OID the agent returned, so kSysDescr comes back as
// kSysDescr0.
TEST_F(SnmpAgentPeerTest, GetNextReturnsFirstBindingOfTheAnswer) {
  std::string oid = kSysDescr;
  std::string value;
  ASSERT_TRUE(SnmpGetNextValue(&oid, "public", "127.0.0.1", &value, port_));
  EXPECT_EQ(oid, kSysDescr0);
  EXPECT_EQ(value, "vd test agent");
}

TEST_F(SnmpAgentPeerTest, GetReturnsTheValueOfTheRequestedOid) {
  std::string value;
  ASSERT_TRUE(SnmpGetValue(kSysName0, "public", "127.0.0.1", &value, port_));
  EXPECT_EQ(value, "vdtest");
}

// A decoded answer counts as success even when it carries an error status; SnmpGetValue then
// returns true and replaces the "stale" value with an empty string.
TEST_F(SnmpAgentPeerTest, ErrorStatusAnswerIsSuccessWithEmptyValue) {
  // No instance: an SNMPv1 agent answers noSuchName with the OID bound to NULL.
  SnmpClient client;
  client.SetTargetPort(port_);
  PrepareGetRequest(&client.query(), kSysDescr, "public");
  ASSERT_TRUE(client.SendRequest());
  EXPECT_EQ(client.reply().error_status, 2);
  EXPECT_EQ(client.reply().pdu_type, kPduResponse);
  EXPECT_EQ(client.host_ip(), "127.0.0.1");

  std::string value = "stale";
  EXPECT_TRUE(SnmpGetValue(kSysDescr, "public", "127.0.0.1", &value, port_));
  EXPECT_EQ(value, "");
}

// With no listener on a fresh port the call fails, and the value is still cleared.
TEST_F(SnmpAgentPeerTest, TargetWhereNothingListensFails) {
  std::string value = "stale";
  EXPECT_FALSE(SnmpGetValue(kSysDescr0, "public", "127.0.0.1", &value,
                            test::FreePort(SOCK_DGRAM)));
  EXPECT_EQ(value, "");
}

// Each query names a user and a level but no engine ID or boots; the test expects SendRequest to
// learn them from the agent before the real Get.
TEST_F(SnmpAgentPeerTest, V3GetWithDiscoveryAuthenticationAndPrivacy) {
  const struct {
    const char* user;
    V3Flags flags;
    V3Auth auth;
    const char* password;
    V3Priv priv;
    const char* priv_password;
  } cases[] = {
      {"md5des", V3Flags::AuthPriv, V3Auth::AuthMD5, "auth-pass-1", V3Priv::PrivDES, "priv-pass-1"},
      {"shaaes", V3Flags::AuthPriv, V3Auth::AuthSHA1, "auth-pass-2", V3Priv::PrivAES,
       "priv-pass-2"},
      {"md5aes", V3Flags::AuthPriv, V3Auth::AuthMD5, "auth-pass-4", V3Priv::PrivAES, "priv-pass-4"},
      {"shaonly", V3Flags::AuthNoPriv, V3Auth::AuthSHA1, "auth-pass-3", V3Priv::PrivDES, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    SnmpClient client;
    client.SetTargetPort(port_);
    SnmpMessage& q = client.query();
    PrepareGetRequest(&q, kSysDescr0, "");
    q.version = kSnmpV3;
    q.user_name = c.user;
    q.flags = c.flags;
    q.flag_reportable = true;
    q.auth_mode = c.auth;
    q.password = c.password;
    q.priv_mode = c.priv;
    q.priv_password = c.priv_password;
    ASSERT_TRUE(client.SendRequest());
    EXPECT_EQ(client.reply().pdu_type, kPduResponse);
    EXPECT_EQ(client.reply().flags, c.flags);
    // The length 17 is passed explicitly because the literal contains a zero byte, which would end
    // a plain C string.
    EXPECT_EQ(client.reply().auth_engine_id, std::string("\x80\x00\x1F\x88\x04vdtestengine", 17));
    EXPECT_GT(client.reply().auth_engine_boots, 0);
    EXPECT_EQ(client.reply().BindingValue(kSysDescr0), "vd test agent");
  }
}

// The agent knows the user, but the digest made from the wrong password does not match.
TEST_F(SnmpAgentPeerTest, V3WrongPasswordGetsNoValue) {
  SnmpClient client;
  client.SetTargetPort(port_);
  SnmpMessage& q = client.query();
  PrepareGetRequest(&q, kSysDescr0, "");
  q.version = kSnmpV3;
  q.user_name = "shaonly";
  q.flags = V3Flags::AuthNoPriv;
  q.flag_reportable = true;
  q.auth_mode = V3Auth::AuthSHA1;
  q.password = "not-the-password";
  // The agent answers with a wrongDigests report, which decodes.
  ASSERT_TRUE(client.SendRequest());
  // The reply is a Report, not a Response, and it carries no sysDescr.0 binding.
  EXPECT_EQ(client.reply().pdu_type, kPduReport);
  EXPECT_EQ(client.reply().BindingValue(kSysDescr0), "");
}

// The operator subcommands of the service binary against the same agent.
TEST_F(SnmpAgentPeerTest, SnmpgetSubcommands) {
  const std::string target = "127.0.0.1:" + std::to_string(port_);
  // Each case holds the tool arguments, the expected exit status, and the expected ok, oid and
  // value fields of the JSON output.
  const struct {
    std::vector<std::string> args;
    int status;
    bool ok;
    const char* oid;
    const char* value;
  } cases[] = {
      {{"snmpget", "-v", "1", "-c", "public", target, kSysName0}, 0, true, kSysName0, "vdtest"},
      {{"snmpgetnext", "-v", "2c", target, kSysDescr}, 0, true, kSysDescr0, "vd test agent"},
      {{"snmpget", "-v", "3", "-u", "shaaes", "-l", "authPriv", "-a", "SHA", "-A", "auth-pass-2",
        "-x", "AES", "-X", "priv-pass-2", "udp:" + target, "." + std::string(kSysDescr0)},
       0, true, kSysDescr0, "vd test agent"},
      {{"snmpgetnext", "-v", "3", "-u", "md5des", "-l", "authPriv", "-a", "MD5", "-A",
        "auth-pass-1", "-x", "DES", "-X", "priv-pass-1", target, kSysDescr},
       0, true, kSysDescr0, "vd test agent"},
      {{"snmpget", "-v", "2c", "-t", "1", "127.0.0.1:" + std::to_string(test::FreePort(SOCK_DGRAM)),
        kSysDescr0},
       1, false, kSysDescr0, ""},
  };
  for (const auto& c : cases) {
    // args[2] is the version argument, so {"snmpget","-v","1",…} is traced as "snmpget 1".
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    // The subcommand comes right after the binary, followed by --json, then the rest of the case's
    // arguments without args[0].
    std::vector<std::string> argv = {(test::BinaryDir() / "vadara_dezeva").string(), c.args[0],
                                     "--json"};
    argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
    test::ChildProcess tool(argv, dir_->path(), "snmpget");
    EXPECT_EQ(tool.WaitExit(10s), c.status) << tool.Stderr();
    // Parsing with exceptions off returns a discarded value instead of throwing when stdout is not
    // JSON.
    const auto j = nlohmann::json::parse(tool.Stdout(), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << tool.Stdout();
    EXPECT_EQ(j["ok"], c.ok);
    EXPECT_EQ(j["oid"], c.oid);
    EXPECT_EQ(j["value"], c.value);
    // type is expected to be 4 when ok is true and 5 when it is false.
    EXPECT_EQ(j["type"], c.ok ? 4 : 5);
  }
}

}  // namespace
}  // namespace vd
