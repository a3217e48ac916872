#pragma once

#include <string>
#include <string_view>

namespace vd {

// Text inside the service is code page 1251; text shown to a person is UTF-8.
// A character that cp1251 lacks becomes '?', the code page's substitution
// character; a malformed UTF-8 sequence becomes '?' as well.
std::string Utf8ToCp1251(std::string_view utf8);

// Byte 0x98 is undefined in cp1251 and becomes U+FFFD.
std::string Cp1251ToUtf8(std::string_view cp1251);

}  // namespace vd
