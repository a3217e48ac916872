// A database host that vanishes: the service reaches the private MariaDB
// through a TCP forwarder on loopback whose port the test black-holes with
// nftables (packets dropped, nothing refused), under 200 traps/s. The loop
// answers all along, the outage is declared and ended in time, and every
// trap, one of device code 28 among them, is stored once in arrival order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "../support/tcp_forwarder.h"
#include "trap_outage_fixture.h"

namespace vd {
namespace {

using Clock = std::chrono::steady_clock;

// Device code 28: the read community comes from the database before the
// device is asked for its port state. Its trap comes from 127.0.1.28, which
// like every loopback sender is the device 127.0.0.1.
constexpr char kCode28Sender[] = "127.0.1.28";
constexpr char kCode28Trap[] = "1.3.6.1.4.1.2828.0.1";
constexpr char kCode28Port[] = "1.3.6.1.4.1.2828.10.20.3";  // port arc 3: "port 4"

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One control item's answer and how long it took.
struct TimedCtl {
  int status = -1;
  Clock::duration took{};
  std::string out;
};

// The answer times of one control item while the host is away. The loop
// must answer within kAnswerBound. A call that took longer is asked again
// at once: on a machine that other jobs load, the loop's thread may wait
// for a core now and then, while a loop that waits on the database stays
// slow for seconds; the repeat must answer within the bound.
constexpr auto kAnswerBound = 100ms;
struct AnswerTimes {
  uint64_t calls = 0;
  Clock::duration max{};
  std::string slow;  // the calls over the bound, and their repeats
};

class TrapBlackHoleTest : public TrapOutageTest {
 protected:
  void SetUp() override {
    TrapOutageTest::SetUp();
    // Senders on loopback are the device 127.0.0.1, whose read community
    // the code-28 step reads.
    Family(28, "1.3.6.1.4.1.2828");
    db_.Execute("UPDATE devices SET read_com='secret' WHERE ip='127.0.0.1'");
    forwarder_.emplace(std::string(kLoopback) + ":" + std::to_string(test::TestDbSettings().port));
    hole_.emplace(forwarder_->port());
    const std::string why = hole_->Usable();
    if (!why.empty()) GTEST_SKIP() << "nftables is not usable here: " << why;
    // The service reaches the database only through the forwarder; no
    // agent answers the device question of code 28.
    mysql_host_ = std::string(kLoopback) + ":" + std::to_string(forwarder_->port());
    ini_tail_ =
        "[Ping-service]\r\nSNMP_port = " + std::to_string(test::FreePort(SOCK_DGRAM)) + "\r\n";
  }
  void TearDown() override {
    if (sender_.joinable()) {
      sending_ = false;
      sender_.join();
    }
    if (hole_) {
      EXPECT_TRUE(hole_->Lift());
    }
    TrapOutageTest::TearDown();
  }

  // One control item asked over the service's control socket, as
  // `vadara_dezeva ctl` asks it, timed from the connect to the end of the
  // answer (the loop's answer, without the start of a client process).
  TimedCtl Ctl(const std::string& item) {
    TimedCtl timed;
    const std::string path = (home_dir_ / "run" / "vadara_dezeva.sock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const auto start = Clock::now();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request = item + "\n";
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
      }
    }
    ::close(fd);
    timed.took = Clock::now() - start;
    if (answer.starts_with("OK\n")) {
      timed.status = 0;
    } else if (answer.starts_with("ERR\n")) {
      timed.status = 1;
    }
    timed.out = answer.substr(std::min(answer.size(), answer.find('\n') + 1));
    return timed;
  }
  // `item` asked and timed into `times`, again when it took too long.
  TimedCtl AskTimed(const std::string& item, AnswerTimes& times) {
    TimedCtl answer = Ctl(item);
    ++times.calls;
    times.max = std::max(times.max, answer.took);
    if (answer.took < kAnswerBound) return answer;
    const TimedCtl again = Ctl(item);
    ++times.calls;
    times.slow += " " + std::to_string(static_cast<int>(Ms(answer.took))) + " ms (again " +
                  std::to_string(static_cast<int>(Ms(again.took))) + " ms)";
    EXPECT_LT(again.took, kAnswerBound) << item << " took " << Ms(answer.took)
                                        << " ms, and asked again " << Ms(again.took) << " ms";
    return again;
  }
  static uint64_t Value(const std::string& stats, const std::string& name) {
    const size_t at = stats.find(name + " ");
    return at == std::string::npos ? 0 : std::stoull(stats.substr(at + name.size() + 1));
  }

  // 200 traps/s, numbered from 0, for at most 120 s; when `code28_` is set
  // the next number goes to one trap of the code-28 device.
  void StartSending() {
    sender_ = std::thread([this] {
      Senders senders;
      asio::io_context io;
      asio::ip::udp::socket code28(
          io, asio::ip::udp::endpoint(asio::ip::make_address(kCode28Sender), 0));
      const auto start = Clock::now();
      for (int i = 0; sending_ && i < 24000; ++i) {
        std::this_thread::sleep_until(start + i * 5ms);
        if (code28_.exchange(false)) {
          SnmpMessage trap;
          trap.version = kSnmpV2c;
          trap.pdu_type = kPduTrapV2;
          trap.id = i;
          trap.AddBinding("1.3.6.1.2.1.1.3.0", std::to_string(i), kBerTimeTicks);
          trap.AddBinding("1.3.6.1.6.3.1.1.4.1.0", kCode28Trap, kBerObjectId);
          trap.AddBinding(kCode28Port, "1", kBerInteger);
          code28.send_to(asio::buffer(trap.EncodeMessage()),
                         asio::ip::udp::endpoint(asio::ip::make_address(kLoopback), trap_port_));
          code28_number_ = i;
        } else {
          senders.Send(trap_port_, i);
        }
        sent_ = i + 1;
      }
    });
  }
  int StopSending() {
    sending_ = false;
    sender_.join();
    return sent_;
  }

  // Waits (at most `limit`) for a service log line holding `text`; the line.
  std::optional<std::string> WaitLogLine(const std::string& text, std::chrono::seconds limit) {
    std::optional<std::string> found;
    test::WaitFor(
        [&] {
          const std::string log = ServiceLog();
          const size_t at = log.find(text);
          if (at == std::string::npos) return false;
          const size_t end = log.find('\r', at);
          found = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
          return true;
        },
        limit);
    return found;
  }

  std::optional<test::TcpForwarder> forwarder_;
  std::optional<test::BlackHole> hole_;
  std::thread sender_;
  std::atomic<bool> sending_{true};
  std::atomic<bool> code28_{false};
  std::atomic<int> code28_number_{-1};
  std::atomic<int> sent_{0};
};

TEST_F(TrapBlackHoleTest, AVanishedHostKeepsTheLoopAnsweringAndLosesNoTrap) {
  StartService();
  const std::string host = mysql_host_;
  StartSending();
  std::this_thread::sleep_for(3s);
  ASSERT_GT(Stats()["stored"], 0u);

  // The host vanishes; a code-28 trap follows at once.
  const auto cut = Clock::now();
  ASSERT_TRUE(hole_->Drop());
  code28_ = true;
  AnswerTimes stats_times, count_times;
  const auto timed_stats = [&] {
    const TimedCtl stats = AskTimed("stats", stats_times);
    EXPECT_EQ(stats.status, 0) << stats.out;
    return stats.out;
  };
  const uint64_t received_at_cut = Value(timed_stats(), "received");

  // Until the outage is declared (at most 20 s).
  std::optional<Clock::duration> declared;
  const std::string lost_text = "Database connection lost: ";
  for (auto now = Clock::now(); now - cut < 20s && !declared; now = Clock::now()) {
    timed_stats();
    if (ServiceLog().find(lost_text) != std::string::npos) declared = Clock::now() - cut;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(declared) << "no outage declared within 20 s";
  EXPECT_LE(*declared, 15s);
  const auto lost_line = WaitLogLine(lost_text, 1s);
  ASSERT_TRUE(lost_line);
  EXPECT_NE(lost_line->find(" (" + host + ")"), std::string::npos) << *lost_line;

  // The outage goes on for 32 s more. The session tries to connect again
  // and again; each attempt waits out its connect time-out (5 s) while the
  // kernel sends the SYN again every second, and the back-off between
  // attempts grows to its cap of 5 s. 32 s after the loss falls late in an
  // attempt, after its last SYN: the host must still be reached within 5 s.
  // Meanwhile an item that needs the database answers with an error at once.
  const auto outage_end = cut + *declared + 32s;
  while (Clock::now() < outage_end) {
    const TimedCtl count = AskTimed("trap-count", count_times);
    EXPECT_EQ(count.status, 1) << count.out;
    timed_stats();
    std::this_thread::sleep_for(200ms);
  }
  const std::string during = timed_stats();
  EXPECT_GT(Value(during, "received"), received_at_cut + 1000) << during;
  EXPECT_EQ(Value(during, "database_up"), 0u) << during;

  // The path is back: restored within 5 s.
  ASSERT_TRUE(hole_->Lift());
  const auto lifted = Clock::now();
  const auto restored_line = WaitLogLine("Database connection restored, spooled traps: ", 30s);
  const auto restored = Clock::now() - lifted;
  ASSERT_TRUE(restored_line) << "not restored within 30 s";
  EXPECT_LE(restored, 5s);
  EXPECT_NE(restored_line->find(", host " + host), std::string::npos) << *restored_line;
  std::this_thread::sleep_for(3s);
  const int sent = StopSending();

  std::map<std::string, uint64_t> stats;
  ASSERT_TRUE(WaitStored(static_cast<uint64_t>(sent), &stats));
  EXPECT_EQ(StoredNumbers(), Numbers(sent));
  EXPECT_GT(stats["spooled"], 1000u);
  EXPECT_EQ(stats["replayed"], stats["spooled"]);
  EXPECT_EQ(stats["outages"], 1u);
  EXPECT_EQ(stats["database_up"], 1u);
  ExpectCountersAddUp(stats);
  // The code-28 trap waited in the spool; the device did not answer.
  ASSERT_GE(code28_number_, 0);
  EXPECT_EQ(db_.Query("SELECT host, location, flag FROM traphistory_buf WHERE trapid=" +
                      std::to_string(code28_number_.load())),
            (std::vector<Connection::Row>{{kLoopback, "port 4", "0"}}));

  std::cout << "ctl stats: " << stats_times.calls << " calls, at most " << Ms(stats_times.max)
            << " ms, over " << kAnswerBound.count() << " ms:" << stats_times.slow
            << "; ctl trap-count in the outage: " << count_times.calls << " calls, at most "
            << Ms(count_times.max) << " ms, over the bound:" << count_times.slow
            << "; outage declared after " << Ms(*declared) << " ms; restored " << Ms(restored)
            << " ms after the path came back; " << stats["spooled"] << " traps spooled\n";
  RecordProperty("ctl_stats_max_ms", static_cast<int>(Ms(stats_times.max)));
  RecordProperty("outage_declared_ms", static_cast<int>(Ms(*declared)));
  RecordProperty("restored_ms", static_cast<int>(Ms(restored)));
}

}  // namespace
}  // namespace vd
