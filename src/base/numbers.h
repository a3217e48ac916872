#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vd {

// Integer reading of a configuration value: decimal with optional sign
// (within 32 bits), or "0x"/"$" followed by 1 to 8 hexadecimal digits read as
// a 32-bit two's complement number. Anything else gives nothing.
std::optional<int32_t> ParseIniInteger(std::string_view text);

// The same reading where a text that is not a number counts as 0 (database
// columns, binding values). Never throws.
int32_t IntegerOf(std::string_view text);

}  // namespace vd
