// Traps through database outages, kills and exits: the service binary, the
// private MariaDB of the test run (stopped and started here, so these tests
// run alone) and trap senders on 127.0.1.x.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../support/udp_peer.h"
#include "snmp/ber.h"
#include "snmp/snmp_message.h"
#include "trap_outage_fixture.h"

namespace vd {
namespace {

// Informs that come while the database is away are answered, to the
// address and port they came from, once their journal records are on disk;
// they are stored once it is back, and not answered a second time.
TEST_F(TrapOutageTest, InformsOfAnOutageAreAnsweredOnDiskAndStoredAfter) {
  StartService("Informs = 1\r\n");
  if (!Database("stop")) GTEST_SKIP() << "the test server was not started by scripts/mariadb.sh";
  test::UdpPeer device;
  for (int id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    SnmpMessage inform;
    inform.version = kSnmpV2c;
    inform.pdu_type = kPduInformRequest;
    inform.id = id;
    inform.AddBinding("1.3.6.1.2.1.1.3.0", std::to_string(id), kBerTimeTicks);
    inform.AddBinding("1.3.6.1.6.3.1.1.4.1.0", kLinkDown, kBerObjectId);
    device.SendTo(trap_port_, inform.EncodeMessage());
    const auto answer = device.Receive(20s);
    ASSERT_TRUE(answer);
    SnmpMessage response;
    ASSERT_TRUE(response.DecodeMessage(answer->bytes));
    EXPECT_EQ(response.pdu_type, kPduResponse);
    EXPECT_EQ(response.id, id);
  }
  EXPECT_EQ(Stats()["stored"], 0u);
  ASSERT_TRUE(Database("start"));
  std::map<std::string, uint64_t> stats;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        stats = Stats();
        return stats["stored"] >= 3;
      },
      60s));
  EXPECT_EQ(StoredNumbers(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(db_.Query("SELECT DISTINCT pdutype FROM traphistory_buf"),
            std::vector<Connection::Row>{{"6"}});
  EXPECT_EQ(stats["informs_acked"], 3u);
  EXPECT_FALSE(device.Receive(500ms));  // no second answer after the replay
  ExpectCountersAddUp(stats);
}

TEST_F(TrapOutageTest, TrapsOfAnOutageAreStoredInOrderWithTheirArrivalTime) {
  StartService();
  std::atomic<bool> sending{true};
  std::vector<int64_t> sent_at;  // seconds since the epoch, per trap
  std::thread sender([&] {
    test::TrapSenders senders;
    const auto start = std::chrono::steady_clock::now();
    // 200 traps/s, for at most 60 s.
    for (int i = 0; sending && i < 12000; ++i) {
      std::this_thread::sleep_until(start + i * 5ms);
      sent_at.push_back(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
      senders.Send(trap_port_, i);
    }
  });
  std::this_thread::sleep_for(2s);
  if (!Database("stop")) {
    sending = false;
    sender.join();
    GTEST_SKIP() << "the test server was not started by scripts/mariadb.sh";
  }
  std::this_thread::sleep_for(20s);
  ASSERT_TRUE(Database("start"));
  std::this_thread::sleep_for(2s);
  sending = false;
  sender.join();
  const int sent = static_cast<int>(sent_at.size());

  std::map<std::string, uint64_t> stats;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        stats = Stats();
        return stats["stored"] >= static_cast<uint64_t>(sent);
      },
      60s))
      << stats["stored"] << " of " << sent;
  EXPECT_EQ(StoredNumbers(), Numbers(sent));
  EXPECT_GT(stats["spooled"], 3000u);
  EXPECT_EQ(stats["replayed"], stats["spooled"]);
  ExpectCountersAddUp(stats);
  // dt is the arrival, not the time the row was written after the outage.
  size_t late = 0;
  for (const auto& row :
       db_.Query("SELECT trapid, UNIX_TIMESTAMP(dt) FROM traphistory_buf ORDER BY n")) {
    const int64_t arrived = sent_at[static_cast<size_t>(std::stoi(row[0]))];
    late += std::llabs(std::stoll(row[1]) - arrived) > 1;
  }
  EXPECT_EQ(late, 0u);
  const std::string log = ServiceLog();
  EXPECT_EQ(Count(log, "   Database connection lost: "), 1u) << log;
  EXPECT_EQ(Count(log, "   Database connection restored"), 1u) << log;
}

// The outage comes while every unit the store may send waits for the
// database (a table lock holds them), with datagrams queued behind them:
// those, and the ones that come during the outage, are left to the journal
// at once (the counters add up meanwhile), and stored once when it is back.
TEST_F(TrapOutageTest, AnOutageWithUnitsInFlightLeavesTheQueueToTheJournal) {
  StartService();
  Connection locker(test::TestDbSettings());
  test::OpenTarvix(locker);
  locker.Execute("LOCK TABLES traphistory_buf WRITE");
  test::TrapSenders senders;
  for (int i = 0; i < 1000; ++i) senders.Send(trap_port_, i);
  std::map<std::string, uint64_t> stats;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        stats = Stats();
        return stats["received"] == 1000;
      },
      10s));
  std::this_thread::sleep_for(500ms);  // the store sends what it may, and waits
  if (!Database("stop")) GTEST_SKIP() << "the test server was not started by scripts/mariadb.sh";
  for (int i = 1000; i < 1500; ++i) senders.Send(trap_port_, i);
  ASSERT_TRUE(test::WaitFor(
      [&] {
        stats = Stats();
        return stats["received"] == 1500 && stats["spooled"] == 1500;
      },
      10s))
      << "received " << stats["received"] << ", spooled " << stats["spooled"] << ", queued "
      << stats["queued"];
  EXPECT_EQ(stats["queued"], 0u);
  ExpectCountersAddUp(stats);

  ASSERT_TRUE(Database("start"));
  ASSERT_TRUE(test::WaitFor(
      [&] {
        stats = Stats();
        return stats["stored"] >= 1500;
      },
      30s))
      << stats["stored"] << " of 1500";
  EXPECT_EQ(StoredNumbers(), Numbers(1500));
  EXPECT_EQ(stats["replayed"], 1500u);
  ExpectCountersAddUp(stats);
}

TEST_F(TrapOutageTest, ASpoolLeftByAKilledServiceIsStoredOnceWithinItsLimit) {
  StartService("Spool_max_mb = 1\r\n");
  if (!Database("stop")) GTEST_SKIP() << "the test server was not started by scripts/mariadb.sh";
  test::TrapSenders senders;
  for (int i = 0; i < 100; ++i) senders.Send(trap_port_, i);
  // The store learns of the outage from its first unit; what arrives after
  // that waits in the journal whatever it holds.
  ASSERT_TRUE(test::WaitFor([&] { return Stats()["database_up"] == 0; }, 20s));
  // Not traps at all, but 8,000 bytes each: the 1 MiB spool takes about 130.
  for (int i = 0; i < 200; ++i) senders.SendRaw(trap_port_, std::string(8000, '\x30'));
  std::map<std::string, uint64_t> first;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        first = Stats();
        return first["spooled"] + first["spool_full"] == 300;
      },
      20s));
  EXPECT_GT(first["spool_full"], 0u);
  EXPECT_GE(first["spooled"], 100u);
  ExpectCountersAddUp(first);
  std::this_thread::sleep_for(300ms);  // the spool reaches the disk within 50 ms
  service_->Signal(SIGKILL);
  service_->WaitExit(10s);
  service_.reset();

  ASSERT_TRUE(Database("start"));
  StartService("Spool_max_mb = 1\r\n", true);
  std::map<std::string, uint64_t> second;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        second = Stats();
        return second["replayed"] == first["spooled"] && second["stored"] == 100;
      },
      30s))
      << second["replayed"] << " of " << first["spooled"] << ", stored " << second["stored"];
  EXPECT_EQ(StoredNumbers(), Numbers(100));
  uint64_t dropped = 0;
  for (const auto& [name, value] : second) dropped += name.starts_with("dropped_") ? value : 0;
  EXPECT_EQ(dropped, first["spooled"] - 100);
  ExpectCountersAddUp(second);
  // Every journal file that held them is gone: what is left holds nothing.
  const auto journal_bytes = [this] {
    uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home_dir_ / "spool")) {
      if (entry.path().extension() == ".spool") bytes += entry.file_size();
    }
    return bytes;
  };
  EXPECT_TRUE(test::WaitFor([&] { return journal_bytes() == 0; }, 5s)) << journal_bytes();

  // Nothing is replayed twice: the next start finds no spool.
  TearDown();
  StartService("", true);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Stats()["replayed"], 0u);
  EXPECT_EQ(StoredNumbers(), Numbers(100));
}

TEST_F(TrapOutageTest, CtlExitInABurstLosesNoTrapCountedAsStored) {
  StartService();
  constexpr int kBurst = 10000;
  test::TrapSenders senders;
  for (int i = 0; i < kBurst; ++i) senders.Send(trap_port_, i);
  std::map<std::string, uint64_t> before;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        before = Stats();
        return before["stored"] >= 500;
      },
      30s));
  ChildProcess ctl(
      {(test::BinaryDir() / "vadara_dezeva").string(), "ctl", "--home", home_dir_.string(), "exit"},
      out_.path(), "ctl");
  EXPECT_EQ(ctl.WaitExit(10s), 0);
  EXPECT_EQ(service_->WaitExit(10s), 0);
  service_.reset();
  const size_t rows = StoredNumbers().size();
  EXPECT_GE(rows, before["stored"]);

  // What was still queued went to the spool and is stored at the next start.
  StartService("", true);
  std::map<std::string, uint64_t> after;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        after = Stats();
        return after["stored"] >= kBurst - rows;
      },
      60s))
      << "stored " << after["stored"] << " of " << kBurst - rows << ", replayed "
      << after["replayed"];
  EXPECT_EQ(StoredNumbers(), Numbers(kBurst));
  EXPECT_EQ(after["stored"], kBurst - rows);
  EXPECT_EQ(after["replayed"], kBurst - rows);
  ExpectCountersAddUp(after);
}

}  // namespace
}  // namespace vd
