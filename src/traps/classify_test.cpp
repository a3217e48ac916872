#include "traps/classify.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "traps/vendor.h"

namespace vd {
namespace {

constexpr char kUpTime[] = "1.3.6.1.2.1.1.3.0";
constexpr char kTrapOid[] = "1.3.6.1.6.3.1.1.4.1.0";
constexpr char kEnterprise[] = "1.3.6.1.6.3.1.1.4.3.0";

// Definitions used below, all of family 50 (devoid 1.3.6.1.4.1.99).
constexpr char kClearingTrap[] = "1.3.6.1.4.1.99.0.2";  // oid2 = kRaisingTrap
constexpr char kRaisingTrap[] = "1.3.6.1.4.1.99.0.3";   // level2 -1
constexpr char kParamTrap[] = "1.3.6.1.4.1.99.0.4";     // param 2
constexpr char kPlainTrap[] = "1.3.6.1.4.1.99.0.5";     // no decision
constexpr char kUnknownTrap[] = "1.3.6.1.4.1.77.0.1";   // no family, no definition

constexpr char kOpenHost[] = "10.0.0.1";    // trap_en 1
constexpr char kClosedHost[] = "10.0.0.2";  // trap_en 0, slots 0
constexpr char kSlotHost[] = "10.0.0.3";    // trap_en 0, slots 5 (mask 101)

// A vendor step table for tests: each device code may get a step.
class FakeSteps : public VendorSteps {
 public:
  std::map<int32_t, std::function<VendorResult(VendorContext&, DeviceQuery*)>> steps;
  std::function<VendorResult(VendorContext&, const std::string&)> complete;
  std::vector<int32_t> post_scan_codes;

  VendorResult Step(VendorContext& ctx, DeviceQuery* ask) override {
    auto it = steps.find(ctx.rec.devcode);
    return it == steps.end() ? VendorResult::kContinue : it->second(ctx, ask);
  }
  VendorResult Complete(VendorContext& ctx, const std::string& polled) override {
    return complete ? complete(ctx, polled) : VendorResult::kContinue;
  }
  VendorResult PostScan(VendorContext& ctx) override {
    post_scan_codes.push_back(ctx.rec.devcode);
    return VendorResult::kContinue;
  }
};

class PassTest : public testing::Test {
 protected:
  void SetUp() override {
    tables_.AddTrapDevice(50, "1.3.6.1.4.1.99");
    tables_.AddTrapDevice(3, "1.3.6.1.4.1.33");
    tables_.AddTrapDevice(28, "1.3.6.1.4.1.28");
    Define(kClearingTrap, kRaisingTrap, 0, 0);
    Define(kRaisingTrap, "", -1, 0);
    Define(kParamTrap, "", 0, 2);
    Define(kPlainTrap, "", 0, 0);
    tables_.AddDeviceGate(kOpenHost, 1, 0);
    tables_.AddDeviceGate(kClosedHost, 0, 0);
    tables_.AddDeviceGate(kSlotHost, 0, 5);
  }

  void Define(const char* oid, const char* oid2, int32_t level2, int32_t param) {
    TrapRecord rec;
    rec.oid = oid;
    rec.oid2 = oid2;
    rec.devcode = 50;
    rec.level2 = level2;
    rec.param = param;
    rec.ena = 1;
    tables_.AddTrapRecord(rec);
  }

  // An SNMPv2 trap: sysUpTime, snmpTrapOID, then the payload.
  static DecodedTrap V2(const std::string& trap_oid,
                        std::vector<std::pair<std::string, std::string>> payload = {}) {
    DecodedTrap t;
    t.pdu_type = 7;
    t.request_id = 77;
    t.oids = {kUpTime, kTrapOid};
    t.values = {"12345", trap_oid};
    for (auto& [o, v] : payload) {
      t.oids.push_back(o);
      t.values.push_back(v);
    }
    return t;
  }

  TrapReferenceTables tables_;
  FakeSteps steps_;
};

TEST_F(PassTest, DefinitionDecidesTheFlag) {
  const struct {
    const char* name;
    DecodedTrap trap;
    const char* flag;
    const char* oid2;
  } cases[] = {
      {"oid2 set: a clearing trap", V2(kClearingTrap), "0", kRaisingTrap},
      {"level2 negative: raising", V2(kRaisingTrap), "1", ""},
      {"param 2, value 2: raising", V2(kParamTrap, {{"1.3.6.1.4.1.99.5.5", "2"}}), "1", ""},
      {"param 2, value 1: not raising", V2(kParamTrap, {{"1.3.6.1.4.1.99.5.5", "1"}}), "0", ""},
      {"no decision", V2(kPlainTrap), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrapPass pass(tables_, kOpenHost, c.trap, steps_);
    ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kStore);
    EXPECT_EQ(pass.row().flag, c.flag);
    EXPECT_EQ(pass.row().oid2, c.oid2);
    EXPECT_EQ(pass.row().oid, c.trap.values[1]);
    EXPECT_EQ(pass.row().host, kOpenHost);
    EXPECT_EQ(pass.row().pdu_type, 7);
    EXPECT_EQ(pass.row().request_id, 77);
    EXPECT_EQ(pass.row().device, "50");
  }
}

TEST_F(PassTest, ASettledFlagIsNotReplacedByTheDefinition) {
  // The interface status binding comes first and settles the flag.
  DecodedTrap t;
  t.pdu_type = 7;
  t.oids = {kUpTime, "1.3.6.1.2.1.2.2.1.8.4", kTrapOid};
  t.values = {"1", "1", kRaisingTrap};
  TrapPass pass(tables_, kOpenHost, t, steps_);
  ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kStore);
  EXPECT_EQ(pass.row().flag, "0");
  EXPECT_EQ(pass.row().location, "if.4");
}

TEST_F(PassTest, ParamPastTheLastBindingDropsTheTrapSilently) {
  TrapPass pass(tables_, kOpenHost, V2(kParamTrap), steps_);
  EXPECT_EQ(pass.ClassifyTrap(), PassStatus::kDrop);
  EXPECT_EQ(pass.drop_reason(), DropReason::kPassError);
  EXPECT_EQ(pass.drop_line(), "");
}

TEST_F(PassTest, DeviceGate) {
  const struct {
    const char* host;
    DecodedTrap trap;
    bool stored;
  } cases[] = {
      {kOpenHost, V2(kClearingTrap), true},
      {kClosedHost, V2(kClearingTrap), false},
      {"10.9.9.9", V2(kClearingTrap), false},  // not in the device table
      {kSlotHost, V2(kUnknownTrap, {{"1.3.6.1.4.1.77.1.2", "x"}}),
       false},  // slot 0: first mask char
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TrapPass pass(tables_, c.host, c.trap, steps_);
    const PassStatus status = pass.ClassifyTrap();
    EXPECT_EQ(status, c.stored ? PassStatus::kStore : PassStatus::kDrop);
    if (!c.stored && std::string(c.host) != kSlotHost) {
      EXPECT_EQ(pass.drop_reason(), DropReason::kDeviceGate);
      EXPECT_EQ(pass.drop_line(), "trap dropped, ena=0");
    }
  }
}

TEST_F(PassTest, SlotGateUsesTheSlotOfTheVendorStep) {
  const struct {
    int32_t slot;
    const char* line;  // empty: stored
  } cases[] = {
      {1, "trap dropped, ena=0slot= 1"}, {2, ""},
      {3, "trap dropped, ena=0slot= 3"}, {4, ""},  // past the end of the mask
      {0, "trap dropped, ena=0slot= 0"}, {-4, "trap dropped, ena=0slot= -4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    steps_.steps[50] = [&c](VendorContext& ctx, DeviceQuery*) {
      ctx.q.qsloc = c.slot;
      return VendorResult::kContinue;
    };
    TrapPass pass(tables_, kSlotHost, V2(kPlainTrap, {{"1.3.6.1.4.1.99.7.7", "x"}}), steps_);
    const PassStatus status = pass.ClassifyTrap();
    if (*c.line == '\0') {
      EXPECT_EQ(status, PassStatus::kStore);
    } else {
      ASSERT_EQ(status, PassStatus::kDrop);
      EXPECT_EQ(pass.drop_reason(), DropReason::kSlotGate);
      EXPECT_EQ(pass.drop_line(), c.line);
    }
  }
}

TEST_F(PassTest, ATrapWithoutTrapOidMeetsTheDeviceGateAtTheEnd) {
  DecodedTrap empty_v1;  // SNMPv1 of another enterprise: no bindings
  empty_v1.pdu_type = 4;
  {
    TrapPass pass(tables_, kOpenHost, empty_v1, steps_);
    ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kStore);
    EXPECT_EQ(pass.row().oid, "");
    EXPECT_EQ(pass.row().location, "");
    EXPECT_EQ(pass.row().device, "-1");
    EXPECT_EQ(pass.row().flag, "");
    EXPECT_EQ(pass.row().pdu_type, 4);
    EXPECT_EQ(pass.row().request_id, 0);
  }
  for (const char* host : {"10.9.9.9", kClosedHost}) {
    SCOPED_TRACE(host);
    TrapPass pass(tables_, host, empty_v1, steps_);
    ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kDrop);
    EXPECT_EQ(pass.drop_reason(), DropReason::kDeviceGate);
    EXPECT_EQ(pass.drop_line(), "trap dropped, ena=0");
  }
}

TEST_F(PassTest, OrdinaryBindingRules) {
  const std::string interface_value = "17317888";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> payload;
    std::string location;
    const char* flag;
  } cases[] = {
      {"interface status down", {{"1.3.6.1.2.1.2.2.1.8.7", "2"}}, "if.7", "1"},
      {"interface status up", {{"1.3.6.1.2.1.2.2.1.8.7", "1"}}, "if.7", "0"},
      {"ifIndex with a long value",
       {{"1.3.6.1.2.1.2.2.1.1.3", interface_value}},
       InterfaceName(17317888),
       "0"},
      {"plain text prefix meets the ifIndex rule",
       {{"1.3.6.1.2.1.2.2.1.10.3", interface_value}},
       InterfaceName(17317888),
       "0"},
      {"ifIndex with a short value", {{"1.3.6.1.2.1.2.2.1.1.3", "123"}}, "#3", "0"},
      {"last binding wins", {{"1.3.6.1.4.1.77.1.3", "2"}, {"1.3.6.1.4.1.77.1.4", "5"}}, "#4", "0"},
      {"last binding wins, raising",
       {{"1.3.6.1.4.1.77.1.3", "5"}, {"1.3.6.1.4.1.77.1.4", "2"}},
       "#4",
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrapPass pass(tables_, kOpenHost, V2(kUnknownTrap, c.payload), steps_);
    ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kStore);
    EXPECT_EQ(pass.row().location, c.location);
    EXPECT_EQ(pass.row().flag, c.flag);
    EXPECT_EQ(pass.row().device, "-1");
  }
}

TEST_F(PassTest, ABindingEndingInOneReplacesOid2ExceptForCodes3And7) {
  const auto trap = V2(kClearingTrap, {{"1.3.6.1.4.1.99.8.1", "a"}, {"1.3.6.1.4.1.99.9.1", "b"}});
  TrapPass pass(tables_, kOpenHost, trap, steps_);
  ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kStore);
  EXPECT_EQ(pass.row().oid2, "1.3.6.1.4.1.99.9.1");
  EXPECT_EQ(pass.row().flag, "0");
  EXPECT_EQ(pass.row().location, "");  // GenericVarbindRule never ran

  TrapPass code3(tables_, kOpenHost, V2(kUnknownTrap, {{"1.3.6.1.4.1.33.8.1", "a"}}), steps_);
  ASSERT_EQ(code3.ClassifyTrap(), PassStatus::kStore);
  EXPECT_EQ(code3.row().device, "3");
  EXPECT_EQ(code3.row().oid2, "");
  EXPECT_EQ(code3.row().location, "");
}

TEST_F(PassTest, UptimeComesOnlyFromBindingsAfterIndexZero) {
  {
    TrapPass pass(tables_, kOpenHost, V2(kPlainTrap), steps_);
    ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kStore);
    EXPECT_EQ(pass.row().uptime, "");
  }
  DecodedTrap t;  // SNMPv1 rewritten: the second copy has its uptime at index 4
  t.pdu_type = 4;
  t.oids = {kUpTime, kTrapOid, "1.3.6.1.4.1.77.1.2", kUpTime, kTrapOid, "1.3.6.1.4.1.77.1.2"};
  t.values = {"1234", "1.3.6.1.4.1.27514.1.5", "v", "1234", "1.3.6.1.6.3.1.1.5.6", "v"};
  TrapPass pass(tables_, kOpenHost, t, steps_);
  ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kStore);
  EXPECT_EQ(pass.row().uptime, "1234");
  // The enterprise trap OID found no device code, so the generic one is used.
  EXPECT_EQ(pass.row().oid, "1.3.6.1.6.3.1.1.5.6");
  EXPECT_EQ(pass.row().device, "0");
  EXPECT_EQ(pass.row().params, "1.3.6.1.4.1.77.1.2/v;1.3.6.1.4.1.77.1.2/v;");
}

TEST_F(PassTest, AnSnmpV2TrapTakesOnlyItsFirstTrapOid) {
  auto t = V2(kRaisingTrap, {{kTrapOid, kClearingTrap}});
  TrapPass pass(tables_, kOpenHost, t, steps_);
  ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kStore);
  EXPECT_EQ(pass.row().oid, kRaisingTrap);
  EXPECT_EQ(pass.row().flag, "1");
}

TEST_F(PassTest, EnterpriseScanSetsTheDeviceCode) {
  const struct {
    const char* value;
    int32_t devcode;
    bool post_scan;
  } cases[] = {
      {"1.3.6.1.4.1.8886.12.11", 11, true}, {"1.3.6.1.4.1.8886.12.19", 11, true},
      {"1.3.6.1.4.1.8886.12.8", 9, true},   {"1.3.6.1.4.1.8886.12.5", 9, true},
      {"1.3.6.1.4.1.8886.7.8", 9, true},    {"1.3.6.1.4.1.8886.2", 1, false},
      {"1.3.6.1.4.1.8886.2.1", -1, false},  {"1.3.6.1.4.1.44217.1.1.1.11.1", 37, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    steps_.post_scan_codes.clear();
    TrapPass pass(tables_, kOpenHost, V2(kUnknownTrap, {{kEnterprise, c.value}}), steps_);
    ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kStore);
    EXPECT_EQ(pass.row().device, std::to_string(c.devcode));
    EXPECT_EQ(steps_.post_scan_codes.size(), c.post_scan ? 1u : 0u);
  }
  // The Eltex-like prefix stops the scan with code 27.
  TrapPass pass(
      tables_, kOpenHost,
      V2(kUnknownTrap, {{"1.3.6.1.4.1.3808.2.2.3.1", "x"}, {kEnterprise, "1.3.6.1.4.1.8886.2"}}),
      steps_);
  ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kStore);
  EXPECT_EQ(pass.row().device, "27");
}

TEST_F(PassTest, BindingSummaryPerDeviceCode) {
  const struct {
    int32_t devcode;
    const char* params;
  } cases[] = {
      {50, "1.3.6.1.4.1.99.1.2/a;1.3.6.1.4.1.99.1.3/2;"},
      {28, "1.3.6.1.4.1.99.1.2/0;1.3.6.1.4.1.99.1.3/1;"},  // the flag after each binding
      {37, "1.3.6.1.4.1.99.1.3/2;"},                       // the last binding only
      {46, "a/2;"},                                        // values at index 2 and 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devcode);
    TrapReferenceTables tables;
    tables.AddTrapDevice(c.devcode, "1.3.6.1.4.1.99");
    tables.AddDeviceGate(kOpenHost, 1, 0);
    TrapPass pass(tables, kOpenHost,
                  V2(kUnknownTrap, {{"1.3.6.1.4.1.99.1.2", "a"}, {"1.3.6.1.4.1.99.1.3", "2"}}),
                  steps_);
    ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kStore);
    EXPECT_EQ(pass.row().params, c.params);
  }
}

TEST_F(PassTest, Code46WithoutFourBindingsDrops) {
  TrapReferenceTables tables;
  tables.AddTrapDevice(46, "1.3.6.1.4.1.99");
  tables.AddDeviceGate(kOpenHost, 1, 0);
  TrapPass pass(tables, kOpenHost, V2(kUnknownTrap, {{"1.3.6.1.4.1.99.1.2", "a"}}), steps_);
  EXPECT_EQ(pass.ClassifyTrap(), PassStatus::kDrop);
  EXPECT_EQ(pass.drop_reason(), DropReason::kPassError);
}

TEST_F(PassTest, TextsAreCutToTheColumnWidths) {
  std::vector<std::pair<std::string, std::string>> payload;
  for (int i = 0; i < 20; ++i)
    payload.push_back({"1.3.6.1.4.1.77.1." + std::to_string(i + 2), "value"});
  const std::string long_oid = std::string(kUnknownTrap) + ".11111111111111111111111111111111111";
  steps_.steps[-1] = [](VendorContext& ctx, DeviceQuery*) {
    ctx.q.loc = "a location far longer than thirty characters";
    ctx.q.is_loc = true;
    return VendorResult::kContinue;
  };
  TrapPass pass(tables_, kOpenHost, V2(long_oid, payload), steps_);
  ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kStore);
  EXPECT_EQ(pass.row().params.size(), 250u);
  EXPECT_EQ(pass.row().params.substr(0, 24), "1.3.6.1.4.1.77.1.2/value");
  EXPECT_EQ(pass.row().location, "a location far longer than thi");
  EXPECT_EQ(pass.row().oid, long_oid.substr(0, 50));
}

TEST_F(PassTest, VendorStepDropEndsThePass) {
  steps_.steps[50] = [](VendorContext&, DeviceQuery*) { return VendorResult::kDrop; };
  TrapPass pass(tables_, kOpenHost, V2(kPlainTrap, {{"1.3.6.1.4.1.99.1.2", "a"}}), steps_);
  EXPECT_EQ(pass.ClassifyTrap(), PassStatus::kDrop);
  EXPECT_EQ(pass.drop_reason(), DropReason::kPassError);

  steps_.steps[50] = [](VendorContext&, DeviceQuery*) -> VendorResult {
    throw std::out_of_range("index 2");
  };
  TrapPass throwing(tables_, kOpenHost, V2(kPlainTrap, {{"1.3.6.1.4.1.99.1.2", "a"}}), steps_);
  EXPECT_EQ(throwing.ClassifyTrap(), PassStatus::kDrop);
  EXPECT_EQ(throwing.drop_reason(), DropReason::kPassError);
}

TEST_F(PassTest, AVendorStepCanAskTheDeviceAndThePassGoesOn) {
  int asked = 0;
  steps_.steps[28] = [&asked](VendorContext& ctx, DeviceQuery* ask) {
    ++asked;
    ask->host = ctx.host;
    ask->community = "public";
    ask->oid = "1.3.6.1.3.55.1.3.1.3." + std::to_string(ctx.i);
    return VendorResult::kAskDevice;
  };
  steps_.complete = [](VendorContext& ctx, const std::string& polled) {
    ctx.q.loc = "port " + polled;
    ctx.q.flag = polled == "0" ? "1" : "0";
    ctx.q.is_loc = ctx.q.is_flag = true;
    return VendorResult::kContinue;
  };
  DecodedTrap t =
      V2("1.3.6.1.4.1.28.0.3", {{"1.3.6.1.4.1.28.1.2", "1"}, {"1.3.6.1.4.1.28.1.3", "1"}});
  TrapPass pass(tables_, kOpenHost, t, steps_);
  ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kAskDevice);
  EXPECT_EQ(pass.device_query().oid, "1.3.6.1.3.55.1.3.1.3.2");
  EXPECT_EQ(pass.device_query().host, kOpenHost);
  ASSERT_EQ(pass.Resume("1"), PassStatus::kAskDevice);
  EXPECT_EQ(pass.device_query().oid, "1.3.6.1.3.55.1.3.1.3.3");
  ASSERT_EQ(pass.Resume("0"), PassStatus::kStore);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(pass.row().location, "port 0");
  EXPECT_EQ(pass.row().flag, "1");
  EXPECT_EQ(pass.row().params, "1.3.6.1.4.1.28.1.2/0;1.3.6.1.4.1.28.1.3/1;");
}

// A reload puts new tables in use while a pass waits for a device: the pass
// finishes on the tables it started with, which live until it ends; a pass
// started after the swap meets the new ones.
TEST_F(PassTest, APassWaitingForADeviceFinishesOnTheTablesOfItsStart) {
  auto started_with = std::make_shared<TrapReferenceTables>();
  started_with->AddTrapDevice(50, "1.3.6.1.4.1.99");
  TrapRecord raising;
  raising.oid = kRaisingTrap;
  raising.devcode = 50;
  raising.level2 = -1;
  started_with->AddTrapRecord(raising);
  started_with->AddDeviceGate(kOpenHost, 1, 0);
  TrapTablesInUse in_use(started_with);
  const std::weak_ptr<const TrapReferenceTables> old_tables = started_with;
  started_with.reset();

  steps_.steps[50] = [](VendorContext&, DeviceQuery*) { return VendorResult::kAskDevice; };
  // The trap OID comes after the binding whose step asks: the definition
  // and the gate are looked up after the answer.
  DecodedTrap t;
  t.pdu_type = 7;
  t.oids = {kUpTime, "1.3.6.1.4.1.99.5.5", kTrapOid};
  t.values = {"1", "x", kRaisingTrap};
  auto waiting = std::make_unique<TrapPass>(in_use.Current(), kOpenHost, t, steps_);
  ASSERT_EQ(waiting->ClassifyTrap(), PassStatus::kAskDevice);

  // The reload: no family, no definition, the host's gate closed.
  auto reloaded = std::make_shared<TrapReferenceTables>();
  reloaded->AddDeviceGate(kOpenHost, 0, 0);
  in_use.Swap(reloaded);
  EXPECT_FALSE(old_tables.expired());
  TrapPass after(in_use.Current(), kOpenHost, t, steps_);
  ASSERT_EQ(after.ClassifyTrap(), PassStatus::kDrop);
  EXPECT_EQ(after.drop_reason(), DropReason::kDeviceGate);

  ASSERT_EQ(waiting->Resume(""), PassStatus::kStore);
  EXPECT_EQ(waiting->row().device, "50");
  EXPECT_EQ(waiting->row().flag, "1");
  waiting.reset();
  EXPECT_TRUE(old_tables.expired());
}

}  // namespace
}  // namespace vd
