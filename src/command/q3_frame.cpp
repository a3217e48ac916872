/*
 * Reads and rewrites the fixed positions of Q3 frames. RewriteForRepeat bumps a request's 16-bit
 * sequence number and recomputes its trailing checksum with Q3Checksum, and Q3ReplyBodyLength
 * reads the length a reply header announces.
 */
#include "command/q3_frame.h"

namespace vd {
namespace {

constexpr size_t kSequenceAt = 14;
constexpr size_t kChecksumSize = 4;
constexpr size_t kBodyLengthAt = 16;

// The cast to uint8_t keeps bytes of 0x80 and above from turning negative before they are shifted
// or summed.
uint8_t Byte(std::string_view s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

}  // namespace

uint32_t Q3Checksum(std::string_view bytes) {
  uint32_t sum = 0;
  for (char c : bytes) sum += static_cast<uint8_t>(c);
  return sum;
}

bool RewriteForRepeat(std::string& frame) {
  if (frame.size() < kQ3MinRepeatFrame) return false;
  const uint16_t sequence =
      static_cast<uint16_t>((Byte(frame, kSequenceAt) << 8 | Byte(frame, kSequenceAt + 1)) + 1);
  frame[kSequenceAt] = static_cast<char>(sequence >> 8);
  frame[kSequenceAt + 1] = static_cast<char>(sequence & 0xFF);
  const size_t at = frame.size() - kChecksumSize;
  const uint32_t sum = Q3Checksum(std::string_view(frame).substr(0, at));
  for (size_t i = 0; i < kChecksumSize; ++i)
    frame[at + i] = static_cast<char>(sum >> (8 * (kChecksumSize - 1 - i)));
  return true;
}

size_t Q3ReplyBodyLength(std::string_view header) {
  // A short header gives 0, the same result as an announced empty body.
  if (header.size() < kQ3ReplyHeaderSize) return 0;
  return static_cast<size_t>(Byte(header, kBodyLengthAt)) << 8 | Byte(header, kBodyLengthAt + 1);
}

}  // namespace vd
