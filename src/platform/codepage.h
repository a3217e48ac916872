#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vd {

// Text inside the service is code page 1251; text shown to a person is UTF-8.
// A character that cp1251 lacks becomes '?', the code page's substitution
// character; a malformed UTF-8 sequence becomes '?' as well.
std::string Utf8ToCp1251(std::string_view utf8);

// Byte 0x98 is undefined in cp1251 and becomes U+FFFD.
std::string Cp1251ToUtf8(std::string_view cp1251);

// The conversion without substitutes: nothing when `utf8` is malformed or
// holds a character that cp1251 lacks; `bad` then gets that character's bytes.
std::optional<std::string> Utf8ToCp1251Exact(std::string_view utf8, std::string* bad = nullptr);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace vd
