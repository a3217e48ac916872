/*
 * Exercises the decode and request subcommands in-process. Decode wraps RunDecodeCommand with
 * string streams, so each test sees the exit status and both output streams. Datagrams come either
 * from fixed hex text or from an SnmpMessage encoded on the spot, and the tests check the JSON
 * fields or text lines that result. Table-driven cases pair arguments with an expected status and
 * a text fragment that must appear in stdout or stderr.
 */
#include "app/snmp_cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "snmp/ber.h"
#include "snmp/test_hex.h"

namespace vd {
namespace {

// A captured SNMPv1 trap as spaced hex. JsonOfV1Trap asserts the fields the decoder must find in
// it, and TextOutputAndFailures and ReadsBinaryFile reuse it.
constexpr char kV1TrapLinkDown[] =
    "30 37 02 01 00 04 06 70 75 62 6C 69 63 A4 2A 06 06 2B 06 01 04 01 09 40 04 0A 00 00 01 02 01 "
    "02 02 01 00 43 01 64 30 11 30 0F 06 0A 2B 06 01 02 01 02 02 01 01 01 02 01 01";

// Result of one in-process run: the exit status plus everything written to the output and error
// streams.
struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

// stdin_bytes feeds the stream that a "-" argument reads; a test that gives no "-" leaves it
// untouched.
CommandRun Decode(const std::vector<std::string>& args, const std::string& stdin_bytes = "") {
  std::istringstream in(stdin_bytes);
  std::ostringstream out, err;
  const int status = RunDecodeCommand(args, in, out, err);
  return {status, out.str(), err.str()};
}

// Checks the header, trap fields and the single binding. A v1 message reports msg_flags as
// noAuthNoPriv, and "hex" holds the lowercase hex of the raw value octets beside the printable
// value.
TEST(DecodeCommand, JsonOfV1Trap) {
  const CommandRun r = Decode({"--json", "--hex", kV1TrapLinkDown});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["version"], 0);
  EXPECT_EQ(j["community"], "public");
  EXPECT_EQ(j["pdu_type"], 164);
  EXPECT_EQ(j["enterprise"], "1.3.6.1.4.1.9");
  EXPECT_EQ(j["agent_address"], "10.0.0.1");
  EXPECT_EQ(j["generic_trap"], 2);
  EXPECT_EQ(j["specific_trap"], 0);
  EXPECT_EQ(j["time_stamp"], 100);
  EXPECT_EQ(j["msg_flags"], "noAuthNoPriv");
  ASSERT_EQ(j["bindings"].size(), 1u);
  EXPECT_EQ(j["bindings"][0]["oid"], "1.3.6.1.2.1.2.2.1.1.1");
  EXPECT_EQ(j["bindings"][0]["type"], 2);
  EXPECT_EQ(j["bindings"][0]["value"], "1");
  EXPECT_EQ(j["bindings"][0]["hex"], "31");
}

// Sends an encoded v2c trap through stdin. "-" comes before --json, so option order must not
// matter. Community and value are cp1251 bytes that must come out as UTF-8 text, while "hex" keeps
// the original octets.
TEST(DecodeCommand, Cp1251ValuesBecomeUtf8AndStdinIsRead) {
  SnmpMessage m;
  m.version = kSnmpV2c;
  m.community = "\xEC\xEE\xE9";  // "мой" in cp1251
  m.pdu_type = kPduTrapV2;
  m.AddBinding("1.3.6.1.4.1.1.1", "\xCF\xEE\xF0\xF2 1", kBerOctetString);
  const CommandRun r = Decode({"-", "--json"}, m.EncodeMessage());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["community"], "мой");
  EXPECT_EQ(j["bindings"][0]["value"], "Порт 1");
  EXPECT_EQ(j["bindings"][0]["hex"], "cfeef0f22031");
}

// The cases cover hex with 0x prefixes and commas, an undecodable datagram, a lone digit, non-hex
// text, zero or two datagrams, an unknown option, a missing file, a bad privacy protocol and a
// flag without its value.
TEST(DecodeCommand, TextOutputAndFailures) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* expected;  // in stdout (status 0/1) or stderr (status 2)
  } cases[] = {
      {{"--hex", kV1TrapLinkDown}, 0, "  1.3.6.1.2.1.2.2.1.1.1 [2] = 1\n"},
      {{"--hex", "0x30,0x00"}, 0, "pdu_type: 5\n"},
      {{"--hex", "04 02 00 00"}, 1, "ok: false\n"},
      {{"--hex", "3"}, 2, "not hex text"},
      {{"--hex", "zz"}, 2, "not hex text"},
      {{}, 2, "give one datagram"},
      {{"--hex", "30 00", "--hex", "30 00"}, 2, "give one datagram"},
      {{"--bogus", "--hex", "30 00"}, 2, "unknown option --bogus"},
      {{"/nonexistent/file"}, 2, "cannot open"},
      {{"-x", "RC4", "--hex", "30 00"}, 2, "privacy protocol"},
      {{"-A"}, 2, "needs a value"},
  };
  for (const auto& c : cases) {
    // Labels a failure with the first two arguments, or "(none)" for the empty case.
    SCOPED_TRACE(c.args.empty() ? "(none)"
                                : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const CommandRun r = Decode(c.args);
    EXPECT_EQ(r.status, c.status);
    // Status 2 writes its message to stderr; statuses 0 and 1 write the record to stdout.
    EXPECT_NE((c.status == 2 ? r.err : r.out).find(c.expected), std::string::npos)
        << r.out << r.err;
  }
}

// The file name includes the process id so parallel runs do not collide. The file is removed
// before asserting, so a failed assertion leaves no file behind.
TEST(DecodeCommand, ReadsBinaryFile) {
  const std::string path = testing::TempDir() + "vd_decode_" + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary) << test::Hex(kV1TrapLinkDown);
  const CommandRun r = Decode({path, "--json"});
  std::remove(path.c_str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["agent_address"], "10.0.0.1");
}

// An AuthPriv v3 trap with SHA and AES. Without passwords, decode exits 1 but still reports the
// user from the cleartext security header. With matching -a/-A/-x/-X it decrypts the binding and
// shows engine_id as hex.
TEST(DecodeCommand, PasswordsDecryptV3) {
  SnmpMessage m;
  m.version = kSnmpV3;
  m.flags = V3Flags::AuthPriv;
  m.auth_mode = V3Auth::AuthSHA1;
  m.priv_mode = V3Priv::PrivAES;
  m.password = "auth-secret";
  m.priv_password = "priv-secret";
  m.user_name = "op";
  m.auth_engine_id = std::string("\x80\x00\x00\x01", 4);
  m.pdu_type = kPduTrapV2;
  m.AddBinding("1.3.6.1.4.1.1.1", "hello", kBerOctetString);
  const std::string wire = test::ToHex(m.EncodeMessage());

  const CommandRun plain = Decode({"--json", "--hex", wire});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(nlohmann::json::parse(plain.out)["user"], "op");

  const CommandRun r = Decode({"--json", "-a", "SHA", "-A", "auth-secret", "-x", "AES", "-X",
                               "priv-secret", "--hex", wire});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["msg_flags"], "authPriv");
  EXPECT_EQ(j["engine_id"], "80000001");
  EXPECT_EQ(j["bindings"][0]["value"], "hello");
}

// Every case must exit 2 with its fragment on stderr: no OID, version 4, a bad level, an unknown
// auth protocol, a port above 65535, a zero time-out, and -c with no value.
TEST(SnmpRequestCommand, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"127.0.0.1"}, "give HOST[:PORT] and OID"},
      {{"-v", "4", "127.0.0.1", "1.3"}, "version must be"},
      {{"-l", "secret", "127.0.0.1", "1.3"}, "level must be"},
      {{"-a", "SHA-512", "127.0.0.1", "1.3"}, "authentication protocol"},
      {{"127.0.0.1:70000", "1.3"}, "bad port"},
      {{"-t", "0", "127.0.0.1", "1.3"}, "time-out"},
      {{"-c"}, "needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::ostringstream out, err;
    EXPECT_EQ(RunSnmpRequestCommand(c.args, false, out, err), 2);
    EXPECT_NE(err.str().find(c.expected), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace vd
