// Device code 28 with its real vendor step: the read community from the
// test server, the port state asked of net-snmp's snmpd on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "../support/tarvix_db.h"
#include "db/connection.h"
#include "listener_thread.h"
#include "platform/periodic_timer.h"
#include "snmp/snmp_client.h"
#include "trap_peers.h"
#include "traps/classify.h"
#include "traps/reference_tables.h"
#include "traps/trap_listener.h"
#include "traps/vendor.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

constexpr char kDevice[] = "127.0.0.1";
constexpr char kCommunity[] = "secret";  // the test agent's community
constexpr char kTrapOid[] = "1.3.6.1.4.1.2828.0.1";
constexpr char kPortOid[] = "1.3.6.1.4.1.2828.10.20.";
constexpr char kStoredOid[] = "1.3.6.1.4.1.2828.10.";  // first 20 characters of the binding's OID

class Code28 : public testing::Test {
 protected:
  void SetUp() override {
    test::IsolateNetSnmp(dir_.path() / "net-snmp");
    test::OpenTarvix(check_);
    Clean();
    check_.Execute(
        "INSERT INTO devices (name, ip, read_com, isgroup, parentnum) VALUES (\"vendor-28 agent\", "
        "\"" +
        std::string(kDevice) + "\", \"" + kCommunity + "\", 0, 0)");
    tables_->AddTrapDevice(28, "1.3.6.1.4.1.2828");
    tables_->AddDeviceGate(kDevice, 1, 0);
  }
  void TearDown() override {
    StopListener();
    Clean();
  }
  // The device must be the only one with its address: the query takes the
  // first row of that address.
  void Clean() {
    check_.Execute("DELETE FROM devices WHERE name LIKE \"vendor-28%\" OR ip=\"" +
                   std::string(kDevice) + "\"");
    check_.Execute("DELETE FROM traphistory_buf WHERE oid LIKE \"1.3.6.1.4.1.2828.%\"");
  }

  // An agent answering 0 for port arc 3 and 1 for port arc 4.
  std::unique_ptr<test::TestAgent> StartAgent() {
    auto agent = std::make_unique<test::TestAgent>(
        agent_port_,
        std::vector<std::string>{"1.3.6.1.3.55.1.3.1.3.3 integer 0",
                                 "1.3.6.1.3.55.1.3.1.3.4 integer 1"},
        dir_.path());
    if (!agent->WaitReady(agent_port_, "1.3.6.1.3.55.1.3.1.3.3", dir_.path())) return nullptr;
    return agent;
  }

  void StartListener(std::chrono::milliseconds ask_timeout) {
    TrapListenerSettings listener_settings;
    listener_settings.port = 0;
    listener_settings.snmp_port = agent_port_;
    listener_settings.ask_timeout = ask_timeout;
    running_ =
        std::make_unique<test::ListenerThread>(loop_, in_use_, ena_, counters_, listener_settings);
  }
  void StopListener() {
    if (running_) running_->Stop();
  }
  int SendPortTrap(const std::string& port_arc, const std::string& value) {
    return test::SendWithSnmpTrap(running_->listener().local_port(),
                                  {"", kTrapOid, kPortOid + port_arc, "i", value}, dir_.path());
  }
  bool WaitStored(uint64_t count) {
    return test::WaitFor([&] { return counters_.stored + counters_.pass_error >= count; }, 20s);
  }
  std::vector<Connection::Row> Rows() {
    return check_.Query(
        "SELECT location, flag, oid, params FROM traphistory_buf WHERE oid LIKE "
        "\"1.3.6.1.4.1.2828.%\" ORDER BY n");
  }

  test::TempDir dir_{"vendor28"};
  Connection check_{test::TestDbSettings()};
  std::shared_ptr<TrapReferenceTables> tables_ = std::make_shared<TrapReferenceTables>();
  TrapTablesInUse in_use_{tables_};
  uint16_t agent_port_ = test::FreePort(SOCK_DGRAM);
  MainLoop loop_;
  std::atomic<int32_t> ena_{0};
  TrapCounters counters_;
  std::unique_ptr<test::ListenerThread> running_;
};

// The pass on its own: the question it asks, and the row after the answer.
TEST_F(Code28, PassAsksTheDeviceAndComparesItsAnswer) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  const uint16_t no_agent = test::FreePort(SOCK_DGRAM);
  const struct {
    const char* name;
    const char* port_arc;
    const char* value;
    uint16_t agent_port;
    const char* loc;
    const char* flag;
  } cases[] = {
      {"device answers 0 to a port up", "3", "1", agent_port_, "port 4", "1"},
      {"device answers 1 to a port up", "4", "1", agent_port_, "port 5", "0"},
      {"device answers 1 to a port down", "4", "0", agent_port_, "port 5", "1"},
      {"device has no such port", "5", "1", agent_port_, "port 6", "0"},
      {"no agent", "3", "1", no_agent, "port 4", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedTrap trap;
    trap.pdu_type = 7;
    trap.oids = {"1.3.6.1.2.1.1.3.0", "1.3.6.1.6.3.1.1.4.1.0", kPortOid + std::string(c.port_arc)};
    trap.values = {"100", kTrapOid, c.value};
    TrapPass pass(*tables_, kDevice, trap, DispatchTableSteps());
    // First the read community from the database, as the trap port asks it.
    ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kAskDatabase);
    const auto found = check_.Query(Code28CommunityStatement(
        pass.device_query().host, [this](std::string_view text) { return check_.Escape(text); }));
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(pass.ResumeLookup(found[0][0]), PassStatus::kAskDevice);
    const DeviceQuery& ask = pass.device_query();
    EXPECT_EQ(ask.host, kDevice);
    EXPECT_EQ(ask.community, kCommunity);
    EXPECT_EQ(ask.oid, std::string("1.3.6.1.3.55.1.3.1.3.") + c.port_arc);
    std::string polled;
    SnmpGetValue(ask.oid, ask.community, ask.host, &polled, c.agent_port);
    ASSERT_EQ(pass.Resume(polled), PassStatus::kStore);
    EXPECT_EQ(pass.row().location, c.loc);
    EXPECT_EQ(pass.row().flag, c.flag);
    EXPECT_EQ(pass.row().oid, kStoredOid);
    EXPECT_EQ(pass.row().params, kPortOid + std::string(c.port_arc) + "/" + c.flag + ";");
  }
}

// The trap port with the real dispatch table: snmptrap sends, snmpd answers.
TEST_F(Code28, TrapPortStoresThePortStateTheDeviceConfirms) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  StartListener(5000ms);
  ASSERT_EQ(SendPortTrap("3", "1"), 0);
  ASSERT_EQ(SendPortTrap("4", "1"), 0);
  ASSERT_TRUE(WaitStored(2));
  EXPECT_EQ(counters_.stored, 2u);
  EXPECT_EQ(counters_.device_questions, 2u);
  EXPECT_EQ(counters_.device_no_answer, 0u);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Connection::Row{"port 4", "1", kStoredOid, std::string(kPortOid) + "3/1;"}));
  EXPECT_EQ(rows[1], (Connection::Row{"port 5", "0", kStoredOid, std::string(kPortOid) + "4/0;"}));
}

// Without an agent the question times out and the flag is 0; the loop
// serves its timers all along.
TEST_F(Code28, WithoutAnAgentTheFlagIs0AndTimersKeepFiring) {
  StartListener(1000ms);
  std::atomic<int> ticks{0};
  std::atomic<int> ticks_when_asked{-1};
  PeriodicTimer timer(loop_, [&] { ++ticks; });
  loop_.Post([&] {
    timer.SetInterval(20);
    timer.SetEnabled(true);
  });
  ASSERT_EQ(SendPortTrap("3", "1"), 0);
  ASSERT_TRUE(test::WaitFor([&] { return counters_.device_questions == 1u; }, 10s));
  ticks_when_asked = ticks.load();
  ASSERT_TRUE(WaitStored(1));
  const int ticks_during_wait = ticks.load() - ticks_when_asked.load();
  StopListener();  // before the timer goes
  EXPECT_EQ(counters_.device_no_answer, 1u);
  EXPECT_GE(ticks_during_wait, 10);  // 20 ms ticks through a wait of about 1000 ms
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Connection::Row{"port 4", "0", kStoredOid, std::string(kPortOid) + "3/0;"}));
}

}  // namespace
}  // namespace vd
