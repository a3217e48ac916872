#include <gtest/gtest.h>

#include <nettle/hmac.h>

#include <string>

#include "snmp/ber.h"
#include "snmp/snmp_message.h"
#include "snmp/test_hex.h"

namespace vd {
namespace {

using test::Hex;
using test::ToHex;

// RFC 3414 A.3.1 / A.3.2: "maplesyrup" localised to engine 00..02.
TEST(PasswordToKey, MatchesPublishedVectors) {
  const struct {
    V3Auth mode;
    const char* key;
  } cases[] = {
      {V3Auth::AuthMD5, "52 6F 5E ED 9F CC E2 6F 89 64 C2 93 07 87 D8 2B"},
      {V3Auth::AuthSHA1, "66 95 FE BC 92 88 E3 62 82 23 5F C7 15 1F 12 84 97 B3 8F 3F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    SnmpMessage m;
    m.auth_mode = c.mode;
    m.auth_engine_id = Hex("00 00 00 00 00 00 00 00 00 00 00 02");
    EXPECT_EQ(ToHex(m.PasswordToKey("maplesyrup")), c.key);
  }
}

TEST(PasswordToKey, EmptyPasswordGivesAFixedKeyAtOnce) {
  SnmpMessage m;
  m.auth_engine_id = "engine";
  const std::string key = m.PasswordToKey("");
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key, m.PasswordToKey(""));
  EXPECT_NE(key, m.PasswordToKey("a"));
}

SnmpMessage V3Record(V3Flags flags, V3Auth auth, V3Priv priv) {
  SnmpMessage m;
  m.version = kSnmpV3;
  m.flags = flags;
  m.auth_mode = auth;
  m.priv_mode = priv;
  m.password = "auth-secret";
  m.priv_password = "priv-secret";
  m.user_name = "operator";
  m.auth_engine_id = Hex("80 00 1F 88 80 01 02 03 04");
  m.auth_engine_boots = 7;
  m.auth_engine_time = 1234;
  m.pdu_type = kPduTrapV2;
  m.AddBinding("1.3.6.1.2.1.1.3.0", "500", kBerTimeTicks);
  m.AddBinding("1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.6.3.1.1.5.3", kBerObjectId);
  m.AddBinding("1.3.6.1.2.1.2.2.1.2.1", "port one with a long enough name", kBerOctetString);
  return m;
}

TEST(SnmpV3, AuthenticationCoversTheMessageWithZeroedParameters) {
  for (V3Auth auth : {V3Auth::AuthMD5, V3Auth::AuthSHA1}) {
    SCOPED_TRACE(static_cast<int>(auth));
    SnmpMessage m = V3Record(V3Flags::AuthNoPriv, auth, V3Priv::PrivDES);
    const std::string wire = m.EncodeMessage();
    ASSERT_EQ(m.auth_key.size(), 12u);
    const std::string param = MakeBerObject(m.auth_key, kBerOctetString);
    const size_t at = wire.find(param);
    ASSERT_NE(at, std::string::npos);
    std::string zeroed = wire;
    zeroed.replace(at + 2, 12, std::string(12, '\0'));

    const std::string key = m.PasswordToKey("auth-secret");
    std::string mac(20, '\0');
    if (auth == V3Auth::AuthMD5) {
      hmac_md5_ctx ctx;
      hmac_md5_set_key(&ctx, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
      hmac_md5_update(&ctx, zeroed.size(), reinterpret_cast<const uint8_t*>(zeroed.data()));
      hmac_md5_digest(&ctx, 12, reinterpret_cast<uint8_t*>(mac.data()));
    } else {
      hmac_sha1_ctx ctx;
      hmac_sha1_set_key(&ctx, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
      hmac_sha1_update(&ctx, zeroed.size(), reinterpret_cast<const uint8_t*>(zeroed.data()));
      hmac_sha1_digest(&ctx, 12, reinterpret_cast<uint8_t*>(mac.data()));
    }
    EXPECT_EQ(ToHex(m.auth_key), ToHex(mac.substr(0, 12)));

    SnmpMessage d;
    ASSERT_TRUE(d.DecodeMessage(wire));
    EXPECT_EQ(d.flags, V3Flags::AuthNoPriv);
    EXPECT_EQ(d.auth_key, m.auth_key);
    EXPECT_EQ(d.user_name, "operator");
    EXPECT_EQ(d.binding_count(), 3);
  }
}

TEST(SnmpV3, EncryptedMessagesDecryptWithTheSamePasswords) {
  const struct {
    V3Auth auth;
    V3Priv priv;
  } cases[] = {{V3Auth::AuthMD5, V3Priv::PrivDES},  {V3Auth::AuthSHA1, V3Priv::PrivDES},
               {V3Auth::AuthMD5, V3Priv::Priv3DES}, {V3Auth::AuthSHA1, V3Priv::Priv3DES},
               {V3Auth::AuthMD5, V3Priv::PrivAES},  {V3Auth::AuthSHA1, V3Priv::PrivAES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.auth) * 10 + static_cast<int>(c.priv));
    SnmpMessage m = V3Record(V3Flags::AuthPriv, c.auth, c.priv);
    m.flag_reportable = true;
    const std::string wire = m.EncodeMessage();
    EXPECT_EQ(m.priv_salt.size(), 8u);
    EXPECT_EQ(wire.find("port one"), std::string::npos);  // the PDU travels encrypted

    SnmpMessage d;
    d.auth_mode = c.auth;
    d.priv_mode = c.priv;
    d.priv_password = "priv-secret";
    ASSERT_TRUE(d.DecodeMessage(wire));
    EXPECT_EQ(d.version, 3);
    EXPECT_EQ(d.flags, V3Flags::AuthPriv);
    EXPECT_TRUE(d.flag_reportable);
    EXPECT_EQ(d.auth_engine_boots, 7);
    EXPECT_EQ(d.pdu_type, kPduTrapV2);
    EXPECT_EQ(d.context_engine_id, m.auth_engine_id);
    ASSERT_EQ(d.binding_count(), 3);
    EXPECT_EQ(d.BindingValue("1.3.6.1.2.1.2.2.1.2.1"), "port one with a long enough name");

    SnmpMessage wrong;
    wrong.auth_mode = c.auth;
    wrong.priv_mode = c.priv;
    wrong.priv_password = "other-secret";
    wrong.DecodeMessage(wire);  // noise, but never a crash
    EXPECT_NE(wrong.BindingValue("1.3.6.1.2.1.2.2.1.2.1"), "port one with a long enough name");
  }
}

TEST(SnmpV3, SaltCounterAdvancesPerEncryptedMessage) {
  SnmpMessage m = V3Record(V3Flags::AuthPriv, V3Auth::AuthMD5, V3Priv::PrivDES);
  m.priv_salt_counter = 41;
  m.EncodeMessage();
  EXPECT_EQ(ToHex(m.priv_salt), "00 00 00 07 00 00 00 29");
  EXPECT_EQ(m.priv_salt_counter, 42);
  m.priv_mode = V3Priv::PrivAES;
  m.EncodeMessage();
  EXPECT_EQ(ToHex(m.priv_salt), "00 00 00 00 00 00 00 2A");
}

// An AuthPriv message from its parts: the encrypted part is `last`.
std::string AuthPrivWire(const std::string& last) {
  const auto integer = [](int64_t v) { return MakeBerObject(EncodeBerInteger(v), kBerInteger); };
  const auto octets = [](const std::string& s) { return MakeBerObject(s, kBerOctetString); };
  const std::string head =
      integer(3) + MakeBerObject(integer(1) + integer(1472) + octets("\x03") + integer(3), 0x30);
  const std::string usm = octets(MakeBerObject(octets("engine") + integer(1) + integer(2) +
                                                   octets("user") + octets(std::string(12, '\0')) +
                                                   octets(std::string(8, '\0')),
                                               0x30));
  return MakeBerObject(head + usm + last, 0x30);
}

// Encrypted parts that are not a whole number of cipher blocks (Nettle's CBC
// would abort the process), not an OCTET STRING, or that arrive while no
// privacy password is set: not decodable, and the caller goes on.
TEST(SnmpV3, UndecryptableMessagesAreRejected) {
  const struct {
    const char* name;
    V3Priv priv;
    const char* priv_password;
    std::string last;
    bool ok;
  } cases[] = {
      {"des partial block", V3Priv::PrivDES, "pw", MakeBerObject(std::string(13, 'x'), 4), false},
      {"3des partial block", V3Priv::Priv3DES, "pw", MakeBerObject(std::string(7, 'x'), 4), false},
      {"not an octet string", V3Priv::PrivDES, "pw", MakeBerObject(std::string(16, 'x'), 0x30),
       false},
      {"no privacy password", V3Priv::PrivDES, "", MakeBerObject(std::string(16, 'x'), 4), false},
      {"no privacy password, aes", V3Priv::PrivAES, "", MakeBerObject(std::string(5, 'x'), 4),
       false},
      {"des whole blocks", V3Priv::PrivDES, "pw", MakeBerObject(std::string(16, 'x'), 4), true},
      {"3des whole blocks", V3Priv::Priv3DES, "pw", MakeBerObject(std::string(8, 'x'), 4), true},
      {"aes any length", V3Priv::PrivAES, "pw", MakeBerObject(std::string(13, 'x'), 4), true},
      {"des empty", V3Priv::PrivDES, "pw", MakeBerObject("", 4), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnmpMessage d;
    d.priv_mode = c.priv;
    d.priv_password = c.priv_password;
    EXPECT_EQ(d.DecodeMessage(AuthPrivWire(c.last)), c.ok);
    EXPECT_EQ(d.user_name, "user");  // fields decoded before a failure stay set
    EXPECT_EQ(d.auth_engine_time, 2);
  }
}

TEST(SnmpV3, EngineTimeAdvancesWithTheLocalTick) {
  const struct {
    uint32_t stamp_age_ms;  // 0: the time was never synchronised
    int32_t expected;
  } cases[] = {{0, 1000}, {5500, 1005}, {999, 1000}, {3600500, 4600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp_age_ms);
    SnmpMessage m = V3Record(V3Flags::NoAuthNoPriv, V3Auth::AuthMD5, V3Priv::PrivDES);
    m.auth_engine_time = 1000;
    // Unsigned subtraction: a stamp from before a wrap of the tick works too.
    m.auth_engine_time_stamp = c.stamp_age_ms == 0 ? 0 : MillisecondTick() - c.stamp_age_ms;
    SnmpMessage d;
    ASSERT_TRUE(d.DecodeMessage(m.EncodeMessage()));
    EXPECT_EQ(d.auth_engine_time, c.expected);
    EXPECT_NE(d.auth_engine_time_stamp, 0u);
  }
}

TEST(SnmpV3, FlagsOctetTwoDecodesAsNoAuthNoPriv) {
  SnmpMessage m = V3Record(V3Flags::NoAuthNoPriv, V3Auth::AuthMD5, V3Priv::PrivDES);
  std::string wire = m.EncodeMessage();
  const size_t at = wire.find(Hex("04 01 00 02 01 03"));  // flags octet, security model 3
  ASSERT_NE(at, std::string::npos);
  wire[at + 2] = '\x02';
  SnmpMessage d;
  ASSERT_TRUE(d.DecodeMessage(wire));
  EXPECT_EQ(d.flags, V3Flags::NoAuthNoPriv);
  EXPECT_EQ(d.binding_count(), 3);
}

}  // namespace
}  // namespace vd
