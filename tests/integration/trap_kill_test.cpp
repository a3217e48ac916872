// SIGKILL of the service while it stores traps: during the replay of a spool
// and under load with the database up. Every datagram the service has read
// from its socket is stored exactly once: it is in the journal on disk
// before it is handled, and each transaction of rows writes the journal
// position with them. The service binary, the private MariaDB of the test
// run (stopped and started here) and trap senders on 127.0.1.x.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "trap_outage_fixture.h"

namespace vd {
namespace {

class TrapKillTest : public TrapOutageTest {
 protected:
  uint64_t RowCount() {
    return std::stoull(db_.Query("SELECT COUNT(*) FROM traphistory_buf")[0][0]);
  }

  // Polls the row count (every millisecond, for at most 60 s) until
  // `moment` holds, then kills the service; the rows stored when it is gone.
  uint64_t KillWhen(const std::function<bool(uint64_t rows)>& moment) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!moment(RowCount()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    service_->Signal(SIGKILL);
    EXPECT_EQ(service_->WaitExit(10s), 128 + SIGKILL);
    service_.reset();
    return RowCount();
  }

  // The service started again stores the traps after the first `rows` of
  // `total`, taken back from its journal: every trap is then stored once,
  // in order.
  void ExpectTheRestStoredOnce(uint64_t total, uint64_t rows) {
    StartService("", true);
    std::map<std::string, uint64_t> stats;
    ASSERT_TRUE(WaitStored(total - rows, &stats));
    EXPECT_EQ(StoredNumbers(), Numbers(static_cast<int>(total)));
    EXPECT_EQ(stats["stored"], total - rows);
    EXPECT_EQ(stats["replayed"], total - rows);
    ExpectCountersAddUp(stats);
  }
};

TEST_F(TrapKillTest, ASpoolReplayKilledAtSeveralMomentsStoresEveryTrapOnce) {
  constexpr uint64_t kTraps = 5000;
  StartService();
  if (!Database("stop")) GTEST_SKIP() << "the test server was not started by scripts/mariadb.sh";
  Senders senders;
  for (int i = 0; i < static_cast<int>(kTraps); ++i) {
    senders.Send(trap_port_, i);
    if (i % 500 == 499) std::this_thread::sleep_for(10ms);
  }
  std::map<std::string, uint64_t> spooled;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        spooled = Stats();
        return spooled["spooled"] == kTraps;
      },
      30s))
      << spooled["received"] << " received, " << spooled["spooled"] << " spooled";
  // The spool is on disk before the datagram is counted.
  service_->Signal(SIGKILL);
  service_->WaitExit(10s);
  service_.reset();
  ASSERT_TRUE(Database("start"));

  // The replay killed right after the start, when about a tenth is stored,
  // and about half; each time the rows so far are the first traps, once.
  const struct {
    const char* name;
    std::function<bool(uint64_t rows, uint64_t before)> moment;
  } kills[] = {
      {"right after the start", [](uint64_t, uint64_t) { return true; }},
      {"after about 10%", [](uint64_t rows, uint64_t) { return rows >= kTraps / 10; }},
      {"after about 50%", [](uint64_t rows, uint64_t) { return rows >= kTraps / 2; }},
      {"at its next row", [](uint64_t rows, uint64_t before) { return rows > before; }},
  };
  uint64_t rows = 0;
  for (const auto& kill : kills) {
    SCOPED_TRACE(kill.name);
    StartService("", true);
    const uint64_t before = rows;
    rows = KillWhen([&](uint64_t now) { return kill.moment(now, before); });
    EXPECT_LT(rows, kTraps) << "the replay ended before the kill";
    ASSERT_EQ(StoredNumbers(), Numbers(static_cast<int>(rows)));
    std::cout << "killed " << kill.name << ": " << rows << " rows\n";
  }
  EXPECT_GT(rows, kTraps / 2);

  ExpectTheRestStoredOnce(kTraps, rows);
}

TEST_F(TrapKillTest, AKillUnderLoadLosesNoTrapAndStoresNoneTwice) {
  // 20,000 traps/s for a second, the database up; the service is killed
  // with half of them stored and the rest waiting in its read-ahead queue.
  constexpr int kTraps = 20000;
  StartService();
  Senders senders;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTraps; ++i) {
    if (i % 20 == 0) std::this_thread::sleep_until(start + std::chrono::microseconds(i * 50));
    senders.Send(trap_port_, i);
  }
  std::map<std::string, uint64_t> before;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        before = Stats();
        return before["received"] + before["kernel_drops"] >= kTraps;
      },
      30s));
  ASSERT_EQ(before["kernel_drops"], 0u);
  ASSERT_LT(before["stored"], static_cast<uint64_t>(kTraps) / 2)
      << "the service stored the burst before the kill";
  const uint64_t rows = KillWhen([](uint64_t now) { return now >= kTraps / 2; });
  ASSERT_LT(rows, static_cast<uint64_t>(kTraps)) << "the service stored the burst before the kill";
  ASSERT_EQ(StoredNumbers(), Numbers(static_cast<int>(rows)));
  std::cout << "all received with " << before["stored"] << " stored and " << before["queued"]
            << " queued; killed with " << rows << " rows\n";

  ExpectTheRestStoredOnce(kTraps, rows);
}

}  // namespace
}  // namespace vd
