// The control items as the operator finds them: each one in the manual page
// and the usage text.
#include <gtest/gtest.h>

#include <regex>

#include "../../tests/support/child_process.h"
#include "../../tests/support/test_env.h"
#include "app/main_win.h"
#include "app/program.h"

namespace vd {
namespace {

TEST(ControlItemsTest, EveryItemIsInTheManualPageAndTheUsage) {
  test::TempDir home("vd_items");
  MainLoop loop;
  MainWin win(loop, home.str(), 1);
  const std::vector<std::string> items = win.control().items();
  ASSERT_GE(items.size(), 10u);

  const std::string manual =
      test::ReadWholeFile(test::SourceDir() / "packaging" / "vadara_dezeva.8");
  char program[] = "vadara_dezeva";
  char help[] = "--help";
  char* argv[] = {program, help, nullptr};
  testing::internal::CaptureStdout();
  RunProgram(2, argv);
  const std::string usage = testing::internal::GetCapturedStdout();
  for (const std::string& item : items) {
    SCOPED_TRACE(item);
    // roff writes a hyphen as "\-"; each item has a paragraph of its own.
    const std::string roff = std::regex_replace(item, std::regex("-"), "\\-");
    EXPECT_NE(manual.find(".B " + roff + "\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(usage, std::regex("[ |]" + item + "[ |\n]")));
  }
}

}  // namespace
}  // namespace vd
