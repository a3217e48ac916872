#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd {

// Reader for the service's INI file. Rules:
//  - lines end in LF or CR LF; a value is cut at 2047 characters;
//  - "[name]" opens a section; "key = value" sets a key; a line whose first
//    non-blank character is ';' is a comment; other lines are ignored;
//  - blanks and control characters around names and values are trimmed;
//    quotes and inline comments are part of the value;
//  - section and key names compare without regard to ASCII letter case;
//  - the first of two equal keys in a section wins.
class IniFile {
 public:
  static IniFile Parse(std::string_view text);
  static IniFile Load(const std::string& path);  // a missing file reads as empty

  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& fallback) const;
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;

 private:
  struct Entry {
    std::string section;
    std::string key;
    std::string value;
  };
  std::vector<Entry> entries_;
};

}  // namespace vd
