#include "jobs/web_jobs.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vd {
namespace {

const std::regex kRandomPart("0\\.\\d{15}0\\.\\d{15}");

TEST(TimerShedPathsTest, SchedulerRequestOnlyAfterTheFirstTickAndCounterWraps) {
  struct Case {
    int32_t counter_before;
    const char* shed_cnt;  // nullptr: no scheduler request
    int32_t counter_after;
  } cases[] = {
      {0, nullptr, 1},         {1, "1", 2},         {2, "2", 3},
      {86399, "86399", 86400}, {86400, "86400", 1},  // wraps to 0, then the tick adds 1
  };
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter_before);
    int32_t counter = c.counter_before;
    const auto paths = TimerShedPaths(counter, rng);
    EXPECT_EQ(counter, c.counter_after);
    std::vector<std::string> tail(paths.end() - 3, paths.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"/utilsrv.php?srv=del_logs", "/utilsrv.php?srv=trap_backup",
                                        "/utilsrv.php?srv=trap_req"}));
    if (!c.shed_cnt) {
      EXPECT_EQ(paths.size(), 3u);
      continue;
    }
    ASSERT_EQ(paths.size(), 4u);
    const std::string prefix =
        std::string("/utilsrv.php?srv=sheduler&shed_cnt=") + c.shed_cnt + "&rand=";
    ASSERT_EQ(paths[0].rfind(prefix, 0), 0u) << paths[0];
    EXPECT_TRUE(std::regex_match(paths[0].substr(prefix.size()), kRandomPart)) << paths[0];
  }
}

TEST(RandomPartTest, TwoFractionsThatDifferFromDrawToDraw) {
  std::mt19937_64 rng(1);
  std::set<std::string> seen;
  double sum = 0;
  constexpr int kDraws = 2000;
  for (int i = 0; i < kDraws; ++i) {
    const std::string text = RandomPart(rng);
    ASSERT_TRUE(std::regex_match(text, kRandomPart)) << text;
    seen.insert(text);
    sum += std::stod(text.substr(0, 17)) + std::stod(text.substr(17));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kDraws));
  // Uniform on [0, 1): the mean of 4000 draws lies within 0.5 +- 0.03
  // (more than six standard deviations).
  EXPECT_NEAR(sum / (2 * kDraws), 0.5, 0.03);
}

}  // namespace
}  // namespace vd
