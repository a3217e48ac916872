// The web jobs against a recording HTTP server on loopback, driven by the
// main loop's timers with shortened periods.
#include "jobs/web_jobs.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "../support/http_recorder.h"
#include "platform/main_loop.h"
#include "platform/periodic_timer.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

// Runs the loop on this thread until `done` holds or `timeout` passes.
bool RunLoopUntil(MainLoop& loop, const std::function<bool()>& done,
                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool reached = false;
  PeriodicTimer check(loop, [&] {
    reached = done();
    if (reached || std::chrono::steady_clock::now() >= deadline) loop.Stop();
  });
  check.SetInterval(20);
  check.SetEnabled(true);
  loop.Run();
  check.SetEnabled(false);
  loop.Poll();
  return reached;
}

// Waits, without ticks, until every queued request of `job` was sent.
bool WaitSent(const WebJobs& jobs, WebJobs::Job job, uint64_t sent) {
  return test::WaitFor([&] { return jobs.counters(job).sent >= sent; }, 30s);
}

TEST(WebJobsTest, ShedTicksSendTheirRequestsInOrderWithAGrowingCounter) {
  test::HttpRecorder server;
  MainLoop loop;
  WebJobsSettings settings;
  settings.base_url = server.url() + "/";  // a trailing slash is dropped
  settings.shed_period_ms = 150;
  WebJobs jobs(settings);
  PeriodicTimer timer_shed(loop, [&] { jobs.TimerShedTimer(); });
  timer_shed.SetInterval(settings.shed_period_ms);
  timer_shed.SetEnabled(true);
  ASSERT_TRUE(RunLoopUntil(
      loop, [&] { return server.Paths().size() >= 11; }, 30s));
  timer_shed.SetEnabled(false);

  const std::vector<std::string> paths = server.Paths();
  const std::string tick[] = {"/utilsrv.php?srv=del_logs", "/utilsrv.php?srv=trap_backup",
                              "/utilsrv.php?srv=trap_req"};
  const std::regex scheduler(
      "/utilsrv\\.php\\?srv=sheduler&shed_cnt=(\\d+)&rand=0\\.\\d{15}0\\.\\d{15}");
  // Tick 1: the three; tick 2: shed_cnt=1 and the three; tick 3: shed_cnt=2 ...
  size_t at = 0;
  for (int t = 1; t <= 3; ++t) {
    SCOPED_TRACE(t);
    if (t > 1) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(paths[at], m, scheduler)) << paths[at];
      EXPECT_EQ(m[1].str(), std::to_string(t - 1));
      ++at;
    }
    for (const auto& p : tick) EXPECT_EQ(paths[at++], p);
  }
  EXPECT_EQ(jobs.counters(WebJobs::kShed).failed, 0u);
  EXPECT_EQ(jobs.counters(WebJobs::kShed).last_status, 200);
}

TEST(WebJobsTest, EveryTickAttemptsItsRequestsWhateverTheServerAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> server_options;
    bool server;
    uint64_t failed;
    long last_status;
  } cases[] = {
      {"answering 200", {}, true, 0, 200},
      {"answering 503", {"--status", "503"}, true, 14, 503},
      {"down", {}, false, 14, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::HttpRecorder> server;
    WebJobsSettings settings;
    if (c.server) {
      server.emplace(c.server_options);
      settings.base_url = server->url();
    } else {
      settings.base_url = "http://127.0.0.1:" + std::to_string(test::FreePort());
    }
    WebJobs jobs(settings);
    uint64_t expected = 0;
    for (int t = 1; t <= 3; ++t) {
      jobs.TimerShedTimer();
      expected += t == 1 ? 3 : 4;
      ASSERT_TRUE(WaitSent(jobs, WebJobs::kShed, expected));
      jobs.TimerTrapTimer();
      ASSERT_TRUE(WaitSent(jobs, WebJobs::kTrap, t));
    }
    const auto shed = jobs.counters(WebJobs::kShed);
    const auto trap = jobs.counters(WebJobs::kTrap);
    EXPECT_EQ(jobs.shed_counter(), 3);
    EXPECT_EQ(shed.sent, 11u);
    EXPECT_EQ(trap.sent, 3u);
    EXPECT_EQ(shed.failed + trap.failed, c.failed);
    EXPECT_EQ(shed.last_status, c.last_status);
    EXPECT_EQ(shed.skipped + trap.skipped, 0u);
    if (server) {
      EXPECT_EQ(server->Paths().size(), 14u);
      EXPECT_EQ(server->Paths().back(), "/utilsrv.php?srv=udp_trap");
    }
  }
}

TEST(WebJobsTest, AHungServerMakesLaterTicksSkipAndCloseDoesNotWait) {
  test::HttpRecorder server({"--hang", "--lifetime", "60"});
  WebJobsSettings settings;
  settings.base_url = server.url();
  WebJobs jobs(settings);
  jobs.TimerTrapTimer();
  ASSERT_TRUE(test::WaitFor([&] { return server.Paths().size() == 1; }, 10s));
  jobs.TimerTrapTimer();  // its own request still runs: skipped
  jobs.TimerShedTimer();  // queued behind the hung request
  jobs.TimerShedTimer();  // its own requests still queued: skipped
  jobs.TimerTrapTimer();
  EXPECT_EQ(jobs.counters(WebJobs::kTrap).ticks, 3u);
  EXPECT_EQ(jobs.counters(WebJobs::kTrap).skipped, 2u);
  EXPECT_EQ(jobs.counters(WebJobs::kShed).skipped, 1u);
  EXPECT_EQ(jobs.shed_counter(), 1);  // a skipped tick does not advance it
  EXPECT_EQ(jobs.counters(WebJobs::kTrap).sent, 0u);
  EXPECT_EQ(server.Paths(), std::vector<std::string>{"/utilsrv.php?srv=udp_trap"});

  const auto start = std::chrono::steady_clock::now();
  jobs.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 90 s limit
}

TEST(WebJobsTest, TrapRequestsFollowThePeriodPostedToTheTimer) {
  test::HttpRecorder server;
  MainLoop loop;
  WebJobsSettings settings;
  settings.base_url = server.url();
  WebJobs jobs(settings);
  PeriodicTimer timer_trap(loop, [&] { jobs.TimerTrapTimer(); });
  timer_trap.SetInterval(100);
  timer_trap.SetEnabled(true);
  ASSERT_TRUE(RunLoopUntil(
      loop, [&] { return server.Paths().size() >= 3; }, 20s));

  // The command port changes the period from its own thread: an hour.
  std::thread([&] { timer_trap.PostInterval(3600 * 1000); }).join();
  ASSERT_TRUE(RunLoopUntil(
      loop, [&] { return timer_trap.interval() == 3600 * 1000; }, 5s));
  ASSERT_TRUE(WaitSent(jobs, WebJobs::kTrap, jobs.counters(WebJobs::kTrap).ticks));
  const size_t before = server.Paths().size();
  RunLoopUntil(
      loop, [] { return false; }, 700ms);
  EXPECT_EQ(server.Paths().size(), before);

  // And back to a short one: the requests come again.
  std::thread([&] { timer_trap.PostInterval(100); }).join();
  EXPECT_TRUE(RunLoopUntil(
      loop, [&] { return server.Paths().size() >= before + 3; }, 20s));
  for (const auto& path : server.Paths()) EXPECT_EQ(path, "/utilsrv.php?srv=udp_trap");
}

}  // namespace
}  // namespace vd
