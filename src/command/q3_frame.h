#pragma once

// Q3 frames as the relay sees them. The web application builds every request
// frame; the relay reads or rewrites only these positions:
//
// Request frame (length n >= 20 for a repeat):
//
//   0      1              14     16              n-4           n
//   +------+--- ... ------+------+--- ... -------+-------------+
//   | kind |              | seq  |               | checksum    |
//   +------+--- ... ------+------+--- ... -------+-------------+
//   kind 0x96: the reply carries a body. seq: unsigned 16-bit, big-endian.
//   checksum: sum of bytes 0..n-5 as unsigned values, modulo 2^32,
//   big-endian.
//
// Reply: an 18-byte header, then the body.
//
//   0                                    16          18
//   +------------------ ... -------------+-----------+------ ... ----+
//   |            (not used)              | body len  | body          |
//   +------------------ ... -------------+-----------+------ ... ----+
//   body len: unsigned 16-bit, big-endian (0 to 65,535).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vd {

inline constexpr size_t kQ3ReplyHeaderSize = 18;
inline constexpr size_t kQ3MinRepeatFrame = 20;  // sequence and checksum fit apart
inline constexpr uint8_t kQ3KindWithBody = 0x96;

// Sum of `bytes` as unsigned values, modulo 2^32.
uint32_t Q3Checksum(std::string_view bytes);

// Prepares the repeat of `frame`: sequence number + 1 (modulo 65,536) and the
// checksum of the first n - 4 bytes into the last four. A frame shorter than
// 20 bytes has no room for both and is left as it is: false.
bool RewriteForRepeat(std::string& frame);

// The body length announced by an 18-byte reply header.
size_t Q3ReplyBodyLength(std::string_view header);

}  // namespace vd
