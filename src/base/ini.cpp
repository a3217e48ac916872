/*
 * Parses INI text into a flat list of section, key and value entries in file order; each entry
 * carries the section it appeared under. Load reads a whole file and hands it to Parse. Lookups
 * scan the list from the front, and ReadString and ReadInteger return their fallback when the key
 * is absent or, for integers, when ParseIniInteger rejects the text.
 */
#include "base/ini.h"

#include <fstream>
#include <sstream>

#include "base/numbers.h"
#include "base/text.h"

namespace vd {

namespace {

constexpr size_t kMaxValueLength = 2047;

}  // namespace

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  std::string section;
  size_t pos = 0;
  // The <= test still reads text after the last LF. Example: "a=1\n" (size 4) gives the line
  // "a=1", then an empty tail at pos 4; pos becomes 5 and the loop ends.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimBlanks(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // A '[' with no ']' leaves the current section unchanged. Keys that come before any header
      // get an empty section name.
      if (close != std::string_view::npos)
        section = std::string(TrimBlanks(line.substr(1, close - 1)));
      continue;
    }
    // Only the first '=' splits the line, so any later '=' stays in the value. An empty key is
    // stored as well.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = TrimBlanks(line.substr(eq + 1));
    if (value.size() > kMaxValueLength) value = value.substr(0, kMaxValueLength);
    ini.entries_.push_back(
        {section, std::string(TrimBlanks(line.substr(0, eq))), std::string(value)});
  }
  return ini;
}

IniFile IniFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives no entries, so every read returns its fallback.
  if (!in) return IniFile{};
  std::stringstream content;
  content << in.rdbuf();
  return Parse(content.str());
}

std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key) const {
  // Later duplicates are stored but never reached, because the scan returns the first match.
  for (const auto& e : entries_) {
    if (EqualsIgnoreCase(e.section, section) && EqualsIgnoreCase(e.key, key)) return e.value;
  }
  return std::nullopt;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                const std::string& fallback) const {
  auto v = Find(section, key);
  return v ? *v : fallback;
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                             int32_t fallback) const {
  auto v = Find(section, key);
  if (!v) return fallback;
  auto parsed = ParseIniInteger(*v);
  return parsed ? *parsed : fallback;
}

}  // namespace vd
