// The trap port in process: real UDP on loopback, real MariaDB, snmptrap
// as the sender and snmpd as the device a vendor step asks.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <thread>

#include "db/schema.h"
#include "platform/periodic_timer.h"
#include "snmp/ber.h"
#include "snmp/snmp_message.h"
#include "trap_peers.h"
#include "traps/trap_listener.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

constexpr char kPortStatusOid[] = "1.3.6.1.3.55.1.3.1.3.";

// Device code 28 asks the device for the port of the binding; the answer
// decides the flag, as its parser does.
class AskingSteps : public VendorSteps {
 public:
  VendorResult Step(VendorContext& ctx, DeviceQuery* ask) override {
    if (ctx.rec.devcode != 28) return VendorResult::kContinue;
    ask->host = ctx.host;
    ask->community = "secret";
    ask->oid = kPortStatusOid + FieldFromEnd(ctx.oids[ctx.i]);
    return VendorResult::kAskDevice;
  }
  VendorResult Complete(VendorContext& ctx, const std::string& polled) override {
    ctx.q.loc = "port " + polled;
    ctx.q.flag = (ctx.values[ctx.i] == "1" && polled == "0") ? "1" : "0";
    ctx.q.is_loc = ctx.q.is_flag = true;
    return VendorResult::kContinue;
  }
  VendorResult PostScan(VendorContext&) override { return VendorResult::kContinue; }

 private:
  static std::string FieldFromEnd(const std::string& oid) { return oid.substr(oid.rfind('.') + 1); }
};

class TrapListenerTest : public testing::Test {
 protected:
  void SetUp() override {
    test::IsolateNetSnmp(folder_.path() / "net-snmp");
    check_.Connect();
    check_.Execute("CREATE DATABASE IF NOT EXISTS tarvix");
    check_.Execute("USE tarvix");
    CreateTables(check_);
    check_.Execute("DELETE FROM traphistory_buf");
    tables_.AddTrapDevice(28, "1.3.6.1.4.1.28");
    tables_.AddDeviceGate("127.0.0.1", 1, 0);
  }

  void TearDown() override { Stop(); }

  void Start(std::chrono::milliseconds ask_timeout = 5000ms) {
    DbSettings settings = test::TestDbSettings();
    settings.database = "tarvix";
    service_db_ = std::make_unique<Connection>(settings);
    service_db_->Connect();
    TrapListenerSettings listener_settings;
    listener_settings.port = 0;
    listener_settings.snmp_port = agent_port_;
    listener_settings.ask_timeout = ask_timeout;
    listener_ = std::make_unique<TrapListener>(loop_, *service_db_, tables_, ena_, counters_, listener_settings, steps_);
    listener_->Open();
    port_ = listener_->local_port();
    runner_ = std::thread([this] { loop_.Run(); });
  }

  void Stop() {
    if (!runner_.joinable()) return;
    loop_.Post([this] {
      listener_->Close();
      loop_.Stop();
    });
    runner_.join();
  }

  // Handled: stored, dropped or ignored; everything the socket read.
  bool WaitHandled(uint64_t count) {
    return test::WaitFor(
        [&] {
          return counters_.stored + counters_.store_failed + counters_.ignored_off + counters_.too_long +
                     counters_.not_decodable + counters_.not_a_trap + counters_.device_gate + counters_.slot_gate +
                     counters_.pass_error >=
                 count;
        },
        20s);
  }

  std::vector<Connection::Row> Rows() {
    return check_.Query("SELECT host, oid, location, flag, params FROM traphistory_buf ORDER BY n");
  }

  void SendRaw(const std::string& datagram, const char* from = "127.0.0.1") {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address(from), 0));
    socket.send_to(asio::buffer(datagram), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  }

  int SendTrap(const std::vector<std::string>& args) { return test::SendWithSnmpTrap(port_, args, folder_.path()); }

  test::TempDir folder_{"vd_trap_listener"};
  Connection check_{test::TestDbSettings()};
  std::unique_ptr<Connection> service_db_;
  MainLoop loop_;
  TrapReferenceTables tables_;
  std::atomic<int32_t> ena_{0};
  TrapCounters counters_;
  uint16_t agent_port_ = test::FreePort(SOCK_DGRAM);
  AskingSteps steps_;
  std::unique_ptr<TrapListener> listener_;
  std::thread runner_;
  uint16_t port_ = 0;
};

TEST_F(TrapListenerTest, TheSwitchIgnoresEveryDatagramWhileItIsSet) {
  Start();
  EXPECT_GE(listener_->receive_buffer_size(), 1 << 20);
  ena_ = 1;
  ASSERT_EQ(SendTrap({"", "1.3.6.1.4.1.99.0.1", "1.3.6.1.4.1.99.1.2", "s", "a"}), 0);
  ASSERT_TRUE(WaitHandled(1));
  EXPECT_EQ(counters_.ignored_off, 1u);
  EXPECT_EQ(counters_.decoded, 0u);
  EXPECT_TRUE(Rows().empty());

  ena_ = 0;
  ASSERT_EQ(SendTrap({"", "1.3.6.1.4.1.99.0.1", "1.3.6.1.4.1.99.1.2", "s", "a"}), 0);
  ASSERT_TRUE(WaitHandled(2));
  EXPECT_EQ(counters_.stored, 1u);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(TrapListenerTest, BadDatagramsAreCountedAndTheNextTrapIsStillStored) {
  Start();
  SnmpMessage inform;
  inform.version = kSnmpV2c;
  inform.pdu_type = kPduInformRequest;
  inform.AddBinding("1.3.6.1.2.1.1.3.0", "1", kBerTimeTicks);
  SnmpMessage odd_tag = inform;
  odd_tag.pdu_type = 0xAC;  // low bits of an SNMPv1 trap

  SendRaw(std::string(kMaxTrapDatagram + 1, '\x30'));
  SendRaw("hello");
  SendRaw(inform.EncodeMessage());
  SendRaw(odd_tag.EncodeMessage());
  ASSERT_EQ(SendTrap({"", "1.3.6.1.4.1.99.0.1", "1.3.6.1.4.1.99.1.2", "s", "a"}), 0);
  ASSERT_TRUE(WaitHandled(5));
  EXPECT_EQ(counters_.received, 5u);
  EXPECT_EQ(counters_.too_long, 1u);
  EXPECT_EQ(counters_.not_decodable, 1u);
  EXPECT_EQ(counters_.not_a_trap, 2u);
  EXPECT_EQ(counters_.stored, 1u);
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0][1], "1.3.6.1.4.1.99.0.1");
}

TEST_F(TrapListenerTest, LoopbackSendersAreStoredAs127001) {
  Start();
  SnmpMessage trap;
  trap.version = kSnmpV2c;
  trap.pdu_type = kPduTrapV2;
  trap.AddBinding("1.3.6.1.2.1.1.3.0", "1", kBerTimeTicks);
  trap.AddBinding("1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.99.0.7", kBerObjectId);
  SendRaw(trap.EncodeMessage(), "127.0.0.2");
  ASSERT_TRUE(WaitHandled(1));
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0][0], "127.0.0.1");
}

TEST_F(TrapListenerTest, AVendorStepGetsTheDevicesAnswer) {
  test::TestAgent agent(agent_port_, {"1.3.6.1.3.55.1.3.1.3.2 integer 0", "1.3.6.1.3.55.1.3.1.3.3 integer 1"},
                        folder_.path());
  ASSERT_TRUE(agent.WaitReady(agent_port_, "1.3.6.1.3.55.1.3.1.3.2", folder_.path()));
  Start();
  ASSERT_EQ(SendTrap({"", "1.3.6.1.4.1.28.0.1", "1.3.6.1.4.1.28.5.2", "i", "1"}), 0);
  ASSERT_EQ(SendTrap({"", "1.3.6.1.4.1.28.0.1", "1.3.6.1.4.1.28.5.3", "i", "1"}), 0);
  ASSERT_TRUE(WaitHandled(2));
  EXPECT_EQ(counters_.device_questions, 2u);
  EXPECT_EQ(counters_.device_no_answer, 0u);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][2], "port 0");
  EXPECT_EQ(rows[0][3], "1");
  EXPECT_EQ(rows[1][2], "port 1");
  EXPECT_EQ(rows[1][3], "0");
}

TEST_F(TrapListenerTest, WhileTheDeviceIsSilentTheLoopRunsAndTheNextTrapWaits) {
  Start(800ms);  // nothing answers on the agent port
  std::atomic<int> ticks{0};
  std::atomic<int> ticks_at_store{-1};
  PeriodicTimer timer(loop_, [&] { ++ticks; });
  loop_.Post([&] {
    timer.SetInterval(20);
    timer.SetEnabled(true);
  });
  ASSERT_EQ(SendTrap({"", "1.3.6.1.4.1.28.0.1", "1.3.6.1.4.1.28.5.2", "i", "1"}), 0);
  ASSERT_EQ(SendTrap({"", "1.3.6.1.4.1.99.0.9", "1.3.6.1.4.1.99.1.2", "s", "next"}), 0);
  ASSERT_TRUE(test::WaitFor([&] { return counters_.device_questions == 1u; }, 5s));
  // The second trap waits in the socket until the first one has ended.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(counters_.stored, 0u);
  ASSERT_TRUE(WaitHandled(2));
  ticks_at_store = ticks.load();
  Stop();  // before the timer goes
  EXPECT_EQ(counters_.device_no_answer, 1u);
  EXPECT_GE(ticks_at_store.load(), 10);  // 20 ms ticks went on through the 800 ms wait
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "1.3.6.1.4.1.28.0.1");
  EXPECT_EQ(rows[0][2], "port ");
  EXPECT_EQ(rows[0][3], "0");
  EXPECT_EQ(rows[1][1], "1.3.6.1.4.1.99.0.9");
}

}  // namespace
}  // namespace vd
