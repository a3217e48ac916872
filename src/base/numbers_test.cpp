#include "base/numbers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vd {
namespace {

TEST(ParseIniInteger, Cases) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"7100", 7100},
      {"+12", 12},
      {"-250", -250},
      {"0x1BBC", 7100},
      {"0X1bbc", 7100},
      {"$1BBC", 7100},
      {"0xFFFFFFFF", -1},  // eight digits: two's complement
      {"$80000000", INT32_MIN},
      {"0x100000000", std::nullopt},  // nine digits
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"fifty", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"0xZZ", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIniInteger(c.text), c.value);
  }
}

}  // namespace
}  // namespace vd
