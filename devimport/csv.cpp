#include "devimport/csv.h"

#include "base/text.h"
#include "platform/codepage.h"

namespace vd::devimport {

CsvText SplitCsvText(std::string_view bytes) {
  CsvText text;
  bytes = bytes.substr(0, bytes.find('\0'));
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (bytes.substr(0, kBom.size()) == kBom) {
    text.utf8 = true;
    bytes.remove_prefix(kBom.size());
  } else {
    bool high = false;
    for (char c : bytes) high = high || static_cast<unsigned char>(c) >= 0x80;
    text.utf8 = high && IsValidUtf8(bytes);
  }
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    text.lines.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return text;
}

CutLine CutCsvLine(std::string_view line) {
  CutLine cut;
  line = TrimBlanks(line);
  if (line.empty()) {
    cut.skip = LineSkip::kEmpty;
    return cut;
  }
  const size_t first = line.find(';');
  const size_t second = first == std::string_view::npos ? first : line.find(';', first + 1);
  if (second == std::string_view::npos) {
    cut.skip = LineSkip::kTooFewSeparators;
    return cut;
  }
  const size_t third = line.find(';', second + 1);
  CsvFields& f = cut.fields;
  f.ip = line.substr(0, first);
  f.name = TrimBlanks(line.substr(first + 1, second - first - 1));
  if (third == std::string_view::npos) {
    f.group = TrimBlanks(line.substr(second + 1));
  } else {
    f.alias = TrimBlanks(line.substr(second + 1, third - second - 1));
    f.group = TrimBlanks(line.substr(third + 1));
  }
  if (f.ip.empty()) {
    cut.skip = LineSkip::kEmptyIp;
  } else if (f.name.empty()) {
    cut.skip = LineSkip::kEmptyName;
  }
  if (cut.skip != LineSkip::kNone) cut.fields = CsvFields{};
  return cut;
}

const char* SkipReason(LineSkip skip) {
  switch (skip) {
    case LineSkip::kNone:
      return "";
    case LineSkip::kEmpty:
      return "empty line";
    case LineSkip::kTooFewSeparators:
      return "fewer than two \";\"";
    case LineSkip::kEmptyIp:
      return "empty IP address";
    case LineSkip::kEmptyName:
      return "empty name";
  }
  return "";
}

}  // namespace vd::devimport
