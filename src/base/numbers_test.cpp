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

TEST(ParseDecimalInt32, SignAndDigitsOnlyWithin32Bits) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"60", 60},
      {"-5", -5},
      {"+3", 3},
      {"007", 7},
      {"-0", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {" 7", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimalInt32(c.text), c.value);
  }
}

TEST(PlainNumber, AcceptsOnlyBareNumbers) {
  struct Case {
    const char* text;
    bool number;
  } cases[] = {{"0", true},      {"-12", true}, {"+3", true},  {"1.5", true}, {"2e3", true},
               {"1.5E-2", true}, {"", false},   {"-", false},  {"1.", false}, {".5", false},
               {"0x10", false},  {"1 ", false}, {"1)", false}, {"1e", false}, {"NULL", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsPlainDecimalNumber(c.text), c.number);
  }
}

}  // namespace
}  // namespace vd
