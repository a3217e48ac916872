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

TEST(CodePage, ExactConversionRefusesWhatCp1251Lacks) {
  struct Case {
    const char* utf8;
    bool converts;
    const char* result_or_bad;  // cp1251 result, or the refused character
  } cases[] = {
      {"", true, ""},
      {"sw-1 \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", true,
       "sw-1 \xCC\xEE\xF1\xEA\xE2\xE0"},
      {"\xE2\x82\xAC", true, "\x88"},                     // euro sign
      {"a\xE4\xB8\xAD!", false, "\xE4\xB8\xAD"},          // CJK
      {"ab\xF0\x9F\x98\x80", false, "\xF0\x9F\x98\x80"},  // emoji
      {"a\xFF", false, "\xFF"},                           // malformed
      {"a\xD0", false, "\xD0"},                           // cut off at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    std::string bad;
    const auto out = Utf8ToCp1251Exact(c.utf8, &bad);
    ASSERT_EQ(out.has_value(), c.converts);
    EXPECT_EQ(c.converts ? *out : bad, c.result_or_bad);
  }
}

TEST(CodePage, Utf8Validity) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xD0\x9C\xD0\xBE", true},
      {"\xEF\xBB\xBF!", true},      // byte order mark
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xCC\xEE\xF1", false},      // cp1251 Cyrillic
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut off
      {"\x80", false},              // lone continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace vd
