#include "app/program.h"

#include <gtest/gtest.h>

namespace vd {
namespace {

using Args = std::vector<std::string>;

TEST(HomeAfterSubcommand, HomeBeforeASubcommandMovesBehindItsName) {
  struct Case {
    Args given;
    Args seen;
  } cases[] = {
      {{"--home", "h", "ctl", "stats"}, {"ctl", "--home", "h", "stats"}},
      {{"--home=h", "ctl", "exit"}, {"ctl", "--home=h", "exit"}},
      {{"--home", "h", "decode", "--trap", "--from", "127.0.0.1"},
       {"decode", "--home", "h", "--trap", "--from", "127.0.0.1"}},
      {{"--home", "a", "--home", "b", "snmpget", "x"},
       {"snmpget", "--home", "a", "--home", "b", "x"}},
      {{"--home", "h", "cmd", "TST"}, {"cmd", "--home", "h", "TST"}},
      {{"--home", "h", "snmpgetnext", "x"}, {"snmpgetnext", "--home", "h", "x"}},
      {{"--home", "h", "--version"}, {"--version", "--home", "h"}},
      // Already behind, or the service itself: unchanged.
      {{"ctl", "--home", "h", "stats"}, {"ctl", "--home", "h", "stats"}},
      {{"--home", "h", "L2"}, {"--home", "h", "L2"}},
      {{"--home", "h"}, {"--home", "h"}},
      {{"--home"}, {"--home"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.given));
    EXPECT_EQ(HomeAfterSubcommand(c.given), c.seen);
  }
}

}  // namespace
}  // namespace vd
