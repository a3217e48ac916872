#include "platform/main_loop.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/periodic_timer.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

// Stops the loop after `after` so that no test can hang.
void StopAfter(MainLoop& loop, asio::steady_timer& guard, std::chrono::milliseconds after) {
  guard.expires_after(after);
  guard.async_wait([&loop](const std::error_code&) { loop.Stop(); });
}

TEST(MainLoop, HandlerExceptionIsReportedAndTheLoopGoesOn) {
  MainLoop loop;
  std::string reported;
  loop.SetErrorReporter([&](const std::string& text) { reported = text; });
  bool second_ran = false;
  loop.Post([] { throw std::runtime_error("boom"); });
  loop.Post([&] {
    second_ran = true;
    loop.Stop();
  });
  asio::steady_timer guard(loop.context());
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
    result = loop.RunOnMainAndWait([&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
    EXPECT_THROW(loop.RunOnMainAndWait([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    loop.Post([&] { loop.Stop(); });
  });
  asio::steady_timer guard(loop.context());
  StopAfter(loop, guard, 5s);
  loop.Run();
  worker.join();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(PeriodicTimer, FiresRepeatedlyAndStopsAtZeroOrNegativeInterval) {
  MainLoop loop;
  int ticks = 0;
  PeriodicTimer timer(loop, [&] {
    if (++ticks == 3) timer.SetInterval(0);  // stops it from inside its own handler
  });
  timer.SetInterval(5);
  timer.SetEnabled(true);
  asio::steady_timer guard(loop.context());
  StopAfter(loop, guard, 300ms);
  loop.Run();
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer.running());

  timer.SetInterval(-1000);
  EXPECT_FALSE(timer.running());
  timer.SetInterval(int64_t{60} * 1000 * 3'000'000);  // beyond 32 bits: armed, far away
  EXPECT_TRUE(timer.running());
}

TEST(PeriodicTimer, ExceptionInHandlerKeepsTheTimerRunning) {
  MainLoop loop;
  loop.SetErrorReporter([](const std::string&) {});
  int ticks = 0;
  PeriodicTimer timer(loop, [&] {
    ++ticks;
    throw std::runtime_error("tick failed");
  });
  timer.SetInterval(5);
  timer.SetEnabled(true);
  asio::steady_timer guard(loop.context());
  StopAfter(loop, guard, 200ms);
  loop.Run();
  EXPECT_GE(ticks, 2);
}

TEST(PeriodicTimer, IntervalPostedFromAnotherThreadTakesEffect) {
  MainLoop loop;
  int ticks = 0;
  PeriodicTimer timer(loop, [&] { ++ticks; });
  timer.SetEnabled(true);  // interval 0: enabled but silent
  std::thread other([&] { timer.PostInterval(5); });
  other.join();
  asio::steady_timer guard(loop.context());
  StopAfter(loop, guard, 200ms);
  loop.Run();
  EXPECT_EQ(timer.interval(), 5);
  EXPECT_GE(ticks, 2);
}

}  // namespace
}  // namespace vd
