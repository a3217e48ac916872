/*
 * Tests ParseSnmpUsers and LoadSnmpUsers. The parser turns text into users plus refusal messages,
 * each refusal starting with its line number. The loader reads a file and refuses it whole when
 * others can read it. Otherwise it logs each refused line and a count, and returns the users with
 * master keys. The parser tests feed strings straight in. The load tests write the file with given
 * permissions and read back the service log, which SetUp opens in a temporary directory.
 */
#include "traps/snmp_users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "../../tests/support/test_env.h"
#include "base/log.h"

namespace vd {
namespace {

TEST(SnmpUsersFile, ReadsTheCreateUserForms) {
  // The cases cover several forms: blanks and tabs before the keyword, protocol names in either
  // case, and a privacy protocol with no passphrase reusing the authentication one (carol). They
  // also cover quoted text with escaped quotes and backslashes, where a quoted '#' starts no
  // comment (dave), and "-e" with or without 0x. Erin adds a trailing carriage return and bare
  // "AES" read as AES-128; "SHA" alone is read as SHA-1.
  const struct {
    const char* line;
    const char* name;
    const char* engine;  // hex octets, "" for any engine
    UsmAuth auth;
    const char* auth_pass;
    UsmPriv priv;
    const char* priv_pass;
  } cases[] = {
      {"createUser alice MD5 alicepass", "alice", "", UsmAuth::kMD5, "alicepass", UsmPriv::kNone,
       ""},
      {"createUser bob SHA-512 bob-pass DES bob-priv", "bob", "", UsmAuth::kSHA512, "bob-pass",
       UsmPriv::kDES, "bob-priv"},
      {"  createUser\tcarol sha-256 \"a b c d e\" aes-256", "carol", "", UsmAuth::kSHA256,
       "a b c d e", UsmPriv::kAES256, "a b c d e"},
      {"createUser -e 0x8000000001020304 dave SHA \"say \\\"hi\\\" \\\\\" AES-192 \"#not-a-comment\"",
       "dave", "8000000001020304", UsmAuth::kSHA1, "say \"hi\" \\", UsmPriv::kAES192,
       "#not-a-comment"},
      {"createUser -e 800000000102 erin SHA-224 erinpass1 AES erinpass2\r", "erin", "800000000102",
       UsmAuth::kSHA224, "erinpass1", UsmPriv::kAES128, "erinpass2"},
      {"createUser frank SHA-384 12345678", "frank", "", UsmAuth::kSHA384, "12345678",
       UsmPriv::kNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const SnmpUsersText parsed = ParseSnmpUsers(std::string("# users\n\n") + c.line + "\n");
    // The streamed message is only evaluated when the assertion fails, so refusals[0] exists
    // whenever it is read.
    ASSERT_TRUE(parsed.refusals.empty()) << parsed.refusals[0];
    ASSERT_EQ(parsed.users.size(), 1u);
    const SnmpUserLine& u = parsed.users[0];
    EXPECT_EQ(u.line, 3);
    EXPECT_EQ(u.name, c.name);
    std::string engine;
    // The engine ID's octets are written as two lowercase hex digits each, e.g. octets 0x80 0x00
    // give "8000"; an absent ID prints as "" and matches the "any engine" cases.
    for (unsigned char octet : u.engine_id.value_or("")) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", octet);
      engine += hex;
    }
    EXPECT_EQ(engine, c.engine);
    EXPECT_EQ(u.auth, c.auth);
    EXPECT_EQ(u.auth_passphrase, c.auth_pass);
    EXPECT_EQ(u.priv, c.priv);
    EXPECT_EQ(u.priv_passphrase, c.priv_pass);
  }
}

// Each refused line is named by its number and never shows a passphrase,
// even one written where a name or protocol belongs.
TEST(SnmpUsersFile, RefusesOtherFormsWithoutShowingPassphrases) {
  const struct {
    const char* line;
    const char* reason;
  } cases[] = {
      {"usmUser 1 3 0x80001f8880 secretuser", "not a createUser line"},
      {"createUser", "no user name"},
      {"createUser gina", "no known authentication protocol"},
      {"createUser gina SHA1 secret-pass-1", "no known authentication protocol"},
      {"createUser gina MD5", "user \"gina\": no authentication passphrase"},
      {"createUser gina MD5 secret7", "user \"gina\": the authentication passphrase is under 8"},
      {"createUser gina MD5 secret-pass-1 3DES secret-pass-2", "unknown privacy protocol"},
      {"createUser gina MD5 secret-pass-1 AES secret7", "privacy passphrase is under 8"},
      {"createUser gina MD5 secret-pass-1 AES secret-pass-2 more", "text after the privacy"},
      {"createUser gina MD5 \"secret-pass-1", "double quote is not closed"},
      {"createUser -e 0x80000000 gina MD5 secret-pass-1", "-e needs an engine ID of 5 to 32"},
      {"createUser -e 0x8000000001zz gina MD5 secret-pass-1", "-e needs an engine ID"},
      {"createUser 123456789012345678901234567890123 MD5 secret-pass-1",
       "the user name must be 1 to 32 octets"},
      {"createUser -l 0x1234 gina MD5 secret-pass-1", "no known authentication protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const SnmpUsersText parsed = ParseSnmpUsers(std::string("\n") + c.line);
    EXPECT_TRUE(parsed.users.empty());
    ASSERT_EQ(parsed.refusals.size(), 1u);
    const std::string& text = parsed.refusals[0];
    // rfind with position 0 only matches at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("line 2", 0), 0u) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    // None of these passphrase or user texts, bare or followed by a quote, colon or blank, may
    // appear in the refusal, whichever field the parser took them for.
    for (const char* secret : {"secret-pass-1\"", "secret-pass-2", "secret7", "secretuser",
                               "secret-pass-1:", "secret-pass-1 "}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

TEST(SnmpUsersFile, ASecondLineForTheSameUserAndEngineIsRefused) {
  const SnmpUsersText parsed = ParseSnmpUsers(
      "createUser ann MD5 ann-pass-1\n"
      "createUser -e 8000000001 ann SHA ann-pass-2\n"
      "createUser ann SHA ann-pass-3\n");
  ASSERT_EQ(parsed.users.size(), 2u);
  EXPECT_EQ(parsed.users[0].auth_passphrase, "ann-pass-1");
  EXPECT_EQ(parsed.users[1].auth_passphrase, "ann-pass-2");
  ASSERT_EQ(parsed.refusals.size(), 1u);
  EXPECT_EQ(parsed.refusals[0].rfind("line 3, user \"ann\": ", 0), 0u) << parsed.refusals[0];
}

class SnmpUsersLoad : public testing::Test {
 protected:
  void SetUp() override {
    SetLogLevel(1);
    OpenServiceLog((dir_.path() / "logs").string(), "users test");
  }
  std::vector<SnmpUser> Load(const std::string& text, mode_t mode) {
    const std::string path = (dir_.path() / kSnmpUsersFileName).string();
    // The temporary stream is destroyed at the end of the statement, flushing the text before
    // chmod and LoadSnmpUsers run.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return LoadSnmpUsers(path);
  }
  std::string Log() {
    std::ifstream in(ServiceLogPath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  test::TempDir dir_{"vd_users"};
};

TEST_F(SnmpUsersLoad, AFileOthersCanReadIsRefusedWhole) {
  // Ann names AES without a privacy passphrase; bob's "short" is under 8 octets, so only ann can
  // load.
  const std::string text = "createUser ann SHA ann-pass-1 AES\ncreateUser bob MD5 short\n";
  EXPECT_TRUE(Load(text, 0644).empty());
  EXPECT_NE(Log().find("is readable by others than its owner and group"), std::string::npos);

  const auto users = Load(text, 0640);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].name, "ann");
  // Master keys made from the passphrases; the privacy one is the
  // authentication passphrase, hashed with the authentication protocol.
  EXPECT_EQ(users[0].auth_master, UsmMasterKey(UsmAuth::kSHA1, "ann-pass-1"));
  EXPECT_EQ(users[0].priv_master, users[0].auth_master);
  const std::string log = Log();
  EXPECT_NE(log.find("line 2, user \"bob\": the authentication passphrase is under 8"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("SNMPv3 users: 1 read from"), std::string::npos);
  // Neither the refused nor the accepted passphrase may reach the log.
  EXPECT_EQ(log.find("short"), std::string::npos);
  EXPECT_EQ(log.find("ann-pass-1"), std::string::npos);
}

TEST_F(SnmpUsersLoad, NoFileIsNoUsers) {
  // A missing file yields an empty list, not a thrown error.
  EXPECT_TRUE(LoadSnmpUsers((dir_.path() / "none.conf").string()).empty());
}

}  // namespace
}  // namespace vd
