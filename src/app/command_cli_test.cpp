#include "app/command_cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vd {
namespace {

TEST(CommandClient, PrintsStatusLengthAndDataWithUnprintableBytesInHex) {
  const struct {
    std::string status, data, printed;
  } cases[] = {
      {"ANS0000", "", "ANS0000\n0\n\n"},
      {"ANS0014", "1.3.6;vdtest;", "ANS0014\n13\n1.3.6;vdtest;\n"},
      {"ANS0004", std::string("a\x01\\\x96", 4), "ANS0004\n4\na\\x01\\x5C\\x96\n"},
      {"A", "", "A\n0\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCommandAnswer(c.status, c.data), c.printed);
}

TEST(CommandClient, UsageErrorsExitWithTwoBeforeConnecting) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"TS"}, {"TST", "body"}, {"--hex", "Q3C", "0G"}, {"--port", "70000", "TST"},
      {"GTD", std::string(10000, 'x')}};
  for (const auto& args : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(RunCommandClient("/nonexistent", args, out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find("usage"), std::string::npos);
  }
}

}  // namespace
}  // namespace vd
