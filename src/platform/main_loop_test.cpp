/*
 * Tests use the test thread as the main thread and cover handler exceptions, cross-thread calls, a
 * close while workers wait on main-thread results, refusal once closing, the order of jobs queued
 * before Run, JoinWorker, the main-thread check, and PeriodicTimer on the same loop. Most tests
 * arm a steady_timer guard that stops or closes the loop, so a broken path fails instead of
 * hanging.
 */
#include "platform/main_loop.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/periodic_timer.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

// Stops the loop after `after` so that no test can hang.
void StopAfter(MainLoop& loop, asio::steady_timer& guard, std::chrono::milliseconds after) {
  guard.expires_after(after);
  // The handler runs on the loop, so Stop is called from the main thread.
  guard.async_wait([&loop](const std::error_code&) { loop.Stop(); });
}

TEST(MainLoop, HandlerExceptionIsReportedAndTheLoopGoesOn) {
  MainLoop loop;
  std::string reported;
  loop.SetErrorReporter([&](const std::string& text) { reported = text; });
  bool second_ran = false;
  // Both jobs share one RunQueuedJobs turn; RunJob catches the throw, so the second job still
  // runs.
  loop.Post([] { throw std::runtime_error("boom"); });
  loop.Post([&] {
    second_ran = true;
    loop.Stop();
  });
  asio::steady_timer guard(loop.executor());
  StopAfter(loop, guard, 5s);
  loop.Run();
  EXPECT_EQ(reported, "boom");
  EXPECT_TRUE(second_ran);
}

TEST(MainLoop, RunOnMainAndWaitRunsOnTheLoopThreadAndReturnsItsResult) {
  MainLoop loop;
  std::thread::id ran_on;
  int result = 0;
  std::thread worker([&] {
    // Off the main thread the job is posted, and this call blocks on its future until Run executes
    // it.
    result = loop.RunOnMainAndWait([&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
    // The packaged_task carries the job's exception back, and it is rethrown on this thread.
    EXPECT_THROW(loop.RunOnMainAndWait([]() -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    loop.Post([&] { loop.Stop(); });
  });
  asio::steady_timer guard(loop.executor());
  StopAfter(loop, guard, 5s);
  loop.Run();
  worker.join();
  EXPECT_EQ(result, 42);
  // Run made the test thread the main one, so the job ran there.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Waits, bounded, until `done` holds.
template <typename Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit = 5s) {
  // Checks every millisecond and returns false once the limit has passed.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(MainLoopClose, AWorkerWaitingAtTheCloseGetsItsResultAndIsJoined) {
  MainLoop loop;
  std::atomic<bool> main_busy{false};
  std::atomic<int> result{0};
  std::atomic<bool> worker_ended{false};
  loop.StartWorker([&] {
    // The worker posts only after the main thread is inside the job, so its request is queued
    // behind that job.
    if (!WaitUntil([&] { return main_busy.load(); })) return;
    result = loop.RunOnMainAndWait([] { return 42; });
    worker_ended = true;
  });
  bool job_was_waiting = false;
  loop.Post([&] {
    main_busy = true;
    // The worker's job is queued behind this one when the close starts.
    job_was_waiting = WaitUntil([&] { return loop.pending_jobs() == 1; });
    loop.Close();
  });
  loop.Run();
  EXPECT_TRUE(job_was_waiting);
  EXPECT_TRUE(worker_ended);  // Close returned only after the worker
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(loop.closing());
  EXPECT_TRUE(loop.stopped());
}

TEST(MainLoopClose, OnceClosingEveryDoorRefusesAtOnce) {
  MainLoop loop;
  std::atomic<bool> refused{false};
  std::atomic<bool> ran{false};
  loop.StartWorker([&] {
    // Waiting for closing() makes both RunOnMainAndWait and Post meet a closing loop.
    if (!WaitUntil([&] { return loop.closing(); })) return;
    try {
      loop.RunOnMainAndWait([&] {
        ran = true;
        return 0;
      });
    } catch (const LoopClosedError&) {
      refused = true;
    }
    EXPECT_FALSE(loop.Post([&] { ran = true; }));
  });
  // Close runs inside a job, so the worker's refused calls happen while Close waits to join it.
  loop.Post([&] { loop.Close(); });
  loop.Run();
  EXPECT_TRUE(refused);
  EXPECT_FALSE(ran);
  EXPECT_THROW(loop.StartWorker([] {}), LoopClosedError);
  loop.Close();  // a second close does nothing
}

// A hundred workers post jobs and ask for results while the loop closes:
// every job that was accepted ran once, every refused one never, and the
// close ends with all workers joined.
TEST(MainLoopClose, AHundredWorkersPostingWhileTheLoopCloses) {
  MainLoop loop;
  constexpr int kWorkers = 100;
  constexpr int kJobsEach = 500;
  constexpr int kCloseAt = 10000;  // the close starts in the first posted job past this many
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::atomic<int> ended{0};
  int ran = 0;  // main thread only
  bool close_started = false;
  auto job = [&] {
    // ran is touched only on the main thread, by posted jobs and waited-for jobs alike, so it
    // needs no atomic.
    if (++ran >= kCloseAt && !close_started) {
      close_started = true;
      loop.Close();
    }
  };
  for (int w = 0; w < kWorkers; ++w) {
    loop.StartWorker([&, w] {
      for (int i = 0; i < kJobsEach; ++i) {
        // One call in ten waits for a result, with the offset by w spreading these calls over the
        // workers.
        if ((i + w) % 10 == 0) {
          try {
            loop.RunOnMainAndWait([&] { return ++ran; });
            ++accepted;
          } catch (const LoopClosedError&) {
            ++refused;
            // A worker stops at its first refusal; every later call would be refused too.
            break;
          }
        } else if (loop.Post(job)) {
          ++accepted;
        } else {
          ++refused;
          break;
        }
      }
      ++ended;
    });
  }
  asio::steady_timer guard(loop.executor());
  guard.expires_after(30s);
  // The guard closes rather than stops, so every worker is joined even if kCloseAt is never
  // reached.
  guard.async_wait([&](const std::error_code&) { loop.Close(); });
  loop.Run();
  EXPECT_EQ(ended, kWorkers);
  EXPECT_GE(ran, kCloseAt);
  // Every accepted job ran exactly once, including those still queued when Close began.
  EXPECT_EQ(ran, accepted.load());
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(loop.pending_jobs(), 0u);
}

TEST(MainLoopClose, JobsQueuedBeforeTheCloseRunThoughTheLoopNeverRan) {
  MainLoop loop;
  std::vector<int> ran;
  std::thread poster([&] {
    // The jobs are posted from another thread before any Run, so they only sit in the queue.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(loop.Post([&ran, i] { ran.push_back(i); }));
  });
  poster.join();
  // Close runs them in RunJobsUntil on this thread, though the context never ran.
  loop.Close();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));  // in the order queued
}

TEST(MainLoopClose, JoinWorkerRunsQueuedJobsSoAWaitingWorkerEnds) {
  MainLoop loop;
  std::atomic<bool> stop{false};
  std::atomic<int> write_backs{0};
  const auto id = loop.StartWorker([&] {
    for (int i = 0; i < 10000 && !stop; ++i) {
      loop.RunOnMainAndWait([&] { return ++write_backs; });
    }
  });
  // A pending job means the worker is blocked in RunOnMainAndWait.
  ASSERT_TRUE(WaitUntil([&] { return loop.pending_jobs() > 0; }));
  stop = true;
  loop.JoinWorker(id);  // the main thread runs the worker's last job
  EXPECT_GE(write_backs.load(), 1);
  loop.JoinWorker(id);  // already joined: returns at once
}

TEST(MainLoopDeathTest, PollOffTheMainThreadAborts) {
  // The threadsafe style runs the death statement in a freshly started process, since the
  // statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MainLoop loop;
  EXPECT_DEATH(
      {
        std::thread other([&] { loop.Poll(); });
        other.join();
      },
      "MainLoop::Poll called off the main thread");
  loop.Poll();  // the constructing thread stays the main one
  EXPECT_TRUE(loop.IsMainThread());
}

TEST(PeriodicTimer, FiresRepeatedlyAndStopsAtZeroOrNegativeInterval) {
  MainLoop loop;
  int ticks = 0;
  PeriodicTimer timer(loop, [&] {
    // Setting the interval to 0 inside the handler is expected to leave exactly three ticks.
    if (++ticks == 3) timer.SetInterval(0);  // stops it from inside its own handler
  });
  timer.SetInterval(5);
  timer.SetEnabled(true);
  asio::steady_timer guard(loop.executor());
  StopAfter(loop, guard, 300ms);
  loop.Run();
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer.running());

  timer.SetInterval(-1000);
  EXPECT_FALSE(timer.running());
  // 60 * 1000 * 3,000,000 ms is 1.8e11, past the int32 range; the timer must arm rather than be
  // treated as stopped.
  timer.SetInterval(int64_t{60} * 1000 * 3'000'000);  // beyond 32 bits: armed, far away
  EXPECT_TRUE(timer.running());
}

TEST(PeriodicTimer, ExceptionInHandlerKeepsTheTimerRunning) {
  MainLoop loop;
  // The no-op reporter keeps the failing ticks out of stderr.
  loop.SetErrorReporter([](const std::string&) {});
  int ticks = 0;
  PeriodicTimer timer(loop, [&] {
    ++ticks;
    throw std::runtime_error("tick failed");
  });
  timer.SetInterval(5);
  timer.SetEnabled(true);
  asio::steady_timer guard(loop.executor());
  StopAfter(loop, guard, 200ms);
  loop.Run();
  // At least two ticks show that the timer rearmed after a handler that threw.
  EXPECT_GE(ticks, 2);
}

TEST(PeriodicTimer, IntervalPostedFromAnotherThreadTakesEffect) {
  MainLoop loop;
  int ticks = 0;
  PeriodicTimer timer(loop, [&] { ++ticks; });
  timer.SetEnabled(true);  // interval 0: enabled but silent
  // PostInterval goes through the job queue, so the new interval takes effect on the main thread
  // once Run starts.
  std::thread other([&] { timer.PostInterval(5); });
  other.join();
  asio::steady_timer guard(loop.executor());
  StopAfter(loop, guard, 200ms);
  loop.Run();
  EXPECT_EQ(timer.interval(), 5);
  EXPECT_GE(ticks, 2);
}

}  // namespace
}  // namespace vd
