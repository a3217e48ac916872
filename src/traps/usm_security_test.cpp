#include "traps/usm_security.h"

#include <gtest/gtest.h>

#include <climits>

#include "snmp/ber.h"
#include "snmp/snmp_message.h"
#include "snmp/usm_message.h"
#include "traps/trap_decode.h"

namespace vd {
namespace {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kT0 = 1700000000 * kSecond;
const std::string kEngineA("\x80\x00\x00\x00\x01\xAA\xAA\xAA", 8);
const std::string kEngineB("\x80\x00\x00\x00\x01\xBB\xBB\xBB", 8);

SnmpUser User(const std::string& name, UsmAuth auth, UsmPriv priv,
              std::optional<std::string> engine = std::nullopt) {
  SnmpUserLine line;
  line.name = name;
  line.engine_id = std::move(engine);
  line.auth = auth;
  line.auth_passphrase = name + "-auth-pass";
  line.priv = priv;
  line.priv_passphrase = name + "-priv-pass";
  return MakeSnmpUser(line);
}

// What a device sends: the user's passphrases unless changed.
struct Send {
  std::string user = "alice";
  UsmAuth auth = UsmAuth::kSHA256;
  UsmPriv priv = UsmPriv::kAES128;
  std::string engine = kEngineA;
  int32_t boots = 5;
  int32_t time = 1000;
  std::string auth_pass;  // empty: the user's
  std::string priv_pass;
  uint8_t flags = kMsgFlagAuth | kMsgFlagPriv;
};

std::string Datagram(const Send& s) {
  SnmpMessage record;
  record.pdu_type = kPduTrapV2;
  record.id = 99;
  record.context_engine_id = s.engine;
  record.AddBinding("1.3.6.1.2.1.1.3.0", "300", kBerTimeTicks);
  record.AddBinding("1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.6.3.1.1.5.3", kBerObjectId);
  const auto key = [&](const std::string& pass) {
    return UsmLocalizeKey(s.auth, UsmMasterKey(s.auth, pass), s.engine);
  };
  const UsmMacKey mac(s.auth, key(s.auth_pass.empty() ? s.user + "-auth-pass" : s.auth_pass));
  UsmOutgoing out;
  out.msg_id = 7;
  out.flags = s.flags;
  out.engine_id = s.engine;
  out.engine_boots = s.boots;
  out.engine_time = s.time;
  out.user_name = s.user;
  out.mac = &mac;
  out.priv = s.priv;
  out.priv_key =
      UsmPrivKey(s.auth, s.priv, key(s.priv_pass.empty() ? s.user + "-priv-pass" : s.priv_pass));
  out.salt = std::string("\0\0\0\5\0\0\0\1", 8);
  return EncodeUsmMessage(out, record.EncodeScopedPdu());
}

class UsmSecurityTest : public testing::Test {
 protected:
  UsmSecurityTest() : usm_(Users(), Settings()) {}
  static std::vector<SnmpUser> Users() {
    std::vector<SnmpUser> users;
    users.push_back(User("alice", UsmAuth::kSHA256, UsmPriv::kAES128));
    users.push_back(User("bob", UsmAuth::kMD5, UsmPriv::kNone));
    users.push_back(User("carol", UsmAuth::kSHA1, UsmPriv::kDES, kEngineB));
    return users;
  }
  static UsmSecuritySettings Settings() {
    UsmSecuritySettings s;
    s.key_cache_entries = 2;
    s.localisations_per_second = 1;
    s.localisation_burst = 3;
    s.log_senders = 2;
    return s;
  }
  // The drop reason, or "ok" with the scoped PDU checked.
  std::string Check(const Send& s, int64_t at = kT0) {
    const std::string wire = Datagram(s);
    const auto h = ParseUsmHeader(wire);
    if (!h) return "unparsed";
    V3DropReason reason;
    const auto verified = usm_.Verify(wire, *h, at, &reason);
    if (!verified) return V3DropName(reason);
    SnmpMessage m;
    m.DecodeScopedPdu(verified->scoped);
    return m.BindingValue("1.3.6.1.6.3.1.1.4.1.0") == "1.3.6.1.6.3.1.1.5.3" ? "ok" : "garbled";
  }
  UsmSecurity usm_;
};

TEST_F(UsmSecurityTest, EachRefusalHasItsReason) {
  const auto with = [](auto change) {
    Send s;
    change(s);
    return s;
  };
  const struct {
    const char* name;
    Send send;
    const char* outcome;
  } cases[] = {
      {"authPriv", Send{}, "ok"},
      {"authNoPriv from a privacy user", with([](Send& s) { s.flags = kMsgFlagAuth; }), "ok"},
      {"authNoPriv user", with([](Send& s) {
         s.user = "bob";
         s.auth = UsmAuth::kMD5;
         s.flags = kMsgFlagAuth;
       }),
       "ok"},
      {"user of engine B at B", with([](Send& s) {
         s.user = "carol";
         s.auth = UsmAuth::kSHA1;
         s.priv = UsmPriv::kDES;
         s.engine = kEngineB;
       }),
       "ok"},
      {"unknown user", with([](Send& s) { s.user = "mallory"; }), "v3_unknown_user"},
      {"user of engine B at A", with([](Send& s) {
         s.user = "carol";
         s.auth = UsmAuth::kSHA1;
         s.priv = UsmPriv::kDES;
       }),
       "v3_unknown_engine_id"},
      {"engine ID of 4 octets", with([](Send& s) { s.engine = std::string("\x80\0\0\1", 4); }),
       "v3_unknown_engine_id"},
      {"privacy for a user without", with([](Send& s) {
         s.user = "bob";
         s.auth = UsmAuth::kMD5;
       }),
       "v3_unsupported_level"},
      {"wrong authentication passphrase", with([](Send& s) { s.auth_pass = "guessed-pass"; }),
       "v3_wrong_digest"},
      {"other authentication protocol", with([](Send& s) { s.auth = UsmAuth::kSHA512; }),
       "v3_wrong_digest"},
      {"a 12-octet digest for SHA-256", with([](Send& s) { s.auth = UsmAuth::kMD5; }),
       "v3_wrong_digest"},
      {"wrong privacy passphrase", with([](Send& s) { s.priv_pass = "guessed-pass"; }),
       "v3_decryption_error"},
      {"other privacy protocol", with([](Send& s) { s.priv = UsmPriv::kAES256; }),
       "v3_decryption_error"},
      {"boots at the limit", with([](Send& s) { s.boots = INT32_MAX; }), "v3_not_in_time_window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine table each time, so the time window never decides here.
    usm_ = UsmSecurity(Users(), Settings());
    EXPECT_EQ(Check(c.send), c.outcome);
  }
}

TEST_F(UsmSecurityTest, TimeWindowFollowsTheEngine) {
  const auto at = [](int32_t boots, int32_t time) {
    Send s;
    s.boots = boots;
    s.time = time;
    return s;
  };
  EXPECT_EQ(Check(at(5, 1000), kT0), "ok");
  // The same message again within the window, and after it (a replay).
  EXPECT_EQ(Check(at(5, 1000), kT0 + 100 * kSecond), "ok");
  EXPECT_EQ(Check(at(5, 1000), kT0 + 151 * kSecond), "v3_not_in_time_window");
  // Newer messages move the engine's time on; an older one within 150 s
  // of it still passes (datagrams overtake each other).
  EXPECT_EQ(Check(at(5, 1200), kT0 + 200 * kSecond), "ok");
  EXPECT_EQ(Check(at(5, 1051), kT0 + 201 * kSecond), "ok");
  EXPECT_EQ(Check(at(5, 1049), kT0 + 201 * kSecond), "v3_not_in_time_window");
  EXPECT_EQ(Check(at(4, 5000), kT0 + 201 * kSecond), "v3_not_in_time_window");
  // A reboot: boots up, time from 0; the old boots are gone for good.
  EXPECT_EQ(Check(at(6, 3), kT0 + 300 * kSecond), "ok");
  EXPECT_EQ(Check(at(5, 1300), kT0 + 300 * kSecond), "v3_not_in_time_window");
  // A message whose digest fails moves nothing.
  Send forged = at(9, 0);
  forged.auth_pass = "guessed-pass";
  EXPECT_EQ(Check(forged, kT0 + 300 * kSecond), "v3_wrong_digest");
  EXPECT_EQ(Check(at(6, 4), kT0 + 301 * kSecond), "ok");
  EXPECT_EQ(usm_.known_engines(), 1u);
}

TEST_F(UsmSecurityTest, OwnEngineJudgesInformsByItsOwnClock) {
  usm_.SetOwnEngine(UsmOwnEngine{kEngineB, 12, kT0 - 500 * kSecond});
  const auto at = [](int32_t boots, int32_t time) {
    Send s;
    s.engine = kEngineB;
    s.boots = boots;
    s.time = time;
    return s;
  };
  EXPECT_EQ(Check(at(12, 500)), "ok");
  EXPECT_EQ(Check(at(12, 650)), "ok");
  EXPECT_EQ(Check(at(12, 651)), "v3_not_in_time_window");
  EXPECT_EQ(Check(at(12, 349)), "v3_not_in_time_window");
  EXPECT_EQ(Check(at(11, 500)), "v3_not_in_time_window");
  EXPECT_EQ(usm_.known_engines(), 0u);
}

// Localisations for new engines are rate limited and their keys cached in
// a bounded table; the service's own engine is never refused.
TEST_F(UsmSecurityTest, NewEnginesAreBoundedAndRateLimited) {
  std::string engine = kEngineA;
  const auto from = [&](char last) {
    Send s;
    s.engine = engine;
    s.engine.back() = last;
    return s;
  };
  EXPECT_EQ(Check(from('1')), "ok");
  EXPECT_EQ(Check(from('2')), "ok");
  EXPECT_EQ(Check(from('3')), "ok");
  EXPECT_EQ(Check(from('4')), "v3_unknown_engine_id");  // the burst is spent
  EXPECT_EQ(Check(from('3')), "ok");                     // cached
  EXPECT_EQ(Check(from('4'), kT0 + kSecond), "ok");
  EXPECT_LE(usm_.cached_keys(), 2u);
  usm_.SetOwnEngine(UsmOwnEngine{kEngineA, 5, kT0 - 1000 * kSecond});
  EXPECT_EQ(Check(from('5'), kT0 + kSecond), "v3_unknown_engine_id");
  EXPECT_EQ(Check(Send{}, kT0 + kSecond), "ok");
  // Users of one engine never wait for the bucket.
  Send carol;
  carol.user = "carol";
  carol.auth = UsmAuth::kSHA1;
  carol.priv = UsmPriv::kDES;
  carol.engine = kEngineB;
  EXPECT_EQ(Check(carol, kT0 + kSecond), "ok");
}

TEST_F(UsmSecurityTest, DropLinesOncePerMinutePerSenderAndReason) {
  const auto r = V3DropReason::kWrongDigest;
  EXPECT_TRUE(usm_.DropLogDue(1, r, kT0));
  EXPECT_FALSE(usm_.DropLogDue(1, r, kT0 + 59 * kSecond));
  EXPECT_TRUE(usm_.DropLogDue(1, V3DropReason::kUnknownUser, kT0));
  EXPECT_TRUE(usm_.DropLogDue(1, r, kT0 + 60 * kSecond));
  // Two pairs at most are kept: a third sender pushes the oldest out.
  EXPECT_TRUE(usm_.DropLogDue(2, r, kT0 + 61 * kSecond));
  EXPECT_FALSE(usm_.DropLogDue(2, r, kT0 + 62 * kSecond));
  EXPECT_TRUE(usm_.DropLogDue(3, r, kT0 + 62 * kSecond));
}

// The trap decoder takes authenticated messages only through the security
// model; without users every one is dropped as v3_unknown_user.
TEST_F(UsmSecurityTest, DecoderDropsWhatTheModelRefuses) {
  DecodedTrap trap;
  TrapDecodeDetail detail;
  EXPECT_EQ(DecodeTrapDatagram(Datagram(Send{}), &trap, &usm_, kT0, &detail),
            TrapDecodeStatus::kTrap);
  EXPECT_EQ(trap.pdu_type, 7);
  ASSERT_EQ(trap.oids.size(), 2u);
  EXPECT_EQ(trap.request_id, 99);

  Send mallory;
  mallory.user = "mal\nlory";
  EXPECT_EQ(DecodeTrapDatagram(Datagram(mallory), &trap, &usm_, kT0, &detail),
            TrapDecodeStatus::kV3Dropped);
  EXPECT_EQ(detail.v3_drop, V3DropReason::kUnknownUser);
  EXPECT_EQ(ShownUserName(detail.v3_user), "mal\\x0alory");
  EXPECT_EQ(DecodeTrapDatagram(Datagram(Send{}), &trap, nullptr, kT0, &detail),
            TrapDecodeStatus::kV3Dropped);
  EXPECT_EQ(detail.v3_drop, V3DropReason::kUnknownUser);

  // Cut short, an authenticated message is not decodable, never taken
  // unverified by the lenient decoder.
  const std::string wire = Datagram(Send{});
  EXPECT_EQ(DecodeTrapDatagram(wire.substr(0, wire.size() - 1), &trap, &usm_, kT0, &detail),
            TrapDecodeStatus::kNotDecodable);
}

}  // namespace
}  // namespace vd
