#include "base/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vd {
namespace {

struct FieldCase {
  const char* text;
  int n;
  char separator;
  const char* from_start;
  const char* from_end;
};

TEST(FieldSplitters, Cases) {
  const FieldCase cases[] = {
      {"Q3C;10.0.0.1;23", 2, ';', "10.0.0.1", "10.0.0.1"},
      {"Q3C;10.0.0.1;23", 3, ';', "23", "Q3C"},
      {"Q3C;10.0.0.1;23", 4, ';', "", ""},
      {"a;;b", 2, ';', "", ""},
      {"a;;b", 3, ';', "b", "a"},
      {"1.3.6.1.4.1.5", 1, '.', "1", "5"},
      {"1.3.6.1.4.1.5", 2, '.', "3", "1"},
      {"1.3.6.", 1, '.', "1", ""},
      {"plain", 1, '.', "plain", "plain"},
      {"plain", 2, '.', "", ""},
      {"", 1, '.', "", ""},
      {"\xC0\xE1.\xE2", 2, '.', "\xE2", "\xC0\xE1"},  // cp1251 bytes pass untouched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " n=" + std::to_string(c.n));
    EXPECT_EQ(FieldFromStart(c.text, c.n, c.separator), c.from_start);
    EXPECT_EQ(FieldFromEnd(c.text, c.n, c.separator), c.from_end);
  }
}

TEST(OidPrefixMatch, Cases) {
  struct Case {
    const char* prefix;
    const char* oid;
    bool match;
    const char* remainder;
  } cases[] = {
      {"1.3.6.1.4.1.1", "1.3.6.1.4.1.1.5", true, ".5"},
      {"1.3.6.1.4.1.1", "1.3.6.1.4.1.10", true, "0"},  // no component boundary is checked
      {"1.3.6.1", "1.3.6.1", true, ""},
      {"1.3.6.1.2", "1.3.6.1", false, ""},
      {"", "1.3", true, "1.3"},
      {"", "", true, ""},
      {"1.3.7", "1.3.6.1", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " / " + c.oid);
    std::string remainder = "stale";
    EXPECT_EQ(OidPrefixMatch(c.prefix, c.oid, &remainder), c.match);
    EXPECT_EQ(remainder, c.remainder);
  }
}

TEST(WriteTextFile, ReplacesContentWithoutLineEndAndReportsFailure) {
  const auto path = std::filesystem::temp_directory_path() / "vd_write_text_file.txt";
  ASSERT_TRUE(WriteTextFile(path.string(), "first, longer text"));
  ASSERT_TRUE(WriteTextFile(path.string(), "1.6"));
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "1.6");
  std::filesystem::remove(path);
  EXPECT_FALSE(WriteTextFile("/nonexistent-folder/x/ver", "1.6"));
}

TEST(TrimBlanks, KeepsHighBytesAndDropsControls) {
  EXPECT_EQ(TrimBlanks(" \t\r\n\xC0x\xFF \r"), "\xC0x\xFF");
  EXPECT_EQ(TrimBlanks("   "), "");
  EXPECT_TRUE(EqualsIgnoreCase("MySQL", "mysql"));
  EXPECT_FALSE(EqualsIgnoreCase("\xC0", "\xE0"));  // Cyrillic case is not folded
}

TEST(TerminalText, Cp1251AsUtf8AndControlOctetsEscaped) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"port 3", "port 3"},
      {"\xCF\xEE\xF0\xF2", "\u041f\u043e\u0440\u0442"},  // cp1251 letters
      {"a\tb\r\n", "a\\x09b\\x0D\\x0A"},
      {"\x1B[2J\x7F", "\\x1B[2J\\x7F"},  // no terminal sequence gets through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TerminalText(c.text), c.shown);
  }
  EXPECT_EQ(TerminalText(std::string("\0x", 2)), "\\x00x");
}

}  // namespace
}  // namespace vd
