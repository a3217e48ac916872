/*
 * Checks the Q3 frame helpers on hand-built byte strings: sequence carry and wrap-around, where
 * the checksum lands, that no other byte changes, the 20-byte minimum, and the big-endian reply
 * body length.
 */
#include "command/q3_frame.h"

#include <gtest/gtest.h>

namespace vd {
namespace {

// Each int is cast to char, so only its low 8 bits count.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

TEST(Q3Frame, ChecksumOfAThousandByteFrameOfFF) {
  std::string frame(1000, '\xFF');
  // Both sequence bytes are set explicitly so that the wrap from FFFF to 0000 is the case under
  // test.
  frame[14] = frame[15] = '\xFF';
  ASSERT_TRUE(RewriteForRepeat(frame));
  // Sequence FFFF wraps to 0000, so the sum is over 994 bytes of FF.
  EXPECT_EQ(frame.substr(996), Bytes({0x00, 0x03, 0xDE, 0x1E}));
  // The sum alone, of 996 bytes of FF: 253,980 = 0x3E01C.
  EXPECT_EQ(Q3Checksum(std::string(996, '\xFF')), 0x0003E01Cu);
}

TEST(Q3Frame, RepeatAddsOneToTheSequenceAndRewritesTheChecksumOnly) {
  const struct {
    int hi, lo, new_hi, new_lo;
  } cases[] = {{0x00, 0xFF, 0x01, 0x00}, {0xFF, 0xFF, 0x00, 0x00}, {0x12, 0x34, 0x12, 0x35}};
  for (const auto& c : cases) {
    std::string frame(24, '\0');
    // With i * 7 and i below 24, every position holds a different byte (0 to 161), so a write to
    // the wrong position shows up.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7);
    frame[0] = '\x96';
    frame[14] = static_cast<char>(c.hi);
    frame[15] = static_cast<char>(c.lo);
    const std::string before = frame;
    ASSERT_TRUE(RewriteForRepeat(frame));
    EXPECT_EQ(static_cast<uint8_t>(frame[14]), c.new_hi);
    EXPECT_EQ(static_cast<uint8_t>(frame[15]), c.new_lo);
    // Only bytes 0 to 19 are compared with the old frame, because bytes 20 to 23 of a 24-byte
    // frame hold the checksum.
    for (size_t i = 0; i < 20; ++i) {
      if (i != 14 && i != 15) {
        EXPECT_EQ(frame[i], before[i]) << i;
      }
    }
    // The expected sum is taken after the rewrite, so it already includes the new sequence bytes.
    const uint32_t sum = Q3Checksum(std::string_view(frame).substr(0, 20));
    EXPECT_EQ(frame.substr(20),
              Bytes({static_cast<int>(sum >> 24), static_cast<int>(sum >> 16 & 0xFF),
                     static_cast<int>(sum >> 8 & 0xFF), static_cast<int>(sum & 0xFF)}));
  }
}

TEST(Q3Frame, FrameShorterThanTwentyBytesIsNotRewritten) {
  std::string frame(19, '\x01');
  EXPECT_FALSE(RewriteForRepeat(frame));
  EXPECT_EQ(frame, std::string(19, '\x01'));
  std::string twenty(20, '\x01');
  // Twenty bytes is the smallest frame that is accepted.
  EXPECT_TRUE(RewriteForRepeat(twenty));
}

TEST(Q3Frame, ReplyBodyLengthIsBigEndianAtSixteen) {
  std::string header(18, '\0');
  EXPECT_EQ(Q3ReplyBodyLength(header), 0u);
  header[16] = '\x01';
  header[17] = '\x2C';
  // 0x01 0x2C is 256 + 44 = 300.
  EXPECT_EQ(Q3ReplyBodyLength(header), 300u);
  header[16] = header[17] = '\xFF';
  EXPECT_EQ(Q3ReplyBodyLength(header), 65535u);
}

}  // namespace
}  // namespace vd
