#include "snmp/usm_message.h"

#include <gtest/gtest.h>

#include <string>

#include "snmp/ber.h"
#include "snmp/snmp_message.h"
#include "snmp/test_hex.h"
#include "snmp/usm_crypto.h"

namespace vd {
namespace {

using test::Hex;
using test::ToHex;

// RFC 3414 A.3.1 and A.3.2: "maplesyrup", engine 00..02.
TEST(UsmKeys, MatchRfc3414Vectors) {
  const struct {
    UsmAuth auth;
    const char* master;
    const char* localized;
  } cases[] = {
      {UsmAuth::kMD5, "9F AF 32 83 88 4E 92 83 4E BC 98 47 D8 ED D9 63",
       "52 6F 5E ED 9F CC E2 6F 89 64 C2 93 07 87 D8 2B"},
      {UsmAuth::kSHA1, "9F B5 CC 03 81 49 7B 37 93 52 89 39 FF 78 8D 5D 79 14 52 11",
       "66 95 FE BC 92 88 E3 62 82 23 5F C7 15 1F 12 84 97 B3 8F 3F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.auth));
    const std::string master = UsmMasterKey(c.auth, "maplesyrup");
    EXPECT_EQ(ToHex(master), c.master);
    EXPECT_EQ(ToHex(UsmLocalizeKey(c.auth, master, Hex("00 00 00 00 00 00 00 00 00 00 00 02"))),
              c.localized);
  }
}

TEST(UsmKeys, LengthsFollowTheProtocols) {
  const struct {
    UsmAuth auth;
    size_t key;
    size_t digest;
  } cases[] = {{UsmAuth::kMD5, 16, 12},    {UsmAuth::kSHA1, 20, 12},   {UsmAuth::kSHA224, 28, 16},
               {UsmAuth::kSHA256, 32, 24}, {UsmAuth::kSHA384, 48, 32}, {UsmAuth::kSHA512, 64, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.auth));
    EXPECT_EQ(UsmKeyLength(c.auth), c.key);
    EXPECT_EQ(UsmDigestLength(c.auth), c.digest);
    EXPECT_EQ(UsmLocalizeKey(c.auth, UsmMasterKey(c.auth, "passphrase"), "engine-1").size(), c.key);
    EXPECT_EQ(UsmMacKey(c.auth, "k").Digest("message").size(), c.digest);
  }
}

// A localised key shorter than the cipher's key grows by the hash of what
// is there; a longer one is cut.
TEST(UsmKeys, PrivacyKeysAreExtendedByHashing) {
  const std::string md5 = UsmLocalizeKey(UsmAuth::kMD5, UsmMasterKey(UsmAuth::kMD5, "pp-pp-pp"), "e");
  const std::string extended = md5 + UsmHash(UsmAuth::kMD5, md5);
  EXPECT_EQ(UsmPrivKey(UsmAuth::kMD5, UsmPriv::kAES192, md5), extended.substr(0, 24));
  EXPECT_EQ(UsmPrivKey(UsmAuth::kMD5, UsmPriv::kAES256, md5), extended);
  EXPECT_EQ(UsmPrivKey(UsmAuth::kMD5, UsmPriv::kAES128, md5), md5);
  const std::string sha512(64, 'k');
  EXPECT_EQ(UsmPrivKey(UsmAuth::kSHA512, UsmPriv::kAES256, sha512), sha512.substr(0, 32));
}

// Datagrams of net-snmp 5.9's snmptrap (-d), engine 80 00 00 00 01 02 03 04,
// boots 5, time 1234, user "trapuser", passphrases "auth-pass-1" and
// "priv-pass-1"; the trap: sysUpTime 4242, linkDown, ifIndex.3 = 3,
// ifDescr.3 = "port three".
struct NetSnmpTrap {
  const char* name;
  UsmAuth auth;
  UsmPriv priv;
  const char* hex;
};
const NetSnmpTrap kNetSnmpTraps[] = {
    {"MD5 DES", UsmAuth::kMD5, UsmPriv::kDES,
     "3081D00201033011020436699FE0020300FFE30401030201030435303304088000000001020304020105020204D2"
     "04087472617075736572040C724BABAEE89EB0E3C766B36604080000000194174725048180B22E06BF7EADA665D0"
     "3E91F471827721776B9FEBEA20B4F4B9464CDD872FF13861C271C6C5DB06A6A597931AB32D60447FA44CBDA79E61"
     "0888B38C27DC32E15BD9D5924432765D9C4F39754DF7C3D8916AC1C96763AAC8B8576AFF3D2D48AC3F4822F09187"
     "2A6E769729BF2AA5EFBFECAD68D5105329C7C393CCD230D88E256B"},
    {"SHA AES", UsmAuth::kSHA1, UsmPriv::kAES128,
     "3081CA020103301102042047E4B8020300FFE30401030201030435303304088000000001020304020105020204D2"
     "04087472617075736572040C67396898646254ADF121A6500408EF67C5047E34A863047BEC1166AD07F05614F4B1"
     "74A9DB71F43EB96AFC50EF518EFFCC2A63DA666E577A1D0A8361B1096200EDB137C041D6888FF4CA80A5D3867916"
     "6BF8988AF61FDE875667C3C7911B1F095AEF22882364F644E50C4773557267C64EEA33A1479748B93F584ADF8AC7"
     "D4817F601FD115C7426C07CB493CF6115E052A00B1"},
    {"MD5 AES-192", UsmAuth::kMD5, UsmPriv::kAES192,
     "3081CA020103301102045987A4F6020300FFE30401030201030435303304088000000001020304020105020204D2"
     "04087472617075736572040C2CE79A0B97F476F9C38767F204089E08EF83B188EA4C047B574B6532B38C5F8B73BE"
     "5CA68B3470BB030BE71B11371C3989AF9B338DE5A14CD716AB1E9F635A848B1362627C553F5322A74964A6F9F995"
     "AE00B0DD595C769398C8B8251A09071DB3103F36D93DCD24218E7902BE41D86BCC72537DB1065D40C270C0DFF19E"
     "57F23D5987F10277F8A0641D3AD2BAC44C0BBA5067"},
    {"SHA AES-256", UsmAuth::kSHA1, UsmPriv::kAES256,
     "3081CA020103301102043676883E020300FFE30401030201030435303304088000000001020304020105020204D2"
     "04087472617075736572040CCED06C9EFB39E94CFF6944630408DF4DD7B6D7C06063047B53E227E4B089D7366A5D"
     "5406133001BC937AB24B37BDC3549E5BBD45392BE3C29ADE3A76189606474E5BBA2680E2CF048B7BCDD0F3CD7799"
     "A0BF33D51F766BF306106E7C7AE2E9C9C289F8EAD428C7EDE2188F4F10FC702D5168AEDA8A0196C5A2EBBF192F0B"
     "62441B1529970CC0E10487137E43AA16F70881FFBD"},
    {"SHA-224 AES-256", UsmAuth::kSHA224, UsmPriv::kAES256,
     "3081CE0201033011020478F196E2020300FFE30401030201030439303704088000000001020304020105020204D2"
     "0408747261707573657204101A4D45A1A3D348E29C2C4FECB31757B60408029AC5C043D217A8047B1D1222EDFE47"
     "157B524D647F8F6750BD802AC1F25D4526988B3879F09B71236F0DD74943EFE88A20D0ABB040EAD374C6F443E440"
     "C0CEB8BD623FDB33DDEBCF28D273E54C8D93C45A884ADCBF576D380BC2993E38B188220A7446DD5AA19B6D083197"
     "1C06DD8E2D911EB3C8A815DF7D3AADA6F643720B8E752AE534"},
    {"SHA-256 AES-256", UsmAuth::kSHA256, UsmPriv::kAES256,
     "3081D60201033011020470C2B7C9020300FFE30401030201030441303F04088000000001020304020105020204D2"
     "04087472617075736572041879627C4FD6685FB4154B1345D40373D5CF67BC15B572F4E0040896806AC9DFB3054C"
     "047BCD08BD630437CE794B359B4D4FB19ADA60244F6163E1E50259EE56DF1BD8F59005181C2BC0EF213D1B8C170D"
     "13AF24A178FB83BA584B1A385AC55D5BD37413ED8015B9DC0939CEC14C68C66CEAAC2C701835F518BE795EF7FA18"
     "FF551C531441AE595771C2F7598578AF2CD4E53E294F43A28E00B4BBB4238A0B91"},
    {"SHA-384", UsmAuth::kSHA384, UsmPriv::kNone,
     "3081D402010330110204375414CD020300FFE30401010201030441303F04088000000001020304020105020204D2"
     "0408747261707573657204209474D3F82AF070A4FA86DED6C5F38004481AA936E93A6EF2C8B1F89FE84C72560400"
     "3079041180001F8880FD3D27750E751E6B000000000400A762020407CCA9EC0201000201003054300E06082B0601"
     "0201010300430210923017060A2B06010603010104010006092B0601060301010503300F060A2B06010201020201"
     "01030201033018060A2B060102010202010203040A706F7274207468726565"},
    {"SHA-512 AES-192", UsmAuth::kSHA512, UsmPriv::kAES192,
     "3081EE0201033011020444F7AF47020300FFE30401030201030459305704088000000001020304020105020204D2"
     "0408747261707573657204307FC5953799B39DE19A6ABA8F0FBFCB468638C5C56C19591B1D35A8FA27260C719ADD"
     "364332B7C392E7B6A12FD4E5EB910408969C765D4D36DFFE047B9B8ED3E11A8466F19EAFA80080149E1C1600CEDF"
     "16E425E50AE207E9A90132FBD62D2371242E27E5E0A2CBB9210E4BBC6FD9A6765A73EE5DE6C03585F8376CC5BCA2"
     "8DC8F89217503CD23E98307BBA6B63C6B1BE0A6C8D000F6BF2D9DD2B89760CE45D90F7C215E16C5405BA24897F25"
     "5DFB7FB11C2424E75C1C66"},
};

const std::string kEngine = Hex("80 00 00 00 01 02 03 04");

std::string KeyOf(UsmAuth auth, const std::string& passphrase) {
  return UsmLocalizeKey(auth, UsmMasterKey(auth, passphrase), kEngine);
}

// The scoped PDU of a net-snmp datagram with our keys; empty when the
// digest or the decryption fails.
std::string Open(const NetSnmpTrap& c, const std::string& wire, const std::string& auth_pass,
                 const std::string& priv_pass) {
  const auto h = ParseUsmHeader(wire);
  if (!h) return "unparsed";
  const UsmMacKey mac(c.auth, KeyOf(c.auth, auth_pass));
  if (!mac.Verify(wire, h->auth_params_at, h->auth_params)) return {};
  if (!h->encrypted()) return std::string(h->data);
  std::string plain;
  if (!UsmCipher(c.priv, UsmPrivKey(c.auth, c.priv, KeyOf(c.auth, priv_pass)), h->priv_params,
                 h->engine_boots, h->engine_time, h->data, &plain, false))
    return {};
  const auto scoped = ScopedPduOf(plain);
  return scoped ? std::string(*scoped) : std::string();
}

TEST(UsmNetSnmp, TrapsVerifyAndDecryptWithOurKeys) {
  for (const auto& c : kNetSnmpTraps) {
    SCOPED_TRACE(c.name);
    const std::string wire = Hex(c.hex);
    const auto h = ParseUsmHeader(wire);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->engine_id, kEngine);
    EXPECT_EQ(h->engine_boots, 5);
    EXPECT_EQ(h->engine_time, 1234);
    EXPECT_EQ(h->user_name, "trapuser");
    EXPECT_EQ(h->security_model, 3);
    EXPECT_EQ(h->auth_params.size(), UsmDigestLength(c.auth));
    EXPECT_EQ(h->encrypted(), c.priv != UsmPriv::kNone);
    EXPECT_FALSE(h->reportable());

    const std::string scoped = Open(c, wire, "auth-pass-1", "priv-pass-1");
    ASSERT_FALSE(scoped.empty());
    SnmpMessage m;
    m.DecodeScopedPdu(scoped);
    EXPECT_EQ(m.pdu_type, kPduTrapV2);
    ASSERT_EQ(m.binding_count(), 4);
    EXPECT_EQ(m.BindingValue("1.3.6.1.2.1.1.3.0"), "4242");
    EXPECT_EQ(m.BindingValue("1.3.6.1.6.3.1.1.4.1.0"), "1.3.6.1.6.3.1.1.5.3");
    EXPECT_EQ(m.BindingValue("1.3.6.1.2.1.2.2.1.2.3"), "port three");

    // Another authentication passphrase, one octet changed anywhere signed:
    // the digest fails. Another privacy passphrase: no scoped PDU.
    EXPECT_EQ(Open(c, wire, "auth-pass-2", "priv-pass-1"), "");
    for (size_t at : {size_t{7}, wire.size() / 2, wire.size() - 1}) {
      std::string changed = wire;
      changed[at] = static_cast<char>(changed[at] ^ 0x01);
      EXPECT_NE(Open(c, changed, "auth-pass-1", "priv-pass-1"), scoped) << at;
    }
    if (c.priv != UsmPriv::kNone) {
      EXPECT_EQ(Open(c, wire, "auth-pass-1", "priv-pass-2"), "");
    }
  }
}

TEST(UsmMessage, DigestsOfAnyOtherLengthNeverVerify) {
  const UsmMacKey mac(UsmAuth::kSHA256, "key");
  const std::string message = "0123456789" + std::string(24, '\0') + "tail";
  const std::string digest = mac.Digest(message);
  ASSERT_EQ(digest.size(), 24u);
  EXPECT_TRUE(mac.Verify(message, 10, digest));
  EXPECT_FALSE(mac.Verify(message, 10, digest.substr(0, 12)));
  EXPECT_FALSE(mac.Verify(message, 10, digest + "x"));
  EXPECT_FALSE(mac.Verify(message, 20, digest));  // past the end
  EXPECT_FALSE(UsmMacKey().Verify(message, 10, digest));
}

// What we send (answers to informs, reports) is read back by the same
// checks as what we receive, for every protocol pair.
TEST(UsmMessage, EncodedMessagesVerifyAndDecrypt) {
  SnmpMessage record;
  record.pdu_type = kPduResponse;
  record.id = 77;
  record.context_engine_id = kEngine;
  record.AddBinding("1.3.6.1.2.1.1.3.0", "100", kBerTimeTicks);
  record.AddBinding("1.3.6.1.2.1.2.2.1.2.3", "a text of several blocks length", kBerOctetString);
  const std::string scoped = record.EncodeScopedPdu();
  for (UsmAuth auth : {UsmAuth::kMD5, UsmAuth::kSHA1, UsmAuth::kSHA224, UsmAuth::kSHA256,
                       UsmAuth::kSHA384, UsmAuth::kSHA512}) {
    for (UsmPriv priv : {UsmPriv::kNone, UsmPriv::kDES, UsmPriv::kAES128, UsmPriv::kAES192,
                         UsmPriv::kAES256}) {
      SCOPED_TRACE(static_cast<int>(auth) * 10 + static_cast<int>(priv));
      const UsmMacKey mac(auth, KeyOf(auth, "auth-secret"));
      UsmOutgoing out;
      out.msg_id = 4321;
      out.flags = kMsgFlagAuth | (priv != UsmPriv::kNone ? kMsgFlagPriv : 0);
      out.engine_id = kEngine;
      out.engine_boots = 3;
      out.engine_time = 99;
      out.user_name = "operator";
      out.mac = &mac;
      out.priv = priv;
      out.priv_key = UsmPrivKey(auth, priv, KeyOf(auth, "priv-secret"));
      out.salt = Hex("00 00 00 03 12 34 56 78");
      const std::string wire = EncodeUsmMessage(out, scoped);
      const auto h = ParseUsmHeader(wire);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->msg_id, 4321);
      EXPECT_EQ(h->user_name, "operator");
      EXPECT_EQ(h->engine_time, 99);
      ASSERT_TRUE(mac.Verify(wire, h->auth_params_at, h->auth_params));
      if (priv == UsmPriv::kNone) {
        EXPECT_EQ(h->data, scoped);
        continue;
      }
      EXPECT_EQ(wire.find("several"), std::string::npos);
      std::string plain;
      ASSERT_TRUE(UsmCipher(priv, out.priv_key, h->priv_params, 3, 99, h->data, &plain, false));
      EXPECT_EQ(ScopedPduOf(plain), scoped);
    }
  }
}

// Every cut of a valid message, a byte after it, lengths in five octets or
// the indefinite form, and items out of order are refused without reading
// outside the datagram.
TEST(UsmMessage, HeaderIsReadStrictly) {
  const std::string wire = Hex(kNetSnmpTraps[0].hex);
  for (size_t n = 0; n < wire.size(); ++n) EXPECT_FALSE(ParseUsmHeader(wire.substr(0, n))) << n;
  EXPECT_FALSE(ParseUsmHeader(wire + '\0'));

  const std::string v2c = Hex("30 0C 02 01 01 04 01 70 A7 04 02 01 01 30 00");
  EXPECT_FALSE(ParseUsmHeader(v2c));
  std::string indefinite = wire;
  indefinite[1] = '\x80';
  EXPECT_FALSE(ParseUsmHeader(indefinite));
  EXPECT_FALSE(ParseUsmHeader(Hex("30 85 00 00 00 00 03 02 01 03")));
  std::string two_flag_octets = wire;
  ASSERT_EQ(two_flag_octets.substr(19, 3), Hex("04 01 03"));
  two_flag_octets[20] = '\x02';
  EXPECT_FALSE(ParseUsmHeader(two_flag_octets));
  std::string negative_time = wire;  // time 04 D2 -> 84 D2
  ASSERT_EQ(negative_time.substr(42, 4), Hex("02 02 04 D2"));
  negative_time[44] = '\x84';
  EXPECT_FALSE(ParseUsmHeader(negative_time));
}

TEST(UsmMessage, ResponseAnswersWithTheRequestIdAndBindings) {
  const std::string bindings = Hex("30 0B 30 09 06 04 2B 06 01 02 02 01 07");
  const std::string inform = MakeBerObject(
      Hex("02 02 12 34 02 01 05 02 01 01") + bindings, kPduInformRequest);
  const auto response = ResponsePduFor(inform);
  ASSERT_TRUE(response);
  EXPECT_EQ(ToHex(*response), ToHex(MakeBerObject(Hex("02 02 12 34 02 01 00 02 01 00") + bindings,
                                                  kPduResponse)));
  EXPECT_FALSE(ResponsePduFor(MakeBerObject(Hex("02 02 12 34 02 01 00"), kPduInformRequest)));
  EXPECT_FALSE(ResponsePduFor(inform.substr(0, inform.size() - 1)));

  const std::string v2c = MakeBerObject(Hex("02 01 01 04 06") + "public" + inform, kBerSequence);
  EXPECT_EQ(PduOfCommunityMessage(v2c), inform);
  const std::string scoped = MakeBerObject(Hex("04 02 AA BB 04 00") + inform, kBerSequence);
  EXPECT_EQ(PduOfScoped(scoped), inform);
  std::string engine, context;
  ASSERT_TRUE(ScopedContext(scoped, &engine, &context));
  EXPECT_EQ(engine, Hex("AA BB"));
  EXPECT_EQ(context, "");
}

}  // namespace
}  // namespace vd
