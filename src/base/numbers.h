#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vd {

// Every reading of a number from text lives here, one function per rule,
// each named for what it accepts. None throws.

// Decimal: an optional sign ('+' or '-') and one or more decimal digits, the
// whole text, within signed 32 bits. Anything else (blanks included) gives
// nothing. The SNMP codec's number fields (0 for nothing) and the runtime
// settings (blanks around trimmed first) read numbers this way.
std::optional<int32_t> ParseDecimalInt32(std::string_view text);

// The configuration's rule: decimal as ParseDecimalInt32, or "0x"/"$"
// followed by 1 to 8 hexadecimal digits read as a 32-bit two's complement
// number. Anything else gives nothing.
std::optional<int32_t> ParseIniInteger(std::string_view text);

// The configuration's rule where a text that is not a number counts as 0
// (table columns, binding values, vendor fields).
int32_t IntegerOf(std::string_view text);

// Whether the whole text is a plain decimal number as SQL accepts it bare:
// optional sign, digits, optional fraction ('.' digits) and exponent ('e' or
// 'E', optional sign, digits); any size. No blanks.
bool IsPlainDecimalNumber(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
int HexDigit(char c);

}  // namespace vd
