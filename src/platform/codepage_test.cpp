#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace vd {
namespace {

TEST(CodePage, CyrillicRoundTrips) {
  const std::string utf8 = "Общее количество";
  const std::string cp = Utf8ToCp1251(utf8);
  EXPECT_EQ(cp, "\xCE\xE1\xF9\xE5\xE5 \xEA\xEE\xEB\xE8\xF7\xE5\xF1\xF2\xE2\xEE");
  EXPECT_EQ(Cp1251ToUtf8(cp), utf8);
}

TEST(CodePage, MissingCharactersBecomeSubstitutes) {
  EXPECT_EQ(Utf8ToCp1251("a\xE2\x82\xAC" "b"), "a\x88" "b");  // euro sign exists in cp1251
  EXPECT_EQ(Utf8ToCp1251("a\xE4\xB8\xAD" "b"), "a?b");        // CJK does not
  EXPECT_EQ(Utf8ToCp1251("a\xFF" "b"), "a?b");                // malformed input
  EXPECT_EQ(Utf8ToCp1251("a\xD0"), "a?");                     // cut-off sequence at the end
  EXPECT_EQ(Cp1251ToUtf8("a\x98" "b"), "a\xEF\xBF\xBD" "b");  // 0x98 is undefined
}

TEST(CodePage, EmptyAndLongTexts) {
  EXPECT_EQ(Utf8ToCp1251(""), "");
  std::string long_text(5000, 'x');
  long_text += "Я";
  EXPECT_EQ(Cp1251ToUtf8(Utf8ToCp1251(long_text)), long_text);
}

}  // namespace
}  // namespace vd
