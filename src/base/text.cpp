#include "base/text.h"

#include <cstdio>

#include "platform/codepage.h"

namespace vd {

std::string FieldFromStart(std::string_view text, int n, char separator) {
  std::string field;
  int current = 1;
  for (char c : text) {
    if (c == separator) {
      if (current == n) return field;
      ++current;
      field.clear();
    } else {
      field += c;
    }
  }
  return current < n ? std::string() : field;
}

std::string FieldFromEnd(std::string_view text, int n, char separator) {
  std::string reversed;
  int current = 1;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    if (*it == separator) {
      if (current == n) return std::string(reversed.rbegin(), reversed.rend());
      ++current;
      reversed.clear();
    } else {
      reversed += *it;
    }
  }
  return current < n ? std::string() : std::string(reversed.rbegin(), reversed.rend());
}

bool OidPrefixMatch(std::string_view prefix, std::string_view oid, std::string* remainder) {
  if (remainder) remainder->clear();
  if (prefix.size() >= oid.size()) return prefix == oid;
  if (oid.substr(0, prefix.size()) != prefix) return false;
  if (remainder) remainder->assign(oid.substr(prefix.size()));
  return true;
}

bool WriteTextFile(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

std::string_view TrimBlanks(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  return text.substr(begin, end - begin);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string TerminalText(std::string_view cp1251) {
  std::string plain;
  plain.reserve(cp1251.size());
  for (char c : cp1251) {
    const auto octet = static_cast<unsigned char>(c);
    if (octet < 0x20 || octet == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", octet);
      plain += escaped;
    } else {
      plain += c;
    }
  }
  return Cp1251ToUtf8(plain);
}

}  // namespace vd
