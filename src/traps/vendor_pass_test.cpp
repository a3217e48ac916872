// The vendor steps through the real classification pass: what the pass
// stores (or drops) once its own order rules have run after each step.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "traps/classify.h"
#include "traps/reference_tables.h"
#include "traps/vendor.h"

namespace vd {
namespace {

using Bindings = std::vector<std::pair<std::string, std::string>>;

constexpr char kUpTime[] = "1.3.6.1.2.1.1.3.0";
constexpr char kTrapOid[] = "1.3.6.1.6.3.1.1.4.1.0";
constexpr char kEnterprise[] = "1.3.6.1.6.3.1.1.4.3.0";
constexpr char kIfIndex[] = "1.3.6.1.2.1.2.2.1.1";
constexpr char kSlotText[] = "1.3.6.1.4.1.8886.15.1.3.1.6";

constexpr char kOpenHost[] = "10.0.0.1";  // trap_en 1
constexpr char kSlotHost[] = "10.0.0.3";  // trap_en 0, slots 5: slots 1 and 3 excluded

// One trap through the pass and what must come out of it.
struct Row {
  std::string name;
  std::string host;
  DecodedTrap trap;
  PassStatus status;
  std::string loc;   // stored location (kStore)
  std::string flag;  // stored flag text (kStore)
  int32_t qsloc;     // slot the gate judged
  std::string drop_line = "";
};

// An SNMPv2 trap of sysUpTime and the payload, without a trap OID binding.
DecodedTrap Bare(const Bindings& payload) {
  DecodedTrap t;
  t.pdu_type = 7;
  t.oids = {kUpTime};
  t.values = {"100"};
  for (const auto& [o, v] : payload) {
    t.oids.push_back(o);
    t.values.push_back(v);
  }
  return t;
}

// An SNMPv2 trap: sysUpTime, snmpTrapOID, then the payload.
DecodedTrap V2(const std::string& trap_oid, const Bindings& payload) {
  Bindings all{{kTrapOid, trap_oid}};
  all.insert(all.end(), payload.begin(), payload.end());
  return Bare(all);
}

class VendorThroughPass : public testing::Test {
 protected:
  void SetUp() override {
    // Three-digit codes first, as the device types are loaded.
    tables_.AddTrapDevice(101, "1.3.6.1.4.1.1101");
    tables_.AddTrapDevice(110, "1.3.6.1.4.1.1110");
    tables_.AddTrapDevice(1, "1.3.6.1.4.1.8886.2");
    tables_.AddTrapDevice(2, "1.3.6.1.4.1.8886.4");
    tables_.AddTrapDevice(3, "1.3.6.1.4.1.8886.3");
    tables_.AddTrapDevice(7, "1.3.6.1.4.1.8886.10");
    tables_.AddTrapDevice(5, "1.3.6.1.4.1.5005");
    tables_.AddTrapDevice(10, "1.3.6.1.4.1.1010");
    tables_.AddTrapDevice(25, "1.3.6.1.4.1.2525");
    tables_.AddTrapDevice(16, "1.3.6.1.4.1.27514");
    tables_.AddTrapDevice(20, "1.3.6.1.4.1.2020");
    tables_.AddTrapDevice(37, "1.3.6.1.4.1.44217");
    tables_.AddTrapDevice(46, "1.3.6.1.4.1.46235");
    tables_.AddTrapDevice(50, "1.3.6.1.4.1.5050");  // a family without a vendor step
    tables_.AddDeviceGate(kOpenHost, 1, 0);
    tables_.AddDeviceGate(kSlotHost, 0, 5);
  }

  void RunTable(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      TrapPass pass(tables_, row.host, row.trap);
      const PassStatus status = pass.ClassifyTrap();
      ASSERT_EQ(status, row.status);
      EXPECT_EQ(pass.query().qsloc, row.qsloc);
      if (status == PassStatus::kStore) {
        EXPECT_EQ(pass.row().location, row.loc);
        EXPECT_EQ(pass.row().flag, row.flag);
      } else {
        EXPECT_EQ(pass.drop_line(), row.drop_line);
      }
    }
  }

  TrapReferenceTables tables_;
};

TEST_F(VendorThroughPass, ChassisSlotPortFamily) {
  const std::string c1 = "1.3.6.1.4.1.8886.2.1.";
  const std::string c1trap = "1.3.6.1.4.1.8886.2.0.1";
  const std::string c2 = "1.3.6.1.4.1.8886.4.1.";
  const std::string c3 = "1.3.6.1.4.1.8886.3.1.";
  const std::string c7 = "1.3.6.1.4.1.8886.10.1.1.";
  const std::vector<Row> rows = {
      // Code 1: the parser's ch.7 s.9 is left open, and the last arc 9 makes it #9.
      {"code 1, t 5.3.7.9", kOpenHost, V2(c1trap, {{c1 + "5.3.7.9", "2"}}), PassStatus::kStore,
       "#9", "1", 9},
      {"code 1, t 6.1.4.5.6", kOpenHost, V2(c1trap, {{c1 + "6.1.4.5.6", "1"}}), PassStatus::kStore,
       "#6", "0", 5},
      // A last arc of 1 keeps the parser's location.
      {"code 1, last arc 1 keeps ch/s", kOpenHost, V2(c1trap, {{c1 + "6.1.4.3.1", "2"}}),
       PassStatus::kStore, "ch.4 s.3", "1", 3},
      {"code 1, slot 3 is excluded", kSlotHost, V2(c1trap, {{c1 + "6.1.4.3.1", "2"}}),
       PassStatus::kDrop, "", "", 3, "trap dropped, ena=0slot= 3"},
      {"code 1, slot 2 passes", kSlotHost, V2(c1trap, {{c1 + "6.1.4.2.1", "2"}}),
       PassStatus::kStore, "ch.4 s.2", "1", 2},
      {"code 1, slot 9 lies past the mask", kSlotHost, V2(c1trap, {{c1 + "5.3.7.9", "2"}}),
       PassStatus::kStore, "#9", "1", 9},
      {"code 1, shelf/slot text", kSlotHost,
       V2(c1trap, {{kSlotText, "Shelf-1Slot-2 Port-4-1"}, {c1 + "5.2.1.1", "2"}}),
       PassStatus::kStore, "ch.1 s.2 if.port.4", "1", 2},
      // The ifIndex rule settles the location; the next call of the parser empties it.
      {"code 1 empties a settled location", kOpenHost,
       V2(c1trap, {{kIfIndex, "17317888"}, {c1 + "2.5.1", "2"}}), PassStatus::kStore, "", "1", 0},
      // Code 2: ch.1 s.3 if.5 from the parser, replaced by #3 for a last arc 3.
      {"code 2, port binding last", kOpenHost,
       V2("1.3.6.1.4.1.8886.4.0.1",
          {{c2 + "2.1.1.1", "1"}, {c2 + "5.1.1.1", "3"}, {c2 + "5.4.1.3", "5"}}),
       PassStatus::kStore, "#3", "0", 0},
      {"code 2, port binding first", kOpenHost,
       V2("1.3.6.1.4.1.8886.4.0.1",
          {{c2 + "5.4.1.3", "5"}, {c2 + "2.1.1.1", "1"}, {c2 + "5.1.1.1", "3"}}),
       PassStatus::kStore, "ch.1 s.3 if.5", "1", 0},
      // Code 3: the port part is appended to what Loc holds, on every call.
      {"code 3, only the port", kOpenHost, V2("1.3.6.1.4.1.8886.3.0.1", {{c3 + "6.2.1.3", "7"}}),
       PassStatus::kStore, "if.7", "1", 0},
      {"code 3, only the port, two calls", kOpenHost,
       V2("1.3.6.1.4.1.8886.3.0.1", {{c3 + "9.9", "x"}, {c3 + "6.2.1.3", "7"}}), PassStatus::kStore,
       "if.7if.7", "1", 0},
      {"code 7, all four", kOpenHost,
       V2("1.3.6.1.4.1.8886.10.0.1", {{"1.3.6.1.4.1.8886.4.1.2.1.1.1", "1"},
                                      {c7 + "1.1.1", "2"},
                                      {c7 + "2.1.1", "3"},
                                      {c7 + "3.1.1", "4"}}),
       PassStatus::kStore, "com1 na.2 s.3 if.4", "1", 0},
      // Codes 9 and 11: the slot text parser runs after the scan.
      {"code 9, slot-12 port-4-1 up", kSlotHost,
       V2("1.3.6.1.4.1.8886.12.8.0.1",
          {{kSlotText, "slot-12 port-4-1 up"}, {kEnterprise, "1.3.6.1.4.1.8886.12.8"}}),
       PassStatus::kStore, "s.12 if.port-4", "1", 12},
      {"code 9, slot 3 is excluded", kSlotHost,
       V2("1.3.6.1.4.1.8886.12.8.0.1",
          {{kSlotText, "Slot-3 Port-2 Down"}, {kEnterprise, "1.3.6.1.4.1.8886.12.8"}}),
       PassStatus::kDrop, "", "", 3, "trap dropped, ena=0slot= 3"},
      {"code 11, interface number", kOpenHost,
       V2("1.3.6.1.4.1.8886.12.11.0.1",
          {{"1.3.6.1.4.1.8886.15.1.3.1.21", "17317888"}, {kEnterprise, "1.3.6.1.4.1.8886.12.11"}}),
       PassStatus::kStore, "s.2 if.eth-4", "0", 0},
      // Codes 101 and 110 settle an empty location: the interface status
      // rule gives only the flag.
      {"code 101", kOpenHost, V2("1.3.6.1.4.1.1101.0.1", {{"1.3.6.1.2.1.2.2.1.8.5", "2"}}),
       PassStatus::kStore, "", "1", 0},
      {"code 110", kOpenHost, V2("1.3.6.1.4.1.1110.0.1", {{"1.3.6.1.2.1.2.2.1.8.5", "1"}}),
       PassStatus::kStore, "", "0", 0},
      {"no vendor step", kOpenHost, V2("1.3.6.1.4.1.5050.0.1", {{"1.3.6.1.2.1.2.2.1.8.5", "2"}}),
       PassStatus::kStore, "if.5", "1", 0},
  };
  RunTable(rows);
}

TEST_F(VendorThroughPass, InterfaceNumbers) {
  const std::vector<Row> rows = {
      {"slot 2, eth 4", kOpenHost, V2("1.3.6.1.4.1.5050.0.1", {{kIfIndex, "17317888"}}),
       PassStatus::kStore, "s.2 if.eth-4", "", 0},
      {"zero", kOpenHost, V2("1.3.6.1.4.1.5050.0.1", {{kIfIndex, "0000"}}), PassStatus::kStore,
       "s.0 if.0", "", 0},
      {"type code 3: no prefix", kOpenHost, V2("1.3.6.1.4.1.5050.0.1", {{kIfIndex, "42758144"}}),
       PassStatus::kStore, "s.5 if.7", "", 0},
  };
  RunTable(rows);
}

TEST_F(VendorThroughPass, StatusFamilies) {
  const std::string element = "1.3.6.1.4.1.44217.1.1.1.1.10.1.1";
  const std::string status = "1.3.6.1.4.1.44217.1.1.1.7.20.1.5";
  const std::string c37trap = "1.3.6.1.4.1.44217.1.1.1.11.1";
  const std::string event46 = "1.3.6.1.4.1.46235.2.10.3";
  const std::string c46trap = "1.3.6.1.4.1.46235.2.0.1";
  const std::string c16 = "1.3.6.1.4.1.27514.1.2.4.0";
  const std::string c16trap = "1.3.6.1.4.1.27514.1.2.0.1";
  std::vector<Row> rows = {
      {"code 10, trap .4, binding .2", kOpenHost,
       V2("1.3.6.1.4.1.1010.0.4", {{"1.3.6.1.4.1.1010.1.2", "1"}}), PassStatus::kStore, "s.2", "1",
       0},
      {"code 25, trap .4, binding .2", kOpenHost,
       V2("1.3.6.1.4.1.2525.0.4", {{"1.3.6.1.4.1.2525.1.2", "1"}}), PassStatus::kStore, "if.2", "1",
       0},
      // Settled but unchanged: the generic rule no longer writes #2 and 1.
      {"code 10, trap .7", kOpenHost, V2("1.3.6.1.4.1.1010.0.7", {{"1.3.6.1.4.1.1010.1.2", "2"}}),
       PassStatus::kStore, "", "", 0},
      {"code 10, the last binding decides", kOpenHost,
       V2("1.3.6.1.4.1.1010.0.3", {{"1.3.6.1.4.1.1010.1.2", "2"}, {"1.3.6.1.4.1.1010.1.6", "1"}}),
       PassStatus::kStore, "if.6", "0", 0},
      {"code 5, OID[2] ending .7, value 7", kOpenHost,
       V2("1.3.6.1.4.1.5005.0.1", {{"1.3.6.1.4.1.5005.1.7", "7"}}), PassStatus::kStore, "if.7", "0",
       0},
      {"code 5, value 8: system", kOpenHost,
       V2("1.3.6.1.4.1.5005.0.1", {{"1.3.6.1.4.1.5005.1.7", "8"}}), PassStatus::kStore, "sys", "0",
       0},
      {"code 5, a following binding gives its own value", kOpenHost,
       V2("1.3.6.1.4.1.5005.0.1", {{"1.3.6.1.4.1.5005.1.7", "7"}, {"1.3.6.1.4.1.5005.1.9", "2"}}),
       PassStatus::kStore, "if.2", "1", 0},
      {"code 16, normal", kOpenHost, V2(c16trap, {{c16, "Link 12:30 Port3 Normal state"}}),
       PassStatus::kStore, "port3 ", "0", 0},
      {"code 16, down", kOpenHost, V2(c16trap, {{c16, "Link 12:30 Port3 Down state"}}),
       PassStatus::kStore, "port3 ", "1", 0},
      {"code 16 settles before the interface status rule", kOpenHost,
       V2(c16trap, {{"1.3.6.1.2.1.2.2.1.8.5", "2"}}), PassStatus::kStore, "", "", 0},
      {"code 20, OID[2] ending 0.3", kOpenHost,
       V2("1.3.6.1.4.1.2020.0.1", {{"1.3.6.1.4.1.2020.1.0.3", "1"}}), PassStatus::kStore, "slot 4",
       "1", 0},
      {"code 20, OID[2] ending 5.3", kOpenHost,
       V2("1.3.6.1.4.1.2020.0.1", {{"1.3.6.1.4.1.2020.1.5.3", "0"}}), PassStatus::kStore,
       "slot 6.port 4", "0", 0},
      {"code 20, two-digit last arc", kOpenHost,
       V2("1.3.6.1.4.1.2020.0.1", {{"1.3.6.1.4.1.2020.1.0.13", "1"}}), PassStatus::kDrop, "", "",
       0},
      {"code 20, fewer than three bindings", kOpenHost, Bare({{"1.3.6.1.4.1.2020.1.5.3", "1"}}),
       PassStatus::kDrop, "", "", 0},
      {"code 37, fewer than three bindings", kOpenHost, Bare({{kEnterprise, c37trap}}),
       PassStatus::kDrop, "", "", 0},
      {"code 46, value 5", kOpenHost,
       V2(c46trap, {{"1.3.6.1.4.1.46235.2.10.2", "a"}, {event46, "5"}}), PassStatus::kStore, "",
       "0", 0},
      {"code 46, value 9: settled, unchanged", kOpenHost,
       V2(c46trap, {{"1.3.6.1.4.1.46235.2.10.2", "a"}, {event46, "9"}}), PassStatus::kStore, "", "",
       0},
      {"code 46, value 1", kOpenHost,
       V2(c46trap, {{"1.3.6.1.4.1.46235.2.10.2", "a"}, {event46, "1"}}), PassStatus::kStore, "",
       "1", 0},
      {"code 46, summary without index 3", kOpenHost, V2(c46trap, {{event46, "5"}}),
       PassStatus::kDrop, "", "", 0},
  };
  const struct {
    const char* value;
    const char* loc;
  } elements[] = {{"1040100", "s.01"},  {"1040102", "s.01 if.02"}, {"10301", "power A"},
                  {"10302", "power B"}, {"10202", "fan B"},        {"101", "Chassis"}};
  for (const auto& e : elements) {
    rows.push_back({std::string("code 37 element ") + e.value, kOpenHost,
                    V2(c37trap, {{element, e.value}, {status, "3"}}), PassStatus::kStore, e.loc,
                    "1", 0});
  }
  rows.push_back({"code 37 status 4 clears", kOpenHost,
                  V2(c37trap, {{element, "101"}, {status, "4"}}), PassStatus::kStore, "Chassis",
                  "0", 0});
  RunTable(rows);
}

// Codes 37 and 46 store the OID their preparation chose; a binding whose
// last arc is 1 becomes the row's second OID.
TEST_F(VendorThroughPass, StoredTrapOidOfCodes37And46) {
  const std::string element = "1.3.6.1.4.1.44217.1.1.1.1.10.1.1";
  const struct {
    DecodedTrap trap;
    std::string oid;
    std::string oid2;
  } cases[] = {
      {V2("1.3.6.1.4.1.44217.1.1.1.11.1",
          {{element, "101"}, {"1.3.6.1.4.1.44217.1.1.1.7.20.1.5", "4"}}),
       element, element},
      {V2("1.3.6.1.4.1.46235.2.0.1",
          {{"1.3.6.1.4.1.46235.2.10.2", "a"}, {"1.3.6.1.4.1.46235.2.10.3", "5"}}),
       "1.3.6.1.4.1.46235.2.10.3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    TrapPass pass(tables_, kOpenHost, c.trap);
    ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kStore);
    EXPECT_EQ(pass.row().oid, c.oid);
    EXPECT_EQ(pass.row().oid2, c.oid2);
  }
}

}  // namespace
}  // namespace vd
