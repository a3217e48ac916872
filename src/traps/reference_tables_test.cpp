#include "traps/reference_tables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/numbers.h"

namespace vd {
namespace {

TEST(SlotMaskTextTest, OneCharacterPerSlotFromSlotOne) {
  const struct {
    int32_t value;
    const char* text;
  } cases[] = {
      {0, ""},    {-1, ""},    {-2147483647 - 1, ""},
      {1, "1"},   {2, "01"},   {5, "101"},
      {6, "011"}, {8, "0001"}, {2147483647, "1111111111111111111111111111111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(SlotMaskText(c.value), c.text);
  }
}

TEST(IntegerOfTest, NumbersOrZero) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"42", 42},        {"-7", -7},
      {"+3", 3},         {"", 0},
      {"abc", 0},        {"12x", 0},
      {" 5", 0},         {"2147483647", 2147483647},
      {"2147483648", 0}, {"-2147483648", -2147483647 - 1},
      {"0x10", 16},      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IntegerOf(c.text), c.value);
  }
}

class TablesTest : public testing::Test {
 protected:
  TrapReferenceTables tables_;
};

TEST_F(TablesTest, DevcodeByOidTakesTheFirstFamilyInLoadOrder) {
  // Three-digit codes are loaded before one-digit codes.
  tables_.AddTrapDevice(101, "1.3.6.1.4.1.8886.2");
  tables_.AddTrapDevice(1, "1.3.6.1.4.1.8886");
  const struct {
    const char* oid;
    int32_t devcode;
  } cases[] = {
      {"1.3.6.1.4.1.8886.2.1.5", 101}, {"1.3.6.1.4.1.8886.2", 101},
      {"1.3.6.1.4.1.8886.20", 101},  // plain text prefix, no component boundary
      {"1.3.6.1.4.1.8886.3.1", 1},     {"1.3.6.1.4.1.888", -1},  // shorter than every devoid
      {"1.3.6.1.2.1.1.3.0", -1},       {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    EXPECT_EQ(tables_.DevcodeByOid(c.oid), c.devcode);
  }
}

TEST_F(TablesTest, AnEmptyDevoidMatchesEveryOidAtItsPlace) {
  tables_.AddTrapDevice(5, "1.3.6.1.4.1.9");
  tables_.AddTrapDevice(7, "");
  tables_.AddTrapDevice(8, "1.3.6.1.4.1.10");
  EXPECT_EQ(tables_.DevcodeByOid("1.3.6.1.4.1.9.1"), 5);
  EXPECT_EQ(tables_.DevcodeByOid("1.3.6.1.4.1.10.1"), 7);
  EXPECT_EQ(tables_.DevcodeByOid(""), 7);
}

TEST_F(TablesTest, TrapIndexKeepsTheLastCharacterOfTheDevoid) {
  tables_.AddTrapDevice(101, "1.3.6.1.4.1.8886.2");
  tables_.AddTrapDevice(3, "");
  tables_.AddTrapDevice(101, "9.9");  // a second family of code 101 is never used
  const struct {
    int32_t devcode;
    const char* oid;
    int32_t index;
  } cases[] = {
      {101, "1.3.6.1.4.1.8886.2.1.5.7", 2157},
      {101, "1.3.6.1.4.1.8886.2", 2},
      {101, "1.3.6.1.4.1.8886.", 0},                       // position 18 is past the end
      {101, "1.3.6.1.4.1.8886.2.1.2.3.4.5.6.7.8.9.1", 0},  // does not fit 32 bits
      {101, "1.3.6.1.4.1.8886.2.x", 0},                    // not a number
      {3, "1.3.6", 136},                                   // empty devoid: the whole OID
      {44, "1.3.6.1", 0},                                  // no family with this code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    EXPECT_EQ(tables_.TrapIndex(c.devcode, c.oid), c.index);
  }
}

TEST_F(TablesTest, MatchTrapRecordCompletesTheRecordFromTheFirstDefinition) {
  tables_.AddTrapDevice(101, "1.3.6.1.4.1.8886.2");
  TrapRecord first;
  first.oid = "1.3.6.1.4.1.8886.2.1.5";
  first.oid2 = "1.3.6.1.4.1.8886.2.1.6";
  first.devcode = 101;
  first.level = 3;
  first.level2 = -1;
  first.param = 2;
  first.ena = 0;
  tables_.AddTrapRecord(first);
  TrapRecord second = first;
  second.level = 9;  // same key, later in load order: never found
  tables_.AddTrapRecord(second);

  TrapRecord rec;
  rec.devcode = -1;
  rec.qslot_dis = "stale";
  EXPECT_EQ(tables_.MatchTrapRecord("1.3.6.1.4.1.8886.2.1.5", rec), 101);
  EXPECT_EQ(rec.oid2, "1.3.6.1.4.1.8886.2.1.6");
  EXPECT_EQ(rec.level, 3);
  EXPECT_EQ(rec.level2, -1);
  EXPECT_EQ(rec.param, 2);
  EXPECT_EQ(rec.index, 215);
  EXPECT_EQ(rec.ena, 0);  // the whole record is replaced, ena included
  EXPECT_EQ(rec.qslot_dis, "");
}

TEST_F(TablesTest, MatchTrapRecordWithoutDefinitionKeepsTheRecord) {
  tables_.AddTrapDevice(101, "1.3.6.1.4.1.8886.2");
  TrapRecord rec;
  rec.devcode = -1;
  rec.level2 = 4;
  EXPECT_EQ(tables_.MatchTrapRecord("1.3.6.1.4.1.8886.2.9", rec), 101);
  EXPECT_EQ(rec.ena, 1);
  EXPECT_EQ(rec.index, 29);
  EXPECT_EQ(rec.level2, 4);

  // A device code set before (by the enterprise scan) is kept.
  TrapRecord preset;
  preset.devcode = 9;
  EXPECT_EQ(tables_.MatchTrapRecord("1.3.6.1.4.1.8886.2.9", preset), 9);
}

TEST_F(TablesTest, GenericTrapsAreLookedUpWithDeviceCodeZero) {
  tables_.AddTrapDevice(4, "1.3.6.1.6");
  TrapRecord def;
  def.oid = "1.3.6.1.6.3.1.1.5.3";
  def.devcode = 0;
  def.level2 = -1;
  tables_.AddTrapRecord(def);
  for (int32_t preset : {-1, 11}) {
    SCOPED_TRACE(preset);
    TrapRecord rec;
    rec.devcode = preset;
    EXPECT_EQ(tables_.MatchTrapRecord("1.3.6.1.6.3.1.1.5.3", rec), 0);
    EXPECT_EQ(rec.level2, -1);
  }
}

TEST_F(TablesTest, LongTextsAreCutAtLoadSoTheFullOidNeverMatches) {
  const std::string long_oid = "1.3.6.1.4.1.8886.2.1.5.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1";  // 55
  ASSERT_GT(long_oid.size(), 50u);
  TrapRecord def;
  def.oid = long_oid;
  def.devcode = 0;
  def.level2 = -1;
  tables_.AddTrapRecord(def);
  EXPECT_EQ(tables_.trap_list().at(0).oid, long_oid.substr(0, 50));
  TrapRecord rec;
  rec.devcode = 0;
  tables_.MatchTrapRecord(long_oid, rec);
  EXPECT_EQ(rec.level2, 0);
  tables_.MatchTrapRecord(long_oid.substr(0, 50), rec);
  EXPECT_EQ(rec.level2, -1);

  tables_.AddTrapDevice(1, long_oid);
  EXPECT_EQ(tables_.trap_devices().at(0).devoid.size(), 50u);
}

TEST_F(TablesTest, CapacitiesIgnoreFurtherRows) {
  for (int i = 0; i < 130; ++i) tables_.AddTrapDevice(i, "1." + std::to_string(i));
  EXPECT_EQ(tables_.trap_device_count(), 128u);
  for (int i = 0; i < 101; ++i) tables_.AddDeviceGate("10.0.0." + std::to_string(i), 1, 0);
  EXPECT_EQ(tables_.device_gate_count(), 100u);
  EXPECT_EQ(tables_.DeviceGateOf("10.0.0.99"), (DeviceGate{1, 0}));
  EXPECT_EQ(tables_.DeviceGateOf("10.0.0.100"), std::nullopt);  // the 101st device
}

TEST_F(TablesTest, GateLookupsUseTheFirstEntryOfAHost) {
  tables_.AddDeviceGate("10.0.0.1", 0, 5);
  tables_.AddDeviceGate("10.0.0.1", 1, 0);
  tables_.AddDeviceGate("10.0.0.2", 7, -3);
  EXPECT_EQ(tables_.DeviceGateOf("10.0.0.1"), (DeviceGate{0, 5}));
  EXPECT_EQ(tables_.DeviceGateOf("10.0.0.2"), (DeviceGate{7, -3}));
  EXPECT_EQ(tables_.DeviceGateOf("10.0.0.3"), std::nullopt);
  EXPECT_EQ(tables_.DeviceGateOf("10.0.0.10"), std::nullopt);
  // Negative values survive the packing of both fields into one word.
  tables_.SetDeviceGate("10.0.0.2", INT32_MIN, INT32_MAX);
  EXPECT_EQ(tables_.DeviceGateOf("10.0.0.2"), (DeviceGate{INT32_MIN, INT32_MAX}));
}

TEST_F(TablesTest, SetDeviceGateChangesEveryEntryOfTheIpAndAddsNone) {
  tables_.AddDeviceGate("10.0.0.1", 1, 0);
  tables_.AddDeviceGate("10.0.0.2", 1, 0);
  tables_.AddDeviceGate("10.0.0.1", 1, 0);
  EXPECT_EQ(tables_.SetDeviceGate("10.0.0.1", 0, 6), 2);
  EXPECT_EQ(tables_.SetDeviceGate("10.0.0.9", 0, 6), 0);
  EXPECT_EQ(tables_.device_gate_count(), 3u);
  EXPECT_EQ(tables_.DeviceGateOf("10.0.0.1"), (DeviceGate{0, 6}));
  EXPECT_EQ(tables_.DeviceGateOf("10.0.0.2"), (DeviceGate{1, 0}));
}

// A command thread flips flag and slots together; the reader sees either
// the old pair or the new one, never the new flag with the old slots.
TEST_F(TablesTest, GateChangesFromAnotherThreadChangeFlagAndSlotsTogether) {
  tables_.AddDeviceGate("10.0.0.1", 0, 0);
  std::thread writer([this] {
    for (int i = 0; i < 20000; ++i) {
      const int32_t v = (i & 1) ? 1 : 0;
      tables_.SetDeviceGate("10.0.0.1", v, v ? -1 : 0);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    const DeviceGate gate = tables_.DeviceGateOf("10.0.0.1").value();
    ASSERT_TRUE(gate == (DeviceGate{0, 0}) || gate == (DeviceGate{1, -1}))
        << gate.trap_en << " " << gate.slots;
  }
  writer.join();
}

// The command port's gate changes go to the tables in use; those made while
// a load is in flight reach the loaded tables too, the last one of an
// address counting; a failed load keeps none for the next.
TEST(TrapTablesInUseTest, GateChangesDuringALoadReachTheLoadedTables) {
  const auto tables = [](std::initializer_list<const char*> ips) {
    auto t = std::make_shared<TrapReferenceTables>();
    for (const char* ip : ips) t->AddDeviceGate(ip, 1, 0);
    return t;
  };
  TrapTablesInUse in_use(tables({"10.0.0.1"}));
  EXPECT_EQ(in_use.SetDeviceGate("10.0.0.1", 0, 4), 1);
  EXPECT_EQ(in_use.Current()->DeviceGateOf("10.0.0.1"), (DeviceGate{0, 4}));
  // No load was in flight: the loaded tables have the database's values.
  in_use.Swap(tables({"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(in_use.Current()->DeviceGateOf("10.0.0.1"), (DeviceGate{1, 0}));

  in_use.BeginLoad();
  EXPECT_EQ(in_use.SetDeviceGate("10.0.0.2", 0, 1), 1);
  EXPECT_EQ(in_use.SetDeviceGate("10.0.0.2", 0, 6), 1);
  EXPECT_EQ(in_use.SetDeviceGate("10.0.0.3", 0, 2), 0);  // a device the load brings
  EXPECT_EQ(in_use.Current()->DeviceGateOf("10.0.0.2"), (DeviceGate{0, 6}));
  const auto replaced = in_use.Swap(tables({"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(replaced->device_gate_count(), 2u);
  EXPECT_EQ(in_use.Current()->DeviceGateOf("10.0.0.1"), (DeviceGate{1, 0}));
  EXPECT_EQ(in_use.Current()->DeviceGateOf("10.0.0.2"), (DeviceGate{0, 6}));
  EXPECT_EQ(in_use.Current()->DeviceGateOf("10.0.0.3"), (DeviceGate{0, 2}));

  in_use.BeginLoad();
  in_use.SetDeviceGate("10.0.0.1", 0, 9);
  in_use.EndLoad();
  in_use.Swap(tables({"10.0.0.1"}));
  EXPECT_EQ(in_use.Current()->DeviceGateOf("10.0.0.1"), (DeviceGate{1, 0}));
}

// Swaps on one thread, gate changes on another: every change finds the
// address in complete tables, and readers keep the tables they took.
TEST(TrapTablesInUseTest, GateChangesFromAnotherThreadDuringSwaps) {
  const auto loaded = [] {
    auto t = std::make_shared<TrapReferenceTables>();
    t->AddDeviceGate("10.0.0.1", 1, 0);
    t->AddDeviceGate("10.0.0.2", 1, 0);
    return t;
  };
  TrapTablesInUse in_use(loaded());
  std::atomic<int> missed{0};
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) {
      if (in_use.SetDeviceGate("10.0.0.2", i & 1, i) != 1) ++missed;
    }
  });
  for (int i = 0; i < 500; ++i) {
    const auto held = in_use.Current();
    in_use.BeginLoad();
    in_use.Swap(loaded());
    ASSERT_EQ(held->device_gate_count(), 2u);
    ASSERT_TRUE(held->DeviceGateOf("10.0.0.1").has_value());
  }
  writer.join();
  EXPECT_EQ(missed.load(), 0);
}

}  // namespace
}  // namespace vd
