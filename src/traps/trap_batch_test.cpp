/*
 * Tests BatchTrapStatements on in-memory traps, using an escaper that returns its text unchanged.
 * One test checks where segments begin for sequences chosen to hit each rule that ends a segment.
 * The other checks the exact statements of one segment. Trap() builds rows that differ only in
 * location, flag and oids, so keys collide or differ exactly as each case needs.
 */
#include "traps/trap_batch.h"

#include <gtest/gtest.h>

#include <regex>

namespace vd {
namespace {

constexpr char kDown[] = "1.3.6.1.6.3.1.1.5.3";
constexpr char kUp[] = "1.3.6.1.6.3.1.1.5.4";

// Flag "0" makes the trap clear oid and, when given, oid2; flag "1" makes it raise oid; any other
// flag only inserts a row.
TimedTrapRow Trap(const std::string& location, const std::string& flag, const char* oid = kDown,
                  const std::string& oid2 = "") {
  TimedTrapRow trap;
  trap.row.host = "10.0.0.1";
  trap.row.location = location;
  trap.row.oid = oid;
  trap.row.oid2 = oid2;
  trap.row.flag = flag;
  trap.row.pdu_type = 7;
  trap.row.device = "70";
  trap.dt = "2026-12-13 01:02:03";
  return trap;
}

std::string Same(std::string_view text) {
  return std::string(text);
}

// Where the segments begin: a segment ends only where the program could not
// tell what a later statement does to a row of the segment.
TEST(TrapBatchStatementsTest, SegmentsEndWhereTheOutcomeIsNotKnown) {
  const std::string wide(30, 'x');
  // Case "equal but for case and trailing blanks": "IF.5", "if.5" and "if.5 " share a loose key
  // but differ as texts, so each starts a new segment, giving firsts {0, 1, 2}.
  const struct {
    const char* name;
    std::vector<TimedTrapRow> traps;
    std::vector<size_t> firsts;
  } cases[] = {
      {"raises, clears and supersedes of known flags",
       {Trap("if.1", "1"), Trap("if.1", "1"), Trap("if.1", "0", kUp, kDown), Trap("if.1", "257"),
        Trap("if.1", "0"), Trap("if.2", "-255"), Trap("if.2", "0")},
       {0}},
      {"a flag the server converts, then a clear of its alarm",
       {Trap("if.3", "15x"), Trap("if.4", "1"), Trap("if.3", "0")},
       {0, 2}},
      {"a flag out of 32 bits, then a raise of its alarm",
       {Trap("if.3", "99999999999"), Trap("if.3", "1")},
       {0, 1}},
      {"a converted flag with no later clear or raise of its alarm",
       {Trap("if.3", "abc"), Trap("if.4", "0"), Trap("if.3", "5")},
       {0}},
      {"keys equal to the server but for case and trailing blanks",
       {Trap("IF.5", "1"), Trap("if.5", "1"), Trap("if.5 ", "0")},
       {0, 1, 2}},
      {"texts beyond ASCII share one class",
       {Trap("\xcf\xee\xf0\xf2", "1"), Trap("\xef\xee\xf0\xf2", "1"),
        Trap("\xef\xee\xf0\xf2", "1")},
       {0, 1}},
      {"a key longer than its column",
       {Trap(wide + "y", "1"), Trap(wide, "1"), Trap(wide, "0")},
       {0, 1}},
      {"byte 0x98 in a raise's key: a segment of its own",
       {Trap("if.1", "1"), Trap("\x98", "1"), Trap("if.1", "1")},
       {0, 1, 2}},
      {"byte 0x98 in a row without a raise or clear",
       {Trap("if.1", "1"), Trap("\x98", "5"), Trap("if.1", "1")},
       {0}},
  };
  // Beyond the firsts, this loop checks the segments are contiguous and cover every trap exactly
  // once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> firsts;
    size_t next = 0;
    for (const auto& segment : BatchTrapStatements(c.traps, Same)) {
      EXPECT_EQ(segment.first, next);
      next = segment.first + segment.count;
      firsts.push_back(segment.first);
    }
    EXPECT_EQ(next, c.traps.size());
    EXPECT_EQ(firsts, c.firsts);
  }
}

// One segment: the rows that were there get one statement per kind of
// change, the new rows one insert with the flags computed.
TEST(TrapBatchStatementsTest, OneStatementPerKindAndOneInsert) {
  const auto segments = BatchTrapStatements(
      {Trap("if.1", "1"), Trap("if.1", "1"), Trap("if.2", "1"), Trap("if.2", "0", kUp, kDown),
       Trap("if.3", "0", kUp), Trap("if.3", "9")},
      Same);
  ASSERT_EQ(segments.size(), 1u);
  const auto& s = segments[0].statements;
  // Four statements in Emit's order: the raise of if.1 down, the raise-then-clear of if.2 down,
  // and one clear grouping if.2 up and if.3 up. The multi-row insert comes last.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0],
            "update traphistory_buf set flag=7 where host=\"10.0.0.1\" and location=\"if.1\" and "
            "oid=\"1.3.6.1.6.3.1.1.5.3\" and (flag=1 or flag=9);");
  EXPECT_EQ(s[1].rfind("update traphistory_buf set flag=IF(flag=9, 5, (flag & 8) | 5) where "
                       "host=\"10.0.0.1\" and location=\"if.2\" and oid=\"1.3.6.1.6.3.1.1.5.3\" "
                       "and ((flag IN (",
                       0),
            0u)
      << s[1];
  EXPECT_EQ(s[2].rfind("update traphistory_buf set flag=((flag & 8) | 5) where ((host=\"10.0.0.1\" "
                       "and location=\"if.2\" and oid=\"1.3.6.1.6.3.1.1.5.4\") or "
                       "(host=\"10.0.0.1\" and location=\"if.3\" and oid=\"1.3.6.1.6.3.1.1.5.4\")) "
                       "and ((flag IN (",
                       0),
            0u)
      << s[2];
  EXPECT_EQ(
      s[3].rfind("insert into traphistory_buf (dt, host, pdutype, trapid, device, oid, uptime, "
                 "location, params, flag, ndevice) values (\"2026-12-13 01:02:03\", ",
                 0),
      0u);
  // The flags stored: the first raise superseded by the second (7), the
  // if.2 raise cleared (5), the clears' own 0, the 9 untouched.
  std::vector<std::string> flags;
  // Captures the number before each row's closing ", -1)", which is the flag column just ahead of
  // the last value.
  const std::regex flag(", (-?[0-9]+), -1\\)");
  for (std::sregex_iterator it(s[3].begin(), s[3].end(), flag), end; it != end; ++it)
    flags.push_back((*it)[1]);
  EXPECT_EQ(flags, (std::vector<std::string>{"7", "1", "5", "0", "0", "9"}));
}

}  // namespace
}  // namespace vd
