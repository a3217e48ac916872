#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vd::devimport {

// The lines of a device list file. The file is read whole; a zero byte ends
// the text; lines end in CR LF or LF (the CR goes with the trimming). A file
// that starts with a UTF-8 byte order mark, or is well-formed UTF-8 holding
// bytes above 0x7F, is UTF-8; any other file is code page 1251.
struct CsvText {
  bool utf8 = false;
  std::vector<std::string> lines;  // bytes as in the file, without LF; the BOM dropped
};
CsvText SplitCsvText(std::string_view bytes);

// One data line cut at ';'. Texts are cp1251 bytes.
struct CsvFields {
  std::string ip;     // before the first ';', not trimmed again
  std::string name;   // between the first and second ';', trimmed
  std::string alias;  // between the second and third ';', trimmed; empty without a third
  std::string group;  // after the third ';' (or the second when there is no third), trimmed
};

enum class LineSkip { kNone, kEmpty, kTooFewSeparators, kEmptyIp, kEmptyName };

struct CutLine {
  LineSkip skip = LineSkip::kNone;
  CsvFields fields;  // set when skip is kNone
};

// Trims the line (bytes up to 0x20 at both ends) and cuts it into its fields.
CutLine CutCsvLine(std::string_view line);

// Why a line was skipped, for the operator.
const char* SkipReason(LineSkip skip);

}  // namespace vd::devimport
