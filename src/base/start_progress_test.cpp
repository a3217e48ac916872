#include "base/start_progress.h"

#include <gtest/gtest.h>

#include <atomic>

#include "../../tests/support/child_process.h"
#include "../../tests/support/notify_socket.h"
#include "../../tests/support/test_env.h"
#include "base/log.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

int CountOf(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0;
  return n;
}

// The watch against a notify socket of the test's own: the line goes to the
// log and to STATUS=, and the start time-out is extended only while the
// work grows, stopping after the stall limit and going on when it grows
// again.
TEST(StartProgressWatch, ReportsTheLineAndExtendsOnlyWhileTheWorkGrows) {
  test::TempDir home("vd_start_progress");
  SetLogLevel(1);
  OpenServiceLog((home.path() / "logs").string(), "T");
  test::NotifySocket manager(home.path());
  std::atomic<bool> growing{true};
  std::atomic<uint64_t> work{0};
  {
    StartProgressWatch watch(
        [&] {
          if (growing) ++work;
          return ProgressSample{"Step: at " + std::to_string(work.load()), work.load()};
        },
        ProgressWatchSettings{50ms, 1000ms});
    ASSERT_TRUE(manager.WaitFor(
        [](const auto& lines) { return CountOf(lines, "EXTEND_TIMEOUT_USEC=") >= 3; }, 10s));
    for (const std::string& value : manager.Values("EXTEND_TIMEOUT_USEC=")) {
      EXPECT_EQ(value, "150000");  // three periods
    }
    const auto statuses = manager.Values("STATUS=");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), "Step: at 1");
    EXPECT_NE(test::ReadWholeFile(ServiceLogPath()).find("   Step: at 1\r\n"), std::string::npos);

    // The work stands still: after the stall limit the extensions stop,
    // once said in the log, while the status goes on.
    growing = false;
    ASSERT_TRUE(test::WaitFor(
        [] {
          return test::ReadWholeFile(ServiceLogPath())
                     .find(": no progress for 1 s, the start time-out is no longer extended") !=
                 std::string::npos;
        },
        10s));
    std::this_thread::sleep_for(100ms);  // what was on its way has arrived
    manager.Clear();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(CountOf(manager.lines(), "EXTEND_TIMEOUT_USEC="), 0);
    EXPECT_GE(CountOf(manager.lines(), "STATUS=Step: at "), 3);

    // Growing again, it extends again.
    growing = true;
    EXPECT_TRUE(manager.WaitFor(
        [](const auto& lines) { return CountOf(lines, "EXTEND_TIMEOUT_USEC=") >= 1; }, 10s));
    manager.Clear();
  }
  // The status is cleared when the step ends.
  EXPECT_TRUE(manager.WaitFor(
      [](const auto& lines) { return !lines.empty() && lines.back() == "STATUS="; }, 5s));
  const std::string log = test::ReadWholeFile(ServiceLogPath());
  EXPECT_EQ(log.find("no longer extended"), log.rfind("no longer extended"));  // said once
}

}  // namespace
}  // namespace vd
