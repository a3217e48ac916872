// Datagrams produced by net-snmp's snmptrap, caught on loopback and decoded.
#include <gtest/gtest.h>
#include <nettle/hmac.h>

#include <string>
#include <vector>

#include "snmp/ber.h"
#include "snmp/snmp_message.h"
#include "snmp_peer_env.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

// The same engine ID is given to snmptrap as hex text and kept here as raw octets, to compare with
// what is decoded.
constexpr char kEngineHex[] = "8000000001020304";
const std::string kEngine("\x80\x00\x00\x00\x01\x02\x03\x04", 8);

// Each test gets its own temporary directory and a fresh catcher socket on its own ephemeral port.
class SnmpTrapPeerTest : public testing::Test {
 protected:
  void SetUp() override { test::IsolateNetSnmp(dir_.path() / "netsnmp"); }

  // Runs snmptrap with `options` towards the catcher, the trap described by
  // `trap`, and returns the datagram.
  std::string Send(const std::vector<std::string>& options, const std::vector<std::string>& trap) {
    std::vector<std::string> argv = {test::kSnmptrap, "-On"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("udp:127.0.0.1:" + std::to_string(catcher_.port()));
    argv.insert(argv.end(), trap.begin(), trap.end());
    test::ChildProcess tool(argv, dir_.path(), "snmptrap");
    // The catcher is bound when the fixture is built, so the datagram is queued even if snmptrap
    // sends it before Catch runs; if nothing arrives within 5 s the result is empty and decoding
    // fails.
    const std::string datagram = catcher_.Catch();
    EXPECT_EQ(tool.WaitExit(5s), 0) << tool.Stderr();
    return datagram;
  }

  test::TempDir dir_{"vd_snmp_trap"};
  test::UdpCatcher catcher_;
};

// -e and -E set the security and context engine IDs, and -Z sets boots to 5 and time to 1234;
// V3Traps checks all of them after decoding.
std::vector<std::string> V3(std::vector<std::string> security) {
  std::vector<std::string> args = {"-v", "3", "-e", kEngineHex, "-E", kEngineHex, "-Z", "5,1234", "-u", "trapuser"};
  args.insert(args.end(), security.begin(), security.end());
  return args;
}

// The first two entries are the uptime and the trap OID, which become bindings 0 and 1; the rest
// are OID, type letter and value triples.
const std::vector<std::string> kV2Payload = {
    "4242",                       // sysUpTime
    "1.3.6.1.6.3.1.1.5.3",        // linkDown
    "1.3.6.1.2.1.2.2.1.1.3", "i", "3",
    "1.3.6.1.2.1.2.2.1.2.3", "x", "C2 E2 EE E4 20 33",  // cp1251 text, raw octets
    "1.3.6.1.2.1.2.2.1.8.3", "i", "-2",
    "1.3.6.1.4.1.99.1", "a", "10.1.2.3",
    "1.3.6.1.4.1.99.2", "c", "4000000000",
};

// Bindings 0 and 1 are checked by position; the others are found by OID, and only their value
// types are checked by index.
void ExpectV2Payload(const SnmpMessage& m) {
  EXPECT_EQ(m.pdu_type, kPduTrapV2);
  ASSERT_EQ(m.binding_count(), 7);
  EXPECT_EQ(m.BindingAt(0)->oid, "1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(m.BindingAt(0)->value, "4242");
  EXPECT_EQ(m.BindingAt(0)->value_type, kBerTimeTicks);
  EXPECT_EQ(m.BindingAt(1)->oid, "1.3.6.1.6.3.1.1.4.1.0");
  EXPECT_EQ(m.BindingAt(1)->value, "1.3.6.1.6.3.1.1.5.3");
  EXPECT_EQ(m.BindingAt(1)->value_type, kBerObjectId);
  EXPECT_EQ(m.BindingValue("1.3.6.1.2.1.2.2.1.1.3"), "3");
  // The x octets must arrive byte for byte, with no change of character set.
  EXPECT_EQ(m.BindingValue("1.3.6.1.2.1.2.2.1.2.3"), "\xC2\xE2\xEE\xE4\x20\x33");
  EXPECT_EQ(m.BindingValue("1.3.6.1.2.1.2.2.1.8.3"), "-2");
  EXPECT_EQ(m.BindingValue("1.3.6.1.4.1.99.1"), "10.1.2.3");
  EXPECT_EQ(m.BindingAt(5)->value_type, kBerIpAddress);
  // 4000000000 is above 2147483647, so this only matches if the Counter32 is decoded as unsigned.
  EXPECT_EQ(m.BindingValue("1.3.6.1.4.1.99.2"), "4000000000");
  EXPECT_EQ(m.BindingAt(6)->value_type, kBerCounter32);
}

// After the target come the enterprise, agent address, generic trap 2, specific 0, uptime 100,
// then one binding.
TEST_F(SnmpTrapPeerTest, V1Trap) {
  const std::string wire =
      Send({"-v", "1", "-c", "public"}, {"1.3.6.1.4.1.9", "127.0.0.1", "2", "0", "100",
            "1.3.6.1.2.1.2.2.1.1.1", "i", "1"});
  SnmpMessage m;
  ASSERT_TRUE(m.DecodeMessage(wire));
  EXPECT_EQ(m.version, 0);
  EXPECT_EQ(m.community, "public");
  EXPECT_EQ(m.pdu_type, kPduTrapV1);
  EXPECT_EQ(m.trap_enterprise, "1.3.6.1.4.1.9");
  EXPECT_EQ(m.trap_agent_address, "127.0.0.1");
  EXPECT_EQ(m.trap_generic, 2);
  EXPECT_EQ(m.trap_specific, 0);
  EXPECT_EQ(m.trap_time_stamp, 100);
  ASSERT_EQ(m.binding_count(), 1);
  EXPECT_EQ(m.BindingAt(0)->oid, "1.3.6.1.2.1.2.2.1.1.1");
  EXPECT_EQ(m.BindingAt(0)->value, "1");
  EXPECT_EQ(m.BindingAt(0)->value_type, kBerInteger);

  // Our encoder writes the same octets for the same record.
  SnmpMessage out;
  out.pdu_type = kPduTrapV1;
  out.trap_enterprise = m.trap_enterprise;
  out.trap_agent_address = m.trap_agent_address;
  out.trap_generic = 2;
  out.trap_time_stamp = 100;
  out.AddBinding("1.3.6.1.2.1.2.2.1.1.1", "1", kBerInteger);
  EXPECT_EQ(out.EncodeMessage(), wire);
}

TEST_F(SnmpTrapPeerTest, V2cTrap) {
  SnmpMessage m;
  ASSERT_TRUE(m.DecodeMessage(Send({"-v", "2c", "-c", "tarvix"}, kV2Payload)));
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.community, "tarvix");
  ExpectV2Payload(m);
}

// HMAC-96 of the datagram with its authentication parameters zeroed, keyed
// with our localisation of `password`.
std::string ExpectedMac(const SnmpMessage& m, const std::string& wire, const std::string& password) {
  // The MAC is found as a BER octet string; at + 2 skips its tag and one-byte length (12 is below
  // 128, so the short length form is used), and the 12 MAC bytes are zeroed before hashing.
  std::string zeroed = wire;
  const size_t at = zeroed.find(MakeBerObject(m.auth_key, kBerOctetString));
  if (at == std::string::npos) return "not found";
  zeroed.replace(at + 2, 12, std::string(12, '\0'));
  const std::string key = m.PasswordToKey(password);
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  const auto* d = reinterpret_cast<const uint8_t*>(zeroed.data());
  std::string mac(12, '\0');
  auto* out = reinterpret_cast<uint8_t*>(mac.data());
  // Both digests are cut to 12 octets to match the MAC carried in the message.
  if (m.auth_mode == V3Auth::AuthSHA1) {
    hmac_sha1_ctx ctx;
    hmac_sha1_set_key(&ctx, key.size(), k);
    hmac_sha1_update(&ctx, zeroed.size(), d);
    hmac_sha1_digest(&ctx, 12, out);
  } else {
    hmac_md5_ctx ctx;
    hmac_md5_set_key(&ctx, key.size(), k);
    hmac_md5_update(&ctx, zeroed.size(), d);
    hmac_md5_digest(&ctx, 12, out);
  }
  return mac;
}

TEST_F(SnmpTrapPeerTest, V3Traps) {
  // In the noAuthNoPriv row, the auth and priv values are never used, because nothing is verified
  // or decrypted.
  const struct {
    const char* name;
    std::vector<std::string> security;
    V3Flags flags;
    V3Auth auth;
    V3Priv priv;
  } cases[] = {
      {"noAuthNoPriv", {"-l", "noAuthNoPriv"}, V3Flags::NoAuthNoPriv, V3Auth::AuthMD5,
       V3Priv::PrivDES},
      {"authNoPriv MD5", {"-l", "authNoPriv", "-a", "MD5", "-A", "auth-pass-1"},
       V3Flags::AuthNoPriv, V3Auth::AuthMD5, V3Priv::PrivDES},
      {"authNoPriv SHA", {"-l", "authNoPriv", "-a", "SHA", "-A", "auth-pass-1"},
       V3Flags::AuthNoPriv, V3Auth::AuthSHA1, V3Priv::PrivDES},
      {"authPriv MD5 DES",
       {"-l", "authPriv", "-a", "MD5", "-A", "auth-pass-1", "-x", "DES", "-X", "priv-pass-1"},
       V3Flags::AuthPriv, V3Auth::AuthMD5, V3Priv::PrivDES},
      {"authPriv SHA AES",
       {"-l", "authPriv", "-a", "SHA", "-A", "auth-pass-1", "-x", "AES", "-X", "priv-pass-1"},
       V3Flags::AuthPriv, V3Auth::AuthSHA1, V3Priv::PrivAES},
      {"authPriv MD5 AES",
       {"-l", "authPriv", "-a", "MD5", "-A", "auth-pass-1", "-x", "AES", "-X", "priv-pass-1"},
       V3Flags::AuthPriv, V3Auth::AuthMD5, V3Priv::PrivAES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = Send(V3(c.security), kV2Payload);
    SnmpMessage m;
    // The modes and passwords are set before decoding, because verifying and decrypting need them;
    // every case uses the same two passwords.
    m.auth_mode = c.auth;
    m.priv_mode = c.priv;
    m.password = "auth-pass-1";
    m.priv_password = "priv-pass-1";
    ASSERT_TRUE(m.DecodeMessage(wire));
    EXPECT_EQ(m.version, 3);
    EXPECT_EQ(m.flags, c.flags);
    EXPECT_EQ(m.user_name, "trapuser");
    EXPECT_EQ(m.auth_engine_id, kEngine);
    EXPECT_EQ(m.auth_engine_boots, 5);
    EXPECT_EQ(m.auth_engine_time, 1234);
    EXPECT_EQ(m.context_engine_id, kEngine);
    ExpectV2Payload(m);
    if (c.flags != V3Flags::NoAuthNoPriv) {
      ASSERT_EQ(m.auth_key.size(), 12u);
      EXPECT_EQ(m.auth_key, ExpectedMac(m, wire, "auth-pass-1"));
    }
    // The user name is read from the security header, so it is set even though decryption fails.
    if (c.flags == V3Flags::AuthPriv) {
      // On the trap port no passwords are set: not decodable, no crash.
      SnmpMessage plain;
      plain.priv_mode = c.priv;
      EXPECT_FALSE(plain.DecodeMessage(wire));
      EXPECT_EQ(plain.user_name, "trapuser");
    }
  }
}

}  // namespace
}  // namespace vd
