/*
 * Converts between bytes and spaced hex text for the codec tests: Hex pairs up hex digits,
 * skipping any other character, and ToHex writes each byte as two uppercase digits separated by
 * spaces.
 */
#pragma once

// Hex helpers for the codec tests: "30 25 02" <-> bytes.

#include <cctype>
#include <string>
#include <string_view>

namespace vd::test {

inline std::string Hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  // A digit left over in high at the end is dropped: "A 1 F" gives the single byte 0xA1.
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    const auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace vd::test
