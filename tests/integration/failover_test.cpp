// Failover across the hosts of MYSQL_HOST: the service binary on the
// three-node Galera cluster of scripts/galera.sh under 1,000 traps/s, the
// node it uses killed with SIGKILL. Every trap is stored once on the nodes
// left, and how long traps waited (the journal bridging the switch) is
// measured and reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include "../support/galera_cluster.h"
#include "trap_senders.h"
#include "trap_service_fixture.h"

namespace vd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 1000;         // traps per second
constexpr int kTraps = 15 * kRate;  // for 15 s
constexpr auto kKillAfter = 5s;
// Bounded waits for a 2-core machine shared with other work: Galera holds
// writes ~6 s after the kill, then the backlog is stored.
constexpr auto kRunLimit = 180s;

int64_t Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class FailoverTest : public TrapServiceTest {
 protected:
  FailoverTest() : TrapServiceTest(test::GaleraCluster::NodeSettings(1)) {}

  void SetUp() override {
    if (!test::GaleraCluster::Available()) GTEST_SKIP() << "needs galera-4 and root";
    ASSERT_EQ(cluster_.Start(), 0) << cluster_.output();
    // The tables and rows on node 1; replication carries them to the others.
    TrapServiceTest::SetUp();
    Family(70, test::kLinkFamily);
    Define(test::kLinkDown, "", 70, -1);
    Define(test::kLinkUp, test::kLinkDown, 70, 0);
    Device(kLoopback, 1, 0);
    mysql_host_.clear();
    for (int node = 1; node <= 3; ++node)
      mysql_host_ += (node > 1 ? "," : "") + Host(node);
  }
  void TearDown() override {
    TrapServiceTest::TearDown();
    // Every node this test started stops, the killed one is gone already.
    if (test::GaleraCluster::Available()) {
      EXPECT_EQ(cluster_.Stop(), 0) << cluster_.output();
    }
  }

  static std::string Host(int node) {
    return "127.0.0.1:" + std::to_string(test::GaleraCluster::base_port() + node - 1);
  }
  // The node of a HOST:PORT text, 0 when it is none of the cluster's.
  static int NodeOf(const std::string& host) {
    for (int node = 1; node <= 3; ++node) {
      if (host == Host(node)) return node;
    }
    return 0;
  }

  // What `ctl stats` showed at one moment (taken when it answered).
  struct Sample {
    Clock::time_point at;
    uint64_t stored = 0;
    bool up = false;
    std::string host;
  };
  Sample TakeSample() {
    const std::string text = CtlText();
    Sample s;
    s.at = Clock::now();
    s.stored = std::strtoull(CtlField(text, "stored").c_str(), nullptr, 10);
    s.up = CtlField(text, "database_up") == "1";
    s.host = CtlField(text, "database_host");
    return s;
  }

  // The request ids in traphistory_buf on `node`, in row order, after the
  // node has applied everything the cluster committed.
  static std::vector<int> StoredIds(int node) {
    Connection db(test::GaleraCluster::NodeSettings(node));
    db.Connect();
    db.Execute("SET SESSION wsrep_sync_wait=1");
    std::vector<int> ids;
    for (const auto& row : db.Query("SELECT trapid FROM tarvix.traphistory_buf ORDER BY n"))
      ids.push_back(std::stoi(row[0]));
    return ids;
  }

  test::GaleraCluster cluster_;
};

TEST_F(FailoverTest, KillingTheNodeInUseUnderLoadStoresEveryTrapOnceOnTheOthers) {
  StartService();
  const Sample first = TakeSample();
  ASSERT_TRUE(first.up);
  ASSERT_EQ(first.host, Host(1));  // the first host of the list that answers

  // 1,000 traps/s, paced, in a thread of their own.
  std::vector<Clock::time_point> sent_at(kTraps);
  std::atomic<int> sent{0};
  std::atomic<bool> sending{true};
  auto sender = std::async(std::launch::async, [&] {
    test::TrapSenders senders;
    const auto start = Clock::now();
    for (int i = 0; i < kTraps && sending; ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::microseconds(1000000 / kRate));
      sent_at[static_cast<size_t>(i)] = Clock::now();
      senders.Send(trap_port_, i);
      sent = i + 1;
    }
  });
  // Whatever ends the test, the sender stops (its future waits for it).
  struct StopSending {
    std::atomic<bool>& sending;
    ~StopSending() { sending = false; }
  } stop_sending{sending};

  // Samples of the counters all along; after kKillAfter the node in use is
  // killed, from a thread of its own so the sampling goes on meanwhile.
  // Beside it, the peer's own figure: how long Galera holds a causal read on
  // the third node (neither the killed one nor the next the service tries)
  // after the kill, until the group has dropped the killed node.
  std::vector<Sample> samples;
  std::string killed_host;
  Clock::time_point kill_at;
  struct Killed {
    int status = -1;
    Clock::time_point read_back;  // the causal read on the third node answered
  };
  std::future<Killed> kill;
  const auto start = Clock::now();
  while (Clock::now() - start < kRunLimit) {
    samples.push_back(TakeSample());
    const Sample& s = samples.back();
    if (killed_host.empty() && s.at - start >= kKillAfter) {
      ASSERT_TRUE(s.up) << "the database was away before the kill";
      killed_host = s.host;
      const int node = NodeOf(killed_host);
      ASSERT_NE(node, 0) << killed_host;
      const int third = (node + 1) % 3 + 1;
      kill_at = Clock::now();
      kill = std::async(std::launch::async, [this, node, third] {
        Connection probe(test::GaleraCluster::NodeSettings(third));
        probe.Connect();
        probe.Execute("SET SESSION wsrep_sync_wait=1");
        Killed killed;
        killed.status = cluster_.Kill(node);
        probe.Query("SELECT COUNT(*) FROM tarvix.devices");
        killed.read_back = Clock::now();
        return killed;
      });
    }
    if (sent == kTraps && s.stored >= static_cast<uint64_t>(kTraps)) break;
    std::this_thread::sleep_for(50ms);
  }
  sender.get();
  ASSERT_FALSE(killed_host.empty());
  const Killed killed = kill.get();
  ASSERT_EQ(killed.status, 0) << cluster_.output();
  const Sample& last = samples.back();
  ASSERT_GE(last.stored, static_cast<uint64_t>(kTraps))
      << "stored " << last.stored << " of " << kTraps << " within " << Ms(kRunLimit) / 1000
      << " s";
  // On another node now, and there it stays.
  EXPECT_TRUE(last.up);
  const int now_node = NodeOf(last.host);
  EXPECT_NE(now_node, 0) << last.host;
  EXPECT_NE(last.host, killed_host);

  // Every trap exactly once, in arrival order, on each node left.
  std::vector<int> expected(kTraps);
  for (int i = 0; i < kTraps; ++i) expected[static_cast<size_t>(i)] = i;
  for (int node = 1; node <= 3; ++node) {
    if (Host(node) == killed_host) continue;
    std::vector<int> ids = StoredIds(node);
    EXPECT_EQ(ids.size(), expected.size()) << "node " << node;
    std::vector<int> counts(kTraps, 0);
    int foreign = 0;
    for (const int id : ids) {
      if (id < 0 || id >= kTraps) {
        ++foreign;
        continue;
      }
      ++counts[static_cast<size_t>(id)];
    }
    EXPECT_EQ(std::count(counts.begin(), counts.end(), 0), 0) << "traps lost on node " << node;
    EXPECT_EQ(std::count_if(counts.begin(), counts.end(), [](int c) { return c > 1; }), 0)
        << "traps stored twice on node " << node;
    EXPECT_EQ(foreign, 0) << "node " << node;
    EXPECT_TRUE(ids == expected) << "rows out of arrival order on node " << node;
  }

  const std::map<std::string, uint64_t> stats = Stats();
  EXPECT_EQ(stats.at("stored"), static_cast<uint64_t>(kTraps));
  EXPECT_EQ(stats.at("replayed"), stats.at("spooled"));
  EXPECT_EQ(stats.at("outages"), 1u);
  ExpectCountersAddUp(stats);

  // One outage in the log, on the killed host, and one restore on the new.
  const std::string log = ServiceLog();
  EXPECT_EQ(Count(log, "   Database connection lost: "), 1u) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex("   Database connection lost: [^\\n]+ \\(" + killed_host + "\\)\\r?\\n")))
      << log;
  EXPECT_EQ(Count(log, "   Database connection restored"), 1u) << log;
  std::smatch restored;
  ASSERT_TRUE(std::regex_search(
      log, restored,
      std::regex("   Database connection restored, spooled traps: ([0-9]+), host ([0-9.:]+)")))
      << log;
  EXPECT_EQ(restored[2].str(), last.host);

  // The figures. Traps are stored in arrival order, so trap i is stored by
  // the first sample whose `stored` exceeds i: its wait is that moment less
  // its sending (an upper bound, to within the sampling interval). The
  // longest wait of the traps stored before the kill shows how far behind
  // the service ran anyway on this machine.
  int64_t longest_wait_ms = 0, longest_before_kill_ms = 0;
  size_t k = 0;
  for (size_t i = 0; i < static_cast<size_t>(kTraps); ++i) {
    while (k < samples.size() && samples[k].stored <= i) ++k;
    if (k == samples.size()) break;
    const int64_t wait = Ms(samples[k].at - sent_at[i]);
    longest_wait_ms = std::max(longest_wait_ms, wait);
    if (samples[k].at < kill_at) longest_before_kill_ms = std::max(longest_before_kill_ms, wait);
  }
  int64_t restored_ms = -1;
  for (const Sample& s : samples) {
    if (s.at > kill_at && s.up && s.host != killed_host) {
      restored_ms = Ms(s.at - kill_at);
      break;
    }
  }
  const int64_t galera_hold_ms = Ms(killed.read_back - kill_at);
  const double seconds =
      std::chrono::duration<double>(sent_at.back() - sent_at.front()).count();
  const double rate = seconds > 0 ? (kTraps - 1) / seconds : 0;
  RecordProperty("traps", kTraps);
  RecordProperty("rate_per_s", static_cast<int>(rate));
  RecordProperty("restored_after_kill_ms", static_cast<int>(restored_ms));
  RecordProperty("spooled_at_restore", restored[1].str());
  RecordProperty("spooled_total", static_cast<int>(stats.at("spooled")));
  RecordProperty("longest_trap_wait_ms", static_cast<int>(longest_wait_ms));
  RecordProperty("longest_trap_wait_before_kill_ms", static_cast<int>(longest_before_kill_ms));
  RecordProperty("galera_causal_read_after_kill_ms", static_cast<int>(galera_hold_ms));
  std::printf(
      "failover: %d traps at %.0f/s, %s killed, database_up on %s %lld ms after the kill; "
      "spooled %s at the restore, %llu in all; longest wait of a trap %lld ms (before the kill "
      "%lld ms), a causal read on the third node %lld ms (ratio %.2f)\n",
      kTraps, rate, killed_host.c_str(), last.host.c_str(), static_cast<long long>(restored_ms),
      restored[1].str().c_str(), static_cast<unsigned long long>(stats.at("spooled")),
      static_cast<long long>(longest_wait_ms), static_cast<long long>(longest_before_kill_ms),
      static_cast<long long>(galera_hold_ms),
      galera_hold_ms > 0 ? static_cast<double>(longest_wait_ms) / galera_hold_ms : 0.0);
  EXPECT_GE(restored_ms, 0);
}

}  // namespace
}  // namespace vd
