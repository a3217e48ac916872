#include "traps/vendor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "traps/vendor_parsers.h"

namespace vd {
namespace {

using Bindings = std::vector<std::pair<std::string, std::string>>;

constexpr char kUptime[] = "1.3.6.1.2.1.1.3.0";
constexpr char kTrapOid[] = "1.3.6.1.6.3.1.1.4.1.0";
constexpr char kIfIndex[] = "1.3.6.1.2.1.2.2.1.1";
constexpr char kSlotText[] = "1.3.6.1.4.1.8886.15.1.3.1.6";

// What a step leaves in the working record.
struct Want {
  std::string loc;
  std::string flag;
  bool is_loc;
  bool is_flag;
  int32_t qsloc = 0;
  std::string sloc;
};

struct Outcome {
  VendorResult result;
  TrapQuery q;
};

struct Trap {
  std::vector<std::string> oids, values;
  explicit Trap(const Bindings& b) {
    for (const auto& [o, v] : b) {
      oids.push_back(o);
      values.push_back(v);
    }
  }
};

Outcome Step(int32_t devcode, const Bindings& bindings, size_t i, TrapQuery q = {}) {
  Trap trap(bindings);
  TrapRecord rec;
  rec.devcode = devcode;
  VendorContext ctx{"192.0.2.1", trap.oids, trap.values, i, q, rec};
  DeviceQuery ask;
  const VendorResult result = RunVendorStep(ctx, &ask);
  return {result, q};
}

Outcome PostScan(int32_t devcode, const Bindings& bindings, TrapQuery q = {}) {
  Trap trap(bindings);
  TrapRecord rec;
  rec.devcode = devcode;
  VendorContext ctx{"192.0.2.1", trap.oids, trap.values, 0, q, rec};
  const VendorResult result = RunPostScanParser(ctx);
  return {result, q};
}

TrapQuery Open(std::string loc = "", std::string flag = "", int32_t qsloc = 0) {
  TrapQuery q;
  q.loc = std::move(loc);
  q.flag = std::move(flag);
  q.qsloc = qsloc;
  return q;
}

TrapQuery Settled(std::string loc, std::string flag, int32_t qsloc = 0) {
  TrapQuery q = Open(std::move(loc), std::move(flag), qsloc);
  q.is_loc = true;
  q.is_flag = true;
  return q;
}

void ExpectState(const TrapQuery& q, const Want& want) {
  EXPECT_EQ(q.loc, want.loc);
  EXPECT_EQ(q.flag, want.flag);
  EXPECT_EQ(q.is_loc, want.is_loc);
  EXPECT_EQ(q.is_flag, want.is_flag);
  EXPECT_EQ(q.qsloc, want.qsloc);
  EXPECT_EQ(q.sloc, want.sloc);
}

TEST(InterfaceName, DecodesSlotTypeAndNumberBits) {
  struct Case {
    int32_t value;
    const char* name;
  } cases[] = {
      {0x01084000, "s.2 if.eth-4"},
      {0, "s.0 if.0"},
      {(5 << 23) | (3 << 18) | (7 << 12), "s.5 if.7"},  // type 3 has no prefix
      {(1 << 18) | (1 << 12), "s.0 if.e1-1"},
      {(4 << 18) | (2 << 12), "s.0 if.ge-2"},
      {(5 << 18), "s.0 if.e1-0"},
      {(9 << 18), "s.0 if.pdh-0"},
      {(11 << 18) | (63 << 12), "s.0 if.sdh-63"},
      {(15 << 23) | (17 << 18), "s.15 if.rs-0"},
      {(18 << 18), "s.0 if.client-0"},
      {(19 << 18), "s.0 if.line-0"},
      {(20 << 18), "s.0 if.audio-0"},
      {-1, "s.15 if.63"},  // type 31: no prefix; bits outside the masks ignored
      {static_cast<int32_t>(0x80000FFFu), "s.0 if.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(InterfaceName(c.value), c.name);
  }
}

TEST(VendorConversions, NumbersAndPositionsNeverThrow) {
  struct Case {
    const char* text;
    std::optional<int32_t> number;
  } cases[] = {{"12", 12},
               {"-5", -5},
               {"+7", 7},
               {"", std::nullopt},
               {"-", std::nullopt},
               {"2147483647", 2147483647},
               {"2147483648", std::nullopt},
               {"12a", std::nullopt},
               {" 1", std::nullopt},
               {"0x10", 16},
               {"$1F", 31},
               {"0xG", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIniInteger(c.text), c.number);
    EXPECT_EQ(IntegerOf(c.text), c.number.value_or(0));
  }
  EXPECT_EQ(vendor::Substr1("10401", 4, 2), "01");
  EXPECT_EQ(vendor::Substr1("10401", 6, 2), "");
  EXPECT_EQ(vendor::Substr1("104", 4), "");
  EXPECT_EQ(vendor::Substr1("abc", 0, 2), "");
  EXPECT_EQ(vendor::LowerAscii("Slot-3 \xC0\xE0"), "slot-3 \xC0\xE0");  // cp1251 kept
}

// Device code 1: location from the binding's own OID, then from named
// bindings; the location is always left open.
TEST(VendorCode1, LocationFromOidAndNamedBindings) {
  const std::string base = "1.3.6.1.4.1.8886.2.1.";
  struct Case {
    const char* name;
    Bindings bindings;
    TrapQuery start;
    Want want;
  } cases[] = {
      {"t 5.3.7.9",
       {{kUptime, "1"}, {base + "5.3.7.9", "2"}},
       Open(),
       {"ch.7 s.9", "1", false, false, 9}},
      {"t 6.1.4.5.6",
       {{kUptime, "1"}, {base + "6.1.4.5.6", "1"}},
       Open(),
       {"ch.4 s.5", "0", false, false, 5}},
      {"t 2.x keeps the slot",
       {{kUptime, "1"}, {base + "2.1.4", "2"}},
       Open("", "", 77),
       {"ch.4", "1", false, false, 77}},
      {"t 3.x", {{kUptime, "1"}, {base + "3.8", "0"}}, Open(), {"ch.8", "0", false, false}},
      {"t 5.2.x",
       {{kUptime, "1"}, {base + "5.2.1.3.4", "2"}},
       Open(),
       {"ch.1 s.3 if.4", "1", false, false, 3}},
      {"t 5.10.x",
       {{kUptime, "1"}, {base + "5.10.2.6.8", "2"}},
       Open(),
       {"ch.2 s.6 if.8", "1", false, false, 6}},
      {"t 6.x",
       {{kUptime, "1"}, {base + "6.2.1.4.5.6", "2"}},
       Open(),
       {"ch.1 s.5 if.6", "1", false, false, 5}},
      {"t 7.x",
       {{kUptime, "1"}, {base + "7.1.2.3.4", "2"}},
       Open(),
       {"ch.1 s.3 if.4", "1", false, false, 3}},
      {"other t: slot from f2",
       {{kUptime, "1"}, {base + "9.4.8", "2"}},
       Open(),
       {"ch.4 s.8", "1", false, false, 4}},
      {"OID outside the family empties Loc",
       {{kUptime, "1"}, {"1.3.6.1.4.1.9.9", "2"}},
       Open("old"),
       {"", "1", false, false}},
      {"settled Loc is emptied and stays settled",
       {{kUptime, "1"}, {base + "5.3.7.9", "2"}},
       [] {
         TrapQuery q = Open("keep");
         q.is_loc = true;
         return q;
       }(),
       {"", "1", true, false}},
      {"settled Flag is kept",
       {{kUptime, "1"}, {base + "5.3.7.9", "0"}},
       [] {
         TrapQuery q = Open("", "1");
         q.is_flag = true;
         return q;
       }(),
       {"ch.7 s.9", "1", false, true, 9}},
      {"ifIndex binding replaces the OID location but stays open",
       {{kUptime, "1"}, {base + "5.3.7.9", "2"}, {kIfIndex, "17317888"}},
       Open(),
       {"s.2 if.eth-4", "1", false, false, 9}},
      {"shelf/slot text",
       {{kUptime, "1"}, {"1.3.6.1.4.1.9.1", "0"}, {kSlotText, "Shelf-1Slot-3 Port-2-1"}},
       Open(),
       {"ch.1 s.3 if.port.2", "0", false, false, 3}},
      {"shelf text without slot keeps Qsloc",
       {{kUptime, "1"}, {"1.3.6.1.4.1.9.1", "0"}, {kSlotText, "shelf-2 port-1-2"}},
       Open("", "", 4),
       {"ch.2 if.port.1", "0", false, false, 4}},
      {"port part without a dash is dropped",
       {{kUptime, "1"}, {"1.3.6.1.4.1.9.1", "0"}, {kSlotText, "shelf-1 card"}},
       Open(),
       {"ch.1", "0", false, false}},
      {"three dashes",
       {{kUptime, "1"}, {"1.3.6.1.4.1.9.1", "0"}, {kSlotText, "shelf-1 a-b-c-d"}},
       Open(),
       {"ch.1 if.a.b.c", "0", false, false}},
      {"cut before a fourth dash",
       {{kUptime, "1"}, {"1.3.6.1.4.1.9.1", "0"}, {kSlotText, "shelf-1 a-b-c-d-e"}},
       Open(),
       {"ch.1 if.a.b.c.d", "0", false, false}},
      {"slot text without digits gives slot 0",
       {{kUptime, "1"}, {"1.3.6.1.4.1.9.1", "0"}, {kSlotText, "abcdslot-x"}},
       Open("", "", 5),
       {"abcd s.x", "0", false, false, 0}},
      {"lower index wins; the remembered part carries over",
       {{kUptime, "1"},
        {"1.3.6.1.4.1.9.1", "0"},
        {kSlotText, "shelf-1 abcdefgh"},
        {kSlotText, "shelf-1 port-2"},
        {kIfIndex, "0"}},
       Open(),
       {"ch.1 if.abcd", "0", false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Step(1, c.bindings, 1, c.start);
    EXPECT_EQ(out.result, VendorResult::kContinue);
    ExpectState(out.q, c.want);
  }
}

// Device codes 2, 3 and 7: parts composed from named bindings.
TEST(VendorCodes2To7, LocationFromNamedParts) {
  const std::string p2 = "1.3.6.1.4.1.8886.4.1.";
  const std::string p3 = "1.3.6.1.4.1.8886.3.1.";
  const std::string p7 = "1.3.6.1.4.1.8886.10.1.1.";
  struct Case {
    const char* name;
    int32_t devcode;
    Bindings bindings;
    TrapQuery start;
    Want want;
  } cases[] = {
      {"code 2, all three",
       2,
       {{kUptime, "1"}, {p2 + "2.1.1.1", "1"}, {p2 + "5.1.1.1", "3"}, {p2 + "5.4.1.3", "5"}},
       Open(),
       {"ch.1 s.3 if.5", "1", false, false}},
      {"code 2, the other OIDs",
       2,
       {{kUptime, "1"}, {p2 + "2.1.1.1", "1"}, {p2 + "8.1.1.1", "3"}, {p2 + "9.2.1.3", "5"}},
       Open(),
       {"ch.1 s.3 if.5", "1", false, false}},
      {"code 2, last slot binding wins",
       2,
       {{kUptime, "1"}, {p2 + "5.1.1.1", "3"}, {p2 + "8.1.1.1", "4"}},
       Open("old"),
       {"olds.4", "1", false, false}},
      {"code 2, part 1 replaces Loc",
       2,
       {{kUptime, "1"}, {p2 + "2.1.1.1", "9"}},
       Open("old"),
       {"ch.9", "1", false, false}},
      {"code 3, all three",
       3,
       {{kUptime, "1"}, {p2 + "2.1.1.1", "1"}, {p3 + "10.1.1.1", "2"}, {p3 + "11.2.1.3", "3"}},
       Open(),
       {"com1 na.2 if.3", "1", false, false}},
      {"code 3, only the port appends",
       3,
       {{kUptime, "1"}, {p3 + "6.2.1.3", "7"}},
       Open("com1 na.2 "),
       {"com1 na.2 if.7", "1", false, false}},
      {"code 3, only the port, empty Loc",
       3,
       {{kUptime, "1"}, {p3 + "6.2.1.3", "7"}},
       Open(),
       {"if.7", "1", false, false}},
      {"code 3, empty value is no part",
       3,
       {{kUptime, "1"}, {p2 + "2.1.1.1", ""}, {p3 + "5.1.1.1", "2"}},
       Open("x "),
       {"x na.2", "1", false, false}},
      {"code 7, all four",
       7,
       {{kUptime, "1"},
        {p2 + "2.1.1.1", "1"},
        {p7 + "1.1.1", "2"},
        {p7 + "2.1.1", "3"},
        {p7 + "3.1.1", "4"}},
       Open(),
       {"com1 na.2 s.3 if.4", "1", false, false}},
      {"code 7 without slot",
       7,
       {{kUptime, "1"}, {p2 + "2.1.1.1", "1"}, {p7 + "1.1.1", "2"}, {p7 + "3.1.1", "4"}},
       Open(),
       {"com1 na.2 if.4", "1", false, false}},
      {"settled Loc untouched, open Flag raised",
       7,
       {{kUptime, "1"}, {p2 + "2.1.1.1", "1"}},
       [] {
         TrapQuery q = Open("keep", "0");
         q.is_loc = true;
         return q;
       }(),
       {"keep", "1", true, false}},
      {"settled Flag kept",
       2,
       {{kUptime, "1"}, {p2 + "2.1.1.1", "1"}},
       [] {
         TrapQuery q = Open("", "0");
         q.is_flag = true;
         return q;
       }(),
       {"ch.1", "0", false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Step(c.devcode, c.bindings, 1, c.start);
    EXPECT_EQ(out.result, VendorResult::kContinue);
    ExpectState(out.q, c.want);
  }
}

// Device codes 9 and 11, once after the scan.
TEST(VendorSlotText, PostScanParsers) {
  const std::string if11 = "1.3.6.1.4.1.8886.15.1.3.1.21";
  struct Case {
    const char* name;
    int32_t devcode;
    Bindings bindings;
    TrapQuery start;
    Want want;
  } cases[] = {
      {"code 9 two-digit slot",
       9,
       {{kUptime, "1"}, {kSlotText, "slot-12 port-4-1 up"}},
       Open(),
       {"s.12 if.port-4", "1", true, false, 12, "12"}},
      {"code 9 one-digit slot",
       9,
       {{kUptime, "1"}, {kSlotText, "Slot-3 Port-2 Down"}},
       Open(),
       {"s.3 if.port", "1", true, false, 3, "3"}},
      {"code 9 slot digits missing",
       9,
       {{kUptime, "1"}, {kSlotText, "slot-"}},
       Open(),
       {"s.", "1", true, false, 0, ""}},
      {"code 9 slot without port",
       9,
       {{kUptime, "1"}, {kSlotText, "slot-7"}},
       Open(),
       {"s.7", "1", true, false, 7, "7"}},
      {"code 9 text without slot",
       9,
       {{kUptime, "1"}, {kSlotText, "port-1-2-3 x"}},
       Open(),
       {"port-1", "1", true, false}},
      {"code 9 ifIndex",
       9,
       {{kUptime, "1"}, {kIfIndex, "17317888"}},
       Open(),
       {"s.2 if.eth-4", "1", true, false}},
      {"code 9 lower index wins",
       9,
       {{kUptime, "1"}, {kIfIndex, "17317888"}, {kSlotText, "slot-5 a"}},
       Open(),
       {"s.2 if.eth-4", "1", true, false, 5, "5"}},
      {"code 9 settled Loc, open Flag",
       9,
       {{kUptime, "1"}, {kSlotText, "slot-5 a"}},
       Settled("keep", "0"),
       {"keep", "0", true, true}},
      {"code 9 settled Loc still raises",
       9,
       {{kUptime, "1"}, {kSlotText, "slot-5 a"}},
       [] {
         TrapQuery q = Open("keep", "0");
         q.is_loc = true;
         return q;
       }(),
       {"keep", "1", true, false}},
      {"code 9 nothing named",
       9,
       {{kUptime, "1"}, {"1.3.6.1.4.1.9.1", "x"}},
       Open("old"),
       {"old", "1", false, false}},
      {"code 11 interface binding",
       11,
       {{kUptime, "1"}, {if11, "17317888"}},
       Open(),
       {"s.2 if.eth-4", "", true, false}},
      {"code 11 ignores ifIndex",
       11,
       {{kUptime, "1"}, {kIfIndex, "17317888"}},
       Open("old"),
       {"old", "", false, false}},
      {"code 11 slot text",
       11,
       {{kUptime, "1"}, {kSlotText, "slot-12 port-4-1 up"}},
       Open(),
       {"s.12 if.port-4", "", true, false, 12, "12"}},
      {"code 11 settled Loc: nothing",
       11,
       {{kUptime, "1"}, {if11, "17317888"}},
       [] {
         TrapQuery q = Open("keep");
         q.is_loc = true;
         return q;
       }(),
       {"keep", "", true, false}},
      {"other codes have no post-scan parser",
       1,
       {{kUptime, "1"}, {kSlotText, "slot-5 a"}},
       Open("old"),
       {"old", "", false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = PostScan(c.devcode, c.bindings, c.start);
    EXPECT_EQ(out.result, VendorResult::kContinue);
    ExpectState(out.q, c.want);
  }
}

TEST(VendorCode5, SystemOrInterfaceFromIndexTwo) {
  struct Case {
    const char* name;
    Bindings bindings;
    size_t i;
    TrapQuery start;
    Want want;
  } cases[] = {
      {"interface",
       {{kUptime, "1"}, {kTrapOid, "x"}, {"1.3.6.1.4.1.5.7", "7"}},
       1,
       Open(),
       {"if.7", "", true, false}},
      {"system",
       {{kUptime, "1"}, {kTrapOid, "x"}, {"1.3.6.1.4.1.5.7", "8"}},
       1,
       Open(),
       {"sys", "", true, false}},
      {"settled: own last arc, opened",
       {{kUptime, "1"}, {kTrapOid, "x"}, {"1.3.6.1.4.1.5.9", "8"}},
       2,
       Settled("sys", "1"),
       {"#9", "1", false, true}},
      {"fewer than three bindings",
       {{kUptime, "1"}, {"1.3.6.1.4.1.5.4", "8"}},
       1,
       Open(),
       {"#4", "", false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Step(5, c.bindings, c.i, c.start);
    EXPECT_EQ(out.result, VendorResult::kContinue);
    ExpectState(out.q, c.want);
  }
}

TEST(VendorCodes10And25, EventByTrapOidLastArc) {
  struct Case {
    int32_t devcode;
    const char* trap_arc;
    const char* value;
    Want want;
  } cases[] = {
      {10, "4", "1", {"s.2", "1", true, true}},  {25, "4", "1", {"if.2", "1", true, true}},
      {10, "4", "0", {"s.2", "0", true, true}},  {10, "1", "1", {"if.2", "0", true, true}},
      {10, "1", "3", {"if.2", "1", true, true}}, {25, "2", "0", {"if.2", "1", true, true}},
      {25, "2", "1", {"if.2", "0", true, true}}, {10, "3", "2", {"if.2", "1", true, true}},
      {25, "3", "1", {"if.2", "0", true, true}}, {10, "7", "2", {"keep", "", true, true}},
      {25, "12", "2", {"keep", "", true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.devcode) + " trap ." + c.trap_arc + " value " + c.value);
    TrapQuery start = Open("keep");
    start.oid = std::string("1.3.6.1.4.1.5.0.") + c.trap_arc;
    const Outcome out =
        Step(c.devcode, {{kUptime, "1"}, {"1.3.6.1.2.1.2.2.1.7.2", c.value}}, 1, start);
    ExpectState(out.q, c.want);
  }
  // A settled location is written again: the last binding decides.
  TrapQuery start = Settled("if.9", "0");
  start.oid = "1.3.6.1.4.1.5.0.3";
  ExpectState(Step(10, {{kUptime, "1"}, {"1.3.6.1.2.1.2.2.1.7.4", "2"}}, 1, start).q,
              {"if.4", "1", true, true});
}

TEST(VendorCode16, StatusText) {
  const std::string status = "1.3.6.1.4.1.27514.1.2.4.0";
  struct Case {
    const char* name;
    std::string oid;
    const char* value;
    Want want;
  } cases[] = {
      {"normal", status, "Link 12:30 Port3 Normal state", {"port3 ", "0", true, true}},
      {"not normal", status, "Link 12:30 Port3 Down state", {"port3 ", "1", true, true}},
      {"normal as the last word does not count", status, "A B C NORMAL", {"c ", "1", true, true}},
      {"two words", status, "one two", {"", "1", true, true}},
      {"one word", status, "nospace", {"", "1", true, true}},
      {"other binding settles what is there",
       "1.3.6.1.4.1.27514.1.2.5.0",
       "x y z w",
       {"keep", "0", true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Step(16, {{kUptime, "1"}, {c.oid, c.value}}, 1, Open("keep", "0"));
    ExpectState(out.q, c.want);
  }
}

TEST(VendorCode20, SlotAndPortFromOidAtIndexTwo) {
  struct Case {
    const char* name;
    Bindings bindings;
    VendorResult result;
    Want want;
  } cases[] = {
      {"ending 0.3",
       {{kUptime, "1"}, {kTrapOid, "x"}, {"1.3.6.1.4.1.20.0.3", "1"}},
       VendorResult::kContinue,
       {"slot 4", "1", true, true}},
      {"ending 5.3",
       {{kUptime, "1"}, {kTrapOid, "x"}, {"1.3.6.1.4.1.20.5.3", "0"}},
       VendorResult::kContinue,
       {"slot 6.port 4", "0", true, true}},
      {"two-digit last arc",
       {{kUptime, "1"}, {kTrapOid, "x"}, {"1.3.6.1.4.1.20.0.13", "1"}},
       VendorResult::kDrop,
       {"", "", false, false}},
      {"letters",
       {{kUptime, "1"}, {kTrapOid, "x"}, {"1.3.6.1.4.1.20.a.b", "1"}},
       VendorResult::kDrop,
       {"", "", false, false}},
      {"too short an OID",
       {{kUptime, "1"}, {kTrapOid, "x"}, {"5", "1"}},
       VendorResult::kDrop,
       {"", "", false, false}},
      {"fewer than three bindings",
       {{kUptime, "1"}, {"1.3.6.1.4.1.20.5.3", "1"}},
       VendorResult::kDrop,
       {"", "", false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Step(20, c.bindings, c.bindings.size() - 1, Open("old"));
    EXPECT_EQ(out.result, c.result);
    if (c.result == VendorResult::kContinue) ExpectState(out.q, c.want);
  }
}

TEST(VendorCode37, ElementNames) {
  struct Case {
    const char* value;
    const char* name;
  } cases[] = {{"1040100", "s.01"},
               {"1040102", "s.01 if.02"},
               {"10301", "power A"},
               {"10302", "power B"},
               {"103", "power B"},
               {"10202", "fan B"},
               {"10201", "fan A"},
               {"10299", "fan C"},
               {"101", "Chassis"},
               {"10401", "s.01 if."},
               {"104", "s. if."},
               {"1", "1"},
               {"", ""},
               {"999", "999"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(vendor::ChassisElementName(c.value), c.name);
  }
}

TEST(VendorCode37, ElementAndStatusBindings) {
  const std::string element = "1.3.6.1.4.1.44217.1.1.1.1.10.1.1";
  const std::string status = "1.3.6.1.4.1.44217.1.1.1.7.20.1.5";
  const std::string trap2 = "1.3.6.1.4.1.44217.1.1.1.11.1.5";
  struct Case {
    const char* name;
    Bindings bindings;
    TrapQuery start;
    VendorResult result;
    Want want;
  } cases[] = {
      {"element and cleared status",
       {{kUptime, "1"}, {kTrapOid, "x"}, {trap2, "a"}, {element, "1040102"}, {status, "4"}},
       Open(),
       VendorResult::kContinue,
       {"s.01 if.02", "0", true, true}},
      {"raised status",
       {{kUptime, "1"}, {kTrapOid, "x"}, {trap2, "a"}, {element, "10301"}, {status, "3"}},
       Open(),
       VendorResult::kContinue,
       {"power A", "1", true, true}},
      {"lower index wins",
       {{kUptime, "1"}, {kTrapOid, "x"}, {trap2, "a"}, {element, "101"}, {element, "10301"}},
       Open(),
       VendorResult::kContinue,
       {"Chassis", "", true, false}},
      {"settled Loc: nothing",
       {{kUptime, "1"}, {kTrapOid, "x"}, {trap2, "a"}, {element, "101"}, {status, "4"}},
       [] {
         TrapQuery q = Open("keep");
         q.is_loc = true;
         return q;
       }(),
       VendorResult::kContinue,
       {"keep", "", true, false}},
      {"fewer than three bindings",
       {{kUptime, "1"}, {element, "101"}},
       Open(),
       VendorResult::kDrop,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Step(37, c.bindings, 1, c.start);
    ASSERT_EQ(out.result, c.result);
    if (c.result == VendorResult::kDrop) continue;
    ExpectState(out.q, c.want);
    EXPECT_EQ(out.q.oid, trap2);
    EXPECT_TRUE(out.q.is_oid);
  }
}

TEST(VendorCode46, EventCode) {
  const std::string event = "1.3.6.1.4.1.46235.2.10.3";
  struct Case {
    std::string oid;
    const char* value;
    const char* flag;
  } cases[] = {{event, "1", "1"},
               {event, "4", "1"},
               {event, "5", "0"},
               {event, "7", "0"},
               {event, "9", "x"},
               {event, "", "x"},
               {"1.3.6.1.4.1.46235.2.10.4", "5", "x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oid + " = " + c.value);
    const Outcome out = Step(46, {{kUptime, "1"}, {c.oid, c.value}}, 1, Open("keep", "x"));
    ExpectState(out.q, {"keep", c.flag, true, true});
    EXPECT_EQ(out.q.oid, c.oid);
    EXPECT_TRUE(out.q.is_oid);
  }
}

TEST(VendorDispatch, FixedLocationCodesAndCodesWithoutStep) {
  const Bindings bindings{{kUptime, "1"}, {kIfIndex, "2"}};
  for (int32_t code : {101, 110}) {
    SCOPED_TRACE(code);
    ExpectState(Step(code, bindings, 1, Open("old", "1")).q, {"", "1", true, false});
  }
  for (int32_t code : {-1, 0, 4, 6, 8, 9, 11, 27, 99}) {
    SCOPED_TRACE(code);
    const Outcome out = Step(code, bindings, 1, Open("old", "1", 3));
    EXPECT_EQ(out.result, VendorResult::kContinue);
    ExpectState(out.q, {"old", "1", false, false, 3});
    EXPECT_FALSE(out.q.is_oid);
  }
}

// The second half of the code 28 step, after the device answered (or not).
TEST(VendorCode28, PortStateAgainstTheDevicesAnswer) {
  struct Case {
    const char* binding_oid;
    const char* value;
    const char* polled;
    Want want;
  } cases[] = {
      {"1.3.6.1.4.1.28000.1.2.3", "1", "0", {"port 4", "1", true, true}},
      {"1.3.6.1.4.1.28000.1.2.3", "1", "1", {"port 4", "0", true, true}},
      {"1.3.6.1.4.1.28000.1.2.3", "1", "", {"port 4", "0", true, true}},
      {"1.3.6.1.4.1.28000.1.2.0", "0", "1", {"port 1", "1", true, true}},
      {"1.3.6.1.4.1.28000.1.2.5", "0", "0", {"port 6", "0", true, true}},
      {"1.3.6.1.4.1.28000.1.2.6", "1", "0", {"keep", "x", true, true}},  // not a port event
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.binding_oid) + " = " + c.value + ", device " + c.polled);
    Trap trap({{kUptime, "1"}, {c.binding_oid, c.value}});
    TrapRecord rec;
    rec.devcode = 28;
    TrapQuery q = Open("keep", "x");
    q.oid = c.binding_oid;
    VendorContext ctx{"192.0.2.1", trap.oids, trap.values, 1, q, rec};
    EXPECT_EQ(CompleteVendorStep(ctx, c.polled), VendorResult::kContinue);
    ExpectState(q, c.want);
    EXPECT_EQ(q.oid, std::string(c.binding_oid).substr(0, 20));
  }
}

TEST(VendorCode28, TheDatabaseIsAskedForTheCommunityFirst) {
  EXPECT_EQ(Step(28, {{kUptime, "1"}, {"1.3.6.1.4.1.28000.1.2.3", "1"}}, 1).result,
            VendorResult::kAskDatabase);
}

}  // namespace
}  // namespace vd

namespace vd {
namespace {

// Arbitrary bindings never break a step: every step ends with a result the
// pass knows, and a flag that is undecided, "0" or "1".
TEST(VendorSteps, ArbitraryBindingsGiveKnownResults) {
  const std::vector<std::string> oids = {kUptime,
                                         kTrapOid,
                                         kIfIndex,
                                         kSlotText,
                                         "1.3.6.1.4.1.8886.2.1.",
                                         "1.3.6.1.4.1.8886.2.1.5.2.",
                                         "1.3.6.1.4.1.8886.2.1.6.1.3",
                                         "1.3.6.1.4.1.8886.4.1.2.1.1.1",
                                         "1.3.6.1.4.1.8886.3.1.6.2.1.3",
                                         "1.3.6.1.4.1.8886.10.1.1.2.1.1",
                                         "1.3.6.1.4.1.8886.15.1.3.1.21",
                                         "1.3.6.1.4.1.27514.1.2.4.0",
                                         "1.3.6.1.4.1.44217.1.1.1.1.10.1.1",
                                         "1.3.6.1.4.1.44217.1.1.1.7.20.1.5",
                                         "1.3.6.1.4.1.46235.2.10.3",
                                         "",
                                         ".",
                                         "1",
                                         "1.3.6.1.2.1.2.2.1.8.",
                                         "9.9.9.9.9.9.9.9.9.99"};
  const std::vector<std::string> values = {"",
                                           " ",
                                           "1",
                                           "2",
                                           "0",
                                           "-",
                                           "--",
                                           "slot-",
                                           "Slot-",
                                           "slot-1",
                                           "slot-12 ",
                                           "shelf-",
                                           "Shelf-1Slot-",
                                           "shelf-1 -",
                                           "shelf-1 ----- -",
                                           "a - b - c",
                                           "104",
                                           "10",
                                           "2147483647",
                                           "-2147483648",
                                           "99999999999",
                                           "$FFFFFFFF",
                                           "0x7FFFFFFF",
                                           "Link",
                                           "a b c normal d",
                                           "\xC0\xE1 \xFF-\x80",
                                           std::string(300, '-'),
                                           std::string(1, '\0')};
  const int32_t codes[] = {1, 2, 3, 5, 7, 9, 10, 11, 16, 20, 25, 28, 37, 46, 101, 110};
  uint32_t seed = 12345;
  auto next = [&seed](size_t n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<size_t>((seed >> 8) % n);
  };
  for (int round = 0; round < 3000; ++round) {
    Bindings bindings;
    const size_t count = next(6);
    for (size_t b = 0; b < count; ++b)
      bindings.push_back({oids[next(oids.size())], values[next(values.size())]});
    const int32_t code = codes[next(std::size(codes))];
    TrapQuery start;
    start.is_loc = next(2) == 1;
    start.is_flag = next(2) == 1;
    start.oid = oids[next(oids.size())];
    const size_t i = count == 0 ? 0 : next(count);
    SCOPED_TRACE("round " + std::to_string(round) + ", code " + std::to_string(code));
    const Outcome step = Step(code, bindings, i, start);
    // Code 28 asks the database for the community before anything else.
    EXPECT_TRUE(step.result == VendorResult::kContinue || step.result == VendorResult::kDrop ||
                (code == 28 && step.result == VendorResult::kAskDatabase));
    EXPECT_TRUE(step.q.flag.empty() || step.q.flag == "0" || step.q.flag == "1") << step.q.flag;
    const Outcome post = PostScan(code, bindings, start);
    EXPECT_EQ(post.result, VendorResult::kContinue);
    EXPECT_TRUE(post.q.flag.empty() || post.q.flag == "1") << post.q.flag;
  }
}

}  // namespace
}  // namespace vd
