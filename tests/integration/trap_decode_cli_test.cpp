// `decode --trap`: one datagram through the decoder and the pass against the
// configured database, printed, nothing written.
#include "app/trap_decode_cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../support/child_process.h"
#include "../support/tarvix_db.h"
#include "../support/test_env.h"
#include "app/config.h"
#include "snmp/ber.h"
#include "snmp/snmp_message.h"

namespace vd {
namespace {

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

class TrapDecodeCliTest : public testing::Test {
 protected:
  void SetUp() override {
    test::PrepareTrapDatabase(db_, {"traphistory_buf", "traplist", "trapdevices", "devices"});
    db_.Execute(
        "INSERT INTO trapdevices (devcode, devname, devoid) VALUES (50, 'f', '1.3.6.1.4.1.99')");
    db_.Execute(
        "INSERT INTO traplist (oid, oid2, devcode, level, level2, param, ena) VALUES "
        "('1.3.6.1.4.1.99.0.2', "
        "'1.3.6.1.4.1.99.0.3', 50, 1, 0, 0, 1)");
    db_.Execute(
        "INSERT INTO devices (name, ip, isgroup, parentnum, trap_en, slots) VALUES ('d', "
        "'10.0.0.1', 0, 0, 1, '0')");
    db_.Execute(
        "INSERT INTO devices (name, ip, isgroup, parentnum, trap_en, slots) VALUES ('d', "
        "'10.0.0.2', 0, 0, 0, '0')");
    std::ofstream(home_.path() / kIniFileName, std::ios::binary)
        << "[MySQL]\r\nMYSQL_HOST = 127.0.0.1\r\nMYSQL_PORT = " << test::TestDbSettings().port
        << "\r\n";

    SnmpMessage trap;
    trap.version = kSnmpV2c;
    trap.pdu_type = kPduTrapV2;
    trap.id = 31;
    trap.AddBinding("1.3.6.1.2.1.1.3.0", "100", kBerTimeTicks);
    trap.AddBinding("1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.99.0.2", kBerObjectId);
    trap.AddBinding("1.3.6.1.4.1.99.1.2", "it's \"quoted\"", kBerOctetString);
    hex_ = Hex(trap.EncodeMessage());
  }

  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    std::istringstream in;
    args.insert(args.end(), {"--home", home_.str()});
    return RunTrapDecodeCommand(args, in, out_, err_);
  }

  Connection db_{test::TestDbSettings()};
  test::TempDir home_{"vd_decode_home"};
  std::string hex_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(TrapDecodeCliTest, PrintsTheRowAndTheStatementsWithoutWritingThem) {
  ASSERT_EQ(Run({"--trap", "--from", "10.0.0.1", "--hex", hex_}), 0) << err_.str();
  const std::string out = out_.str();
  for (const char* line :
       {"host: 10.0.0.1\n", "pdu_type: 7\n", "request_id: 31\n", "pairs: 3\n",
        "  2 1.3.6.1.4.1.99.1.2 = it's \"quoted\"\n", "device: 50\n",
        "trap_oid: 1.3.6.1.4.1.99.0.2\n", "oid2: 1.3.6.1.4.1.99.0.3\n", "location: #2\n",
        "flag: 0\n", "params: 1.3.6.1.4.1.99.1.2/it's \"quoted\";\n",
        "statement: update traphistory_buf set flag=((flag & 8) | 5) where host=\"10.0.0.1\" and "
        "location=\"#2\" and oid=\"1.3.6.1.4.1.99.0.3\" and ((flag IN (1,7,9,15) or flag "
        "BETWEEN 33 AND 111 or flag < 0 or flag > 255) and ((flag & 151)=1 or (flag & "
        "151)=7));\n",
        "\"10.0.0.1\", 7, 31, 50, \"1.3.6.1.4.1.99.0.2\", \"\", \"#2\", "
        "\"1.3.6.1.4.1.99.1.2/it\\'s \\\"quoted\\\";\", 0, -1);\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
  }
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM traphistory_buf")[0][0], "0");

  // A host list: the first host that answers gives the same reading (up to
  // the insert, the last line, which carries the time).
  std::ofstream(home_.path() / kIniFileName, std::ios::binary)
      << "[MySQL]\r\nMYSQL_HOST = 127.0.0.1:" << test::FreePort()
      << ", 127.0.0.1\r\nMYSQL_PORT = " << test::TestDbSettings().port << "\r\n";
  ASSERT_EQ(Run({"--trap", "--from", "10.0.0.1", "--hex", hex_}), 0) << err_.str();
  const auto untimed = [](const std::string& text) {
    return text.substr(0, text.rfind("statement: "));
  };
  EXPECT_EQ(untimed(out_.str()), untimed(out));
}

TEST_F(TrapDecodeCliTest, ShowsDropsWithTheirLogLine) {
  const struct {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"--trap", "--from", "10.0.0.2", "--hex", hex_},
       "dropped: device gate\nlog: trap dropped, ena=0\n"},
      {{"--trap", "--from", "10.9.9.9", "--hex", hex_},
       "dropped: device gate\nlog: trap dropped, ena=0\n"},
      {{"--trap", "--from", "10.0.0.1", "--hex", "0402AAAA"}, "dropped: not decodable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    EXPECT_EQ(Run(c.args), 1) << err_.str();
    EXPECT_NE(out_.str().find(c.expected), std::string::npos) << out_.str();
  }
}

TEST_F(TrapDecodeCliTest, UsageAndDatabaseErrors) {
  EXPECT_EQ(Run({"--trap", "--hex", hex_}), 2);
  EXPECT_NE(err_.str().find("--from"), std::string::npos);
  EXPECT_EQ(Run({"--trap", "--from", "somehost", "--hex", hex_}), 2);
  EXPECT_EQ(Run({"--trap", "--from", "10.0.0.1"}), 2);

  std::ofstream(home_.path() / kIniFileName, std::ios::binary)
      << "[MySQL]\r\nMYSQL_HOST = 127.0.0.1\r\nMYSQL_PORT = " << test::FreePort() << "\r\n";
  EXPECT_EQ(Run({"--trap", "--from", "10.0.0.1", "--hex", hex_}), 3);
  EXPECT_NE(err_.str().find("decode: database: "), std::string::npos) << err_.str();

  std::ofstream(home_.path() / kIniFileName, std::ios::binary)
      << "[MySQL]\r\nMYSQL_HOST = 127.0.0.1, [::1\r\n";
  EXPECT_EQ(Run({"--trap", "--from", "10.0.0.1", "--hex", hex_}), 3);
  EXPECT_NE(err_.str().find("decode: database: database host \"[::1\""), std::string::npos)
      << err_.str();
}

}  // namespace
}  // namespace vd
