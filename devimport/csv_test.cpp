#include "devimport/csv.h"

#include <gtest/gtest.h>

namespace vd::devimport {
namespace {

TEST(CutCsvLine, FieldsAndSkips) {
  struct Case {
    const char* line;
    LineSkip skip;
    CsvFields fields;
  } cases[] = {
      {"10.1.1.1;sw1;core;Moscow", LineSkip::kNone, {"10.1.1.1", "sw1", "core", "Moscow"}},
      // No third ';': empty alias, the third field is the group.
      {"10.1.1.2;sw2;access", LineSkip::kNone, {"10.1.1.2", "sw2", "", "access"}},
      {"10.1.1.3;sw3;;", LineSkip::kNone, {"10.1.1.3", "sw3", "", ""}},
      {"10.1.1.3;sw3;", LineSkip::kNone, {"10.1.1.3", "sw3", "", ""}},
      // Further ';' stay part of the group; fields 2-4 are trimmed.
      {"10.1.1.6; sw6 ; a b ; g;h; ", LineSkip::kNone, {"10.1.1.6", "sw6", "a b", "g;h;"}},
      // The line is trimmed first; field 1 is not trimmed again.
      {" \t10.1.1.7 ;sw7;;\r", LineSkip::kNone, {"10.1.1.7 ", "sw7", "", ""}},
      {"10.1.1.8;\xCC\xEE\xF1\xEA\xE2\xE0;;\xD6\xE5\xED\xF2\xF0",
       LineSkip::kNone,
       {"10.1.1.8", "\xCC\xEE\xF1\xEA\xE2\xE0", "", "\xD6\xE5\xED\xF2\xF0"}},
      {"10.1.1.4;;x", LineSkip::kEmptyName, {}},
      {"10.1.1.4; \t;x", LineSkip::kEmptyName, {}},
      {";sw9;x", LineSkip::kEmptyIp, {}},
      {"10.1.1.5;sw5", LineSkip::kTooFewSeparators, {}},
      {"10.1.1.5", LineSkip::kTooFewSeparators, {}},
      {"", LineSkip::kEmpty, {}},
      {" \r", LineSkip::kEmpty, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const CutLine cut = CutCsvLine(c.line);
    EXPECT_EQ(cut.skip, c.skip);
    EXPECT_EQ(cut.fields.ip, c.fields.ip);
    EXPECT_EQ(cut.fields.name, c.fields.name);
    EXPECT_EQ(cut.fields.alias, c.fields.alias);
    EXPECT_EQ(cut.fields.group, c.fields.group);
  }
}

TEST(SplitCsvText, LinesZeroByteAndEncoding) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string bytes;
    bool utf8;
    Lines lines;
  } cases[] = {
      {"ip;name\r\na;b;c\r\n", false, {"ip;name\r", "a;b;c\r"}},
      {"ip;name\na;b;c", false, {"ip;name", "a;b;c"}},
      {std::string("h\na;b;c\0\nx;y;z\n", 15), false, {"h", "a;b;c"}},
      {"h\n\na;b;c\n", false, {"h", "", "a;b;c"}},
      {"", false, {}},
      // cp1251 Cyrillic is not well-formed UTF-8.
      {"h\n1;\xCC\xEE\xF1;\n", false, {"h", "1;\xCC\xEE\xF1;"}},
      {"h\n1;\xD0\x9C\xD0\xBE;\n", true, {"h", "1;\xD0\x9C\xD0\xBE;"}},
      {"\xEF\xBB\xBFh\n1;sw;\n", true, {"h", "1;sw;"}},
      {"plain;ascii\n", false, {"plain;ascii"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const CsvText text = SplitCsvText(c.bytes);
    EXPECT_EQ(text.utf8, c.utf8);
    EXPECT_EQ(text.lines, c.lines);
  }
}

}  // namespace
}  // namespace vd::devimport
