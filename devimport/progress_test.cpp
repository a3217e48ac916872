#include "devimport/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vd::devimport {
namespace {

using namespace std::chrono_literals;

TEST(ProgressTextTest, CountsAndRate) {
  EXPECT_EQ(ProgressText({1520, 5000, 1500, 20}, 2s, false),
            "1520 of 5000 lines read, 1500 added, 20 failed, 760 lines/s");
  EXPECT_EQ(ProgressText({3, 10, 3, 0}, 0s, true),
            "3 of 10 lines read, 3 to add, 0 failed, 0 lines/s");
}

// A clock the test moves.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  ImportProgress::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(ImportProgressTest, OneLineRedrawnAtMostTenTimesASecondThenEnded) {
  std::ostringstream terminal;
  FakeClock clock;
  ImportProgress progress(terminal, false, clock.Fn());
  progress.Update({1, 4, 1, 0});  // the first draws at once
  clock.now += 50ms;
  progress.Update({2, 4, 2, 0});  // too soon
  clock.now += 50ms;
  progress.Update({3, 4, 2, 1});
  progress.Finish({4, 4, 3, 1});
  EXPECT_EQ(terminal.str(),
            "\r1 of 4 lines read, 1 added, 0 failed, 0 lines/s\033[K"
            "\r3 of 4 lines read, 2 added, 1 failed, 30 lines/s\033[K"
            "\r4 of 4 lines read, 3 added, 1 failed, 40 lines/s\033[K\n");
}

TEST(ImportProgressTest, ClearedLineReturnsWithTheNextUpdate) {
  std::ostringstream terminal;
  FakeClock clock;
  ImportProgress progress(terminal, true, clock.Fn());
  progress.Clear();  // nothing shown: nothing to erase
  progress.Update({1, 2, 1, 0});
  progress.Clear();
  progress.Update({2, 2, 2, 0});  // at once, though within 100 ms
  EXPECT_EQ(terminal.str(),
            "\r1 of 2 lines read, 1 to add, 0 failed, 0 lines/s\033[K"
            "\r\033[K"
            "\r2 of 2 lines read, 2 to add, 0 failed, 0 lines/s\033[K");
}

}  // namespace
}  // namespace vd::devimport
