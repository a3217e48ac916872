/*
 * Checks the SQL text that BuildTrapStatements and RaiseStatement produce for a trap row, and the
 * shape of LocalTimestamp. Each case passes Mark as the escaper, so every value that went through
 * escaping shows up in angle brackets and any value written bare stands out. The cases cover a
 * clearing flag (updates for the OID, then oid2), a raising flag, an empty flag, a flag that is
 * not a number, and device texts with and without a number.
 */
#include "traps/trap_store.h"

#include <gtest/gtest.h>

#include <regex>

namespace vd {
namespace {

// Marks every escaped text so the tests see which values went through it.
std::string Mark(std::string_view text) {
  return "<" + std::string(text) + ">";
}

// Device "50" is a plain number, so it is written bare. The empty uptime still goes through the
// escaper and shows up as "<>".
TrapRow Row(const char* flag, const char* oid2 = "") {
  TrapRow row;
  row.host = "10.0.0.1";
  row.location = "s.1";
  row.oid = "1.3.6.1.4.1.99.0.2";
  row.oid2 = oid2;
  row.flag = flag;
  row.pdu_type = 7;
  row.request_id = 42;
  row.device = "50";
  row.uptime = "";
  row.params = "1.3.6.1.4.1.99.1/2;";
  return row;
}

TEST(TrapStatementsTest, ClearingTrapClearsItsOidThenOid2) {
  const auto s = BuildTrapStatements(Row("0", "1.3.6.1.4.1.99.0.3"), "2026-12-13 01:02:03", Mark);
  ASSERT_EQ(s.updates.size(), 2u);
  EXPECT_EQ(s.updates[0],
            "update traphistory_buf set flag=((flag & 8) | 5) where host=\"<10.0.0.1>\" and "
            "location=\"<s.1>\" "
            "and oid=\"<1.3.6.1.4.1.99.0.2>\" and ((flag IN (1,7,9,15) or flag BETWEEN 33 AND 111 "
            "or flag < 0 or flag > 255) and ((flag & 151)=1 or (flag & 151)=7));");
  EXPECT_EQ(s.updates[1],
            "update traphistory_buf set flag=((flag & 8) | 5) where host=\"<10.0.0.1>\" and "
            "location=\"<s.1>\" "
            "and oid=\"<1.3.6.1.4.1.99.0.3>\" and ((flag IN (1,7,9,15) or flag BETWEEN 33 AND 111 "
            "or flag < 0 or flag > 255) and ((flag & 151)=1 or (flag & 151)=7));");
  // The flag "0" is written bare and ndevice is always -1 here.
  EXPECT_EQ(s.insert,
            "insert into traphistory_buf (dt, host, pdutype, trapid, device, oid, uptime, "
            "location, params, flag, "
            "ndevice) values (\"<2026-12-13 01:02:03>\", \"<10.0.0.1>\", 7, 42, 50, "
            "\"<1.3.6.1.4.1.99.0.2>\", "
            "\"<>\", \"<s.1>\", \"<1.3.6.1.4.1.99.1/2;>\", 0, -1);");
}

TEST(TrapStatementsTest, UpdatesAndInsertedFlagByFlagText) {
  const struct {
    const char* flag;
    const char* oid2;
    size_t updates;
    const char* first_update_start;
    const char* inserted_flag;
  } cases[] = {
      {"0", "", 1, "update traphistory_buf set flag=((flag & 8) | 5)", ", 0, -1);"},
      {"1", "1.3.6.1.4.1.99.0.3", 1, "update traphistory_buf set flag=7 where", ", 1, -1);"},
      {"", "1.3.6.1.4.1.99.0.3", 0, "", ", 0, -1);"},
      {"7); drop table x; --", "", 0, "", ", \"<7); drop table x; -->\", -1);"},
  };
  // Flag "1" gives a single raise update even though oid2 is set. An empty flag gives no update
  // and inserts 0. A flag that is not a number goes into the insert escaped and quoted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    const auto s = BuildTrapStatements(Row(c.flag, c.oid2), "2026-12-13 01:02:03", Mark);
    ASSERT_EQ(s.updates.size(), c.updates);
    if (c.updates) {
      // rfind with position 0 only matches at the start, so this is a starts-with check.
      EXPECT_EQ(s.updates[0].rfind(c.first_update_start, 0), 0u) << s.updates[0];
    }
    EXPECT_TRUE(s.insert.ends_with(c.inserted_flag)) << s.insert;
  }
}

TEST(TrapStatementsTest, RaiseStatementText) {
  EXPECT_EQ(RaiseStatement("h", "l", "o", Mark),
            "update traphistory_buf set flag=7 where host=\"<h>\" and location=\"<l>\" and "
            "oid=\"<o>\" and "
            "(flag=1 or flag=9);");
}

TEST(TrapStatementsTest, DeviceIsBareOnlyWhenItIsANumber) {
  const struct {
    const char* device;
    const char* written;
  } cases[] = {{"-1", ", -1, \""},
               {"101", ", 101, \""},
               {"1 or 1", ", \"<1 or 1>\", \""},
               {"-", ", \"<->\", \""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    TrapRow row = Row("");
    row.device = c.device;
    // The search includes the trapid 42 so it matches the device column and not another "-1" in
    // the insert.
    EXPECT_NE(BuildTrapStatements(row, "t", Mark).insert.find(std::string("42") + c.written),
              std::string::npos);
  }
}

TEST(TrapStatementsTest, LocalTimestampFormat) {
  // Only the format is checked, since the value depends on the clock.
  EXPECT_TRUE(std::regex_match(LocalTimestamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

}  // namespace
}  // namespace vd
