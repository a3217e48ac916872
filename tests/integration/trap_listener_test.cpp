// The trap port in process: real UDP on loopback, real MariaDB, snmptrap
// as the sender and snmpd as the device a vendor step asks.
#include "traps/trap_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <thread>

#include "../support/tarvix_db.h"
#include "base/log.h"
#include "listener_thread.h"
#include "platform/periodic_timer.h"
#include "snmp/ber.h"
#include "snmp/snmp_message.h"
#include "trap_peers.h"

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

// The trap whose statement fails in a burst, and the repair path it takes.
struct BurstFailure {
  int trap;
  const char* log_line;
};

class TrapListenerTest : public testing::Test {
 protected:
  // A burst of raises and clears of one alarm in which `failures` fail.
  void BurstWithFailures(bool batch_statements, const std::vector<BurstFailure>& failures);

  void SetUp() override {
    test::IsolateNetSnmp(folder_.path() / "net-snmp");
    test::PrepareTrapDatabase(check_, {"traphistory_buf"});
    tables_->AddTrapDevice(28, "1.3.6.1.4.1.28");
    tables_->AddDeviceGate("127.0.0.1", 1, 0);
  }

  void TearDown() override { Stop(); }

  void Start(std::chrono::milliseconds ask_timeout = 5000ms, size_t queue = 200000,
             bool batch_statements = true) {
    TrapListenerSettings listener_settings;
    listener_settings.store.batch_statements = batch_statements;
    listener_settings.queue_datagrams = queue;
    listener_settings.port = 0;
    listener_settings.snmp_port = agent_port_;
    listener_settings.ask_timeout = ask_timeout;
    running_ = std::make_unique<test::ListenerThread>(loop_, in_use_, ena_, counters_,
                                                      listener_settings, steps_);
    session_ = running_->session().Stats().connection_id;
    port_ = running_->listener().local_port();
  }

  void Stop() {
    if (running_) running_->Stop();
  }

  // Handled: stored, dropped or ignored; everything the socket read.
  bool WaitHandled(uint64_t count) {
    return test::WaitFor(
        [&] {
          return counters_.stored + counters_.store_failed + counters_.ignored_off +
                     counters_.too_long + counters_.not_decodable + counters_.not_a_trap +
                     counters_.device_gate + counters_.slot_gate + counters_.pass_error >=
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
    socket.send_to(asio::buffer(datagram),
                   asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  }

  // `count` SNMPv2c traps of one alarm with request ids 0, 1, ...: the even
  // ones raise it, the odd ones clear it.
  void SendBurst(int count) {
    asio::io_context io;
    asio::ip::udp::socket socket(io,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port_);
    for (int i = 0; i < count; ++i) {
      SnmpMessage trap;
      trap.version = kSnmpV2c;
      trap.pdu_type = kPduTrapV2;
      trap.id = i;
      trap.AddBinding("1.3.6.1.2.1.1.3.0", "1", kBerTimeTicks);
      trap.AddBinding("1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.99.0.7", kBerObjectId);
      trap.AddBinding("1.3.6.1.2.1.2.2.1.8.3", i % 2 ? "1" : "2",
                      kBerInteger);  // raise, clear, ...
      socket.send_to(asio::buffer(trap.EncodeMessage()), to);
    }
  }

  int SendTrap(const std::vector<std::string>& args) {
    return test::SendWithSnmpTrap(port_, args, folder_.path());
  }

  test::TempDir folder_{"vd_trap_listener"};
  Connection check_{test::TestDbSettings()};
  MainLoop loop_;
  std::shared_ptr<TrapReferenceTables> tables_ = std::make_shared<TrapReferenceTables>();
  TrapTablesInUse in_use_{tables_};
  std::atomic<int32_t> ena_{0};
  TrapCounters counters_;
  uint16_t agent_port_ = test::FreePort(SOCK_DGRAM);
  AskingSteps steps_;
  std::unique_ptr<test::ListenerThread> running_;
  uint16_t port_ = 0;
  uint64_t session_ = 0;  // the listener's database session
};

TEST_F(TrapListenerTest, TheSwitchIgnoresEveryDatagramWhileItIsSet) {
  Start();
  EXPECT_GE(running_->listener().receive_buffer_size(), 1 << 20);
  ena_ = 1;
  ASSERT_EQ(SendTrap({"", "1.3.6.1.4.1.99.0.1", "1.3.6.1.4.1.99.1.2", "s", "a"}), 0);
  ASSERT_TRUE(WaitHandled(1)) << counters_.Format();
  EXPECT_EQ(counters_.ignored_off, 1u);
  EXPECT_EQ(counters_.decoded, 0u);
  EXPECT_TRUE(Rows().empty());

  ena_ = 0;
  ASSERT_EQ(SendTrap({"", "1.3.6.1.4.1.99.0.1", "1.3.6.1.4.1.99.1.2", "s", "a"}), 0);
  ASSERT_TRUE(WaitHandled(2)) << counters_.Format();
  EXPECT_EQ(counters_.stored, 1u) << counters_.Format();
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(TrapListenerTest, AKilledDatabaseSessionIsReopenedForTheNextTrap) {
  Start();
  ASSERT_EQ(SendTrap({"", "1.3.6.1.4.1.99.0.1", "1.3.6.1.4.1.99.1.2", "s", "a"}), 0);
  ASSERT_TRUE(WaitHandled(1)) << counters_.Format();
  check_.Execute("KILL " + std::to_string(session_));
  ASSERT_EQ(SendTrap({"", "1.3.6.1.4.1.99.0.2", "1.3.6.1.4.1.99.1.2", "s", "b"}), 0);
  ASSERT_TRUE(WaitHandled(2)) << counters_.Format();
  EXPECT_EQ(counters_.stored, 2u) << counters_.Format();
  // The lost session kept the trap on the spool until it was reopened. The
  // spool position is committed just after the row, on the loop's thread.
  EXPECT_TRUE(test::WaitFor([&] { return counters_.spooled == counters_.replayed; },
                            std::chrono::seconds(5)))
      << counters_.spooled << " spooled, " << counters_.replayed << " replayed";
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1], "1.3.6.1.4.1.99.0.2");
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
  ASSERT_TRUE(WaitHandled(5)) << counters_.Format();
  EXPECT_EQ(counters_.received, 5u);
  EXPECT_EQ(counters_.too_long, 1u);
  EXPECT_EQ(counters_.not_decodable, 1u);
  EXPECT_EQ(counters_.not_a_trap, 2u);
  EXPECT_EQ(counters_.stored, 1u) << counters_.Format();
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
  ASSERT_TRUE(WaitHandled(1)) << counters_.Format();
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0][0], "127.0.0.1");
}

TEST_F(TrapListenerTest, ABurstIsStoredWholeAndInArrivalOrder) {
  // The datagrams queue in the socket while the first ones are stored, so
  // their statements share transactions.
  Start();
  constexpr int kBurst = 300;
  SendBurst(kBurst);
  ASSERT_TRUE(WaitHandled(kBurst)) << counters_.Format();
  EXPECT_EQ(counters_.stored, static_cast<uint64_t>(kBurst)) << counters_.Format();
  const auto rows = check_.Query("SELECT trapid, flag FROM traphistory_buf ORDER BY n");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(rows[i][0], std::to_string(i));
    // Each raise was cleared by the trap after it; the last row stays as sent.
    const char* flag = (i % 2) ? "0" : (i + 1 < kBurst ? "5" : "1");
    ASSERT_EQ(rows[i][1], flag) << i;
  }
}

TEST_F(TrapListenerTest, WhatTheQueueCannotTakeWaitsInTheJournalAndIsStoredInOrder) {
  Start(5000ms, 20);
  constexpr int kBurst = 2000;
  SendBurst(kBurst);
  ASSERT_TRUE(test::WaitFor(
      [&] {
        return counters_.received == kBurst && counters_.stored == static_cast<uint64_t>(kBurst);
      },
      20s))
      << counters_.Format();
  // The queue of 20 overflowed: those datagrams waited on disk, and every
  // one was read back.
  EXPECT_GT(counters_.spooled, 0u);
  EXPECT_EQ(counters_.spooled, counters_.replayed);
  EXPECT_EQ(counters_.queue_full, 0u);
  EXPECT_EQ(counters_.kernel_drops, 0u);
  // In arrival order, each once.
  const auto rows = check_.Query("SELECT trapid FROM traphistory_buf ORDER BY n");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(rows[i][0], std::to_string(i));
}

// Trap 100's insert fails; one statement after the other, the clear of trap
// 201 also fails on row 200, once (the MyISAM flag row is not rolled back
// with the failed statement).
TEST_F(TrapListenerTest, AFailingTrapInABurstIsRepairedAndTheOthersAreStoredInOrder) {
  BurstWithFailures(false, {{100, "   REPAIR TABLE traphistory_buf INSERT\r\n"},
                            {201, "   REPAIR TABLE traphistory_buf HYst\r\n"}});
}

// Batched, a clear changes the rows of its own segment in memory, so an
// update trigger does not see every change: only the insert fails here.
TEST_F(TrapListenerTest, AFailingTrapInABatchedBurstIsRepairedAndTheOthersAreStoredInOrder) {
  BurstWithFailures(true, {{100, "   REPAIR TABLE traphistory_buf INSERT\r\n"}});
}

void TrapListenerTest::BurstWithFailures(bool batch_statements,
                                         const std::vector<BurstFailure>& failures) {
  test::TempDir logs("vd_trap_listener_logs");
  SetLogLevel(1);
  OpenServiceLog(logs.str(), "test");
  auto drop = [this] {
    check_.Execute("DROP TRIGGER IF EXISTS vd_test_burst_insert");
    check_.Execute("DROP TRIGGER IF EXISTS vd_test_burst_update");
    check_.Execute("DROP TABLE IF EXISTS vd_test_fail_once");
  };
  drop();
  check_.Execute(
      "CREATE TRIGGER vd_test_burst_insert BEFORE INSERT ON traphistory_buf FOR EACH ROW "
      "IF NEW.trapid = 100 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no insert'; END IF");
  const bool update_fails = failures.back().trap == 201;
  if (update_fails) {
    check_.Execute("CREATE TABLE vd_test_fail_once (n INTEGER) ENGINE=MyISAM");
    check_.Execute("INSERT INTO vd_test_fail_once VALUES (1)");
    check_.Execute(
        "CREATE TRIGGER vd_test_burst_update BEFORE UPDATE ON traphistory_buf FOR EACH ROW "
        "IF OLD.trapid = 200 AND (SELECT COUNT(*) FROM vd_test_fail_once) > 0 THEN "
        "DELETE FROM vd_test_fail_once; "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no update'; END IF");
  }
  Start(5000ms, 200000, batch_statements);
  constexpr int kBurst = 300;
  SendBurst(kBurst);
  const bool handled = WaitHandled(kBurst);
  Stop();
  drop();
  ASSERT_TRUE(handled);
  EXPECT_EQ(counters_.stored, static_cast<uint64_t>(kBurst - failures.size()))
      << counters_.Format();
  EXPECT_EQ(counters_.store_failed, failures.size());
  const auto rows = check_.Query("SELECT trapid, flag FROM traphistory_buf ORDER BY n");
  ASSERT_EQ(rows.size(), kBurst - failures.size());
  size_t r = 0;
  for (int i = 0; i < kBurst; ++i) {
    if (std::any_of(failures.begin(), failures.end(),
                    [i](const BurstFailure& f) { return f.trap == i; }))
      continue;
    ASSERT_EQ(rows[r][0], std::to_string(i));
    // Row 200 keeps its raise past a failed trap 201; trap 202 raises it
    // again to 7 and trap 203 clears it, so it ends like every other raise.
    const char* flag = (i % 2) ? "0" : (i + 1 < kBurst ? "5" : "1");
    ASSERT_EQ(rows[r][1], flag) << i;
    ++r;
  }
  const std::string log = test::ReadWholeFile(ServiceLogPath());
  size_t at = 0;
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.trap);
    at = log.find(failure.log_line, at);
    ASSERT_NE(at, std::string::npos) << log;
  }
  if (update_fails) {
    EXPECT_NE(log.find("   HySt!\r\n", at), std::string::npos) << log;
    EXPECT_EQ(log.find("INSERT", log.find("HYst")), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find("HYst"), std::string::npos) << log;
  }
}

TEST_F(TrapListenerTest, AVendorStepGetsTheDevicesAnswer) {
  test::TestAgent agent(agent_port_,
                        {"1.3.6.1.3.55.1.3.1.3.2 integer 0", "1.3.6.1.3.55.1.3.1.3.3 integer 1"},
                        folder_.path());
  ASSERT_TRUE(agent.WaitReady(agent_port_, "1.3.6.1.3.55.1.3.1.3.2", folder_.path()));
  Start();
  ASSERT_EQ(SendTrap({"", "1.3.6.1.4.1.28.0.1", "1.3.6.1.4.1.28.5.2", "i", "1"}), 0);
  ASSERT_EQ(SendTrap({"", "1.3.6.1.4.1.28.0.1", "1.3.6.1.4.1.28.5.3", "i", "1"}), 0);
  ASSERT_TRUE(WaitHandled(2)) << counters_.Format();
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
  EXPECT_EQ(counters_.stored, 0u) << counters_.Format();
  ASSERT_TRUE(WaitHandled(2)) << counters_.Format();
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
