/*
 * Checks the BER codec case by case. Each table pairs an input with the exact octets, number or
 * text expected, and, for reads, the position the read ends at. Hex and ToHex convert between
 * octets and the spaced hex pairs the expected strings are written in. The cases cover the form
 * boundaries (127 and 128 for lengths, sign octets for INTEGER), the wrap-around of long inputs,
 * and inputs cut off by the end of the buffer.
 */
#include "snmp/ber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "snmp/test_hex.h"

namespace vd {
namespace {

using test::Hex;
using test::ToHex;

// 128 is the first length that needs the long form; 2147483647, the largest int32, takes four
// length octets.
TEST(BerLength, EncodesShortAndLongForms) {
  const struct {
    int32_t length;
    const char* octets;
  } cases[] = {{0, "00"},        {127, "7F"},          {128, "81 80"},
               {200, "81 C8"},   {255, "81 FF"},       {256, "82 01 00"},
               {300, "82 01 2C"}, {70000, "83 01 11 70"}, {2147483647, "84 7F FF FF FF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(ToHex(EncodeBerLength(c.length)), c.octets);
  }
}

// In 85 01 00 00 00 05 the 01 is shifted left by 8 four times and leaves the 32 bits, so only 05
// remains. In 82 01 the second length octet is missing, which gives -1 with the position at the
// end.
TEST(BerLength, DecodesWithWrapAroundAndCutOffs) {
  const struct {
    const char* octets;
    int32_t length;
    size_t end_pos;
  } cases[] = {
      {"05", 5, 1},
      {"80", 0, 1},  // indefinite form reads as 0 and consumes one octet
      {"81 80", 128, 2},
      {"82 01 2C 99", 300, 3},
      {"84 80 00 00 00", INT32_MIN, 5},         // top bit of four octets: negative
      {"85 01 00 00 00 05", 5, 6},              // a fifth octet shifts the first out
      {"82 01", -1, 2},                         // cut off: never fits
      {"", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.octets);
    size_t pos = 0;
    // Every case starts at position 0, so end_pos is the count of octets the read consumed.
    EXPECT_EQ(DecodeBerLength(Hex(c.octets), &pos), c.length);
    EXPECT_EQ(pos, c.end_pos);
  }
}

// Tests the boundaries around one octet and both int64 limits. 127 fits one octet, 128 needs a 00
// sign octet, -128 fits as 80 and -129 needs FF 7F. Both int64 limits take exactly eight octets.
TEST(BerInteger, EncodesMinimalTwosComplement) {
  const struct {
    int64_t value;
    const char* octets;
  } cases[] = {{0, "00"},         {127, "7F"},          {128, "00 80"},
               {256, "01 00"},    {-1, "FF"},           {-128, "80"},
               {-129, "FF 7F"},   {2147483647, "7F FF FF FF"},
               {INT64_MIN, "80 00 00 00 00 00 00 00"},
               {INT64_MAX, "7F FF FF FF FF FF FF FF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ToHex(EncodeBerInteger(c.value)), c.octets);
  }
}

// 4294967295 stays four octets, with no 00 sign octet in front.
TEST(BerUnsigned, EncodesWithoutSignOctet) {
  const struct {
    uint32_t value;
    const char* octets;
  } cases[] = {{0, "00"}, {200, "C8"}, {65535, "FF FF"}, {4294967295u, "FF FF FF FF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ToHex(EncodeBerUnsigned(c.value)), c.octets);
  }
}

// Each value must encode and decode back, consuming every octet. UINT64_MAX takes ten octets, the
// first (81) carrying only the topmost bit.
TEST(OidArc, EncodesAndDecodesBase128) {
  const struct {
    uint64_t value;
    const char* octets;
  } cases[] = {{0, "00"}, {127, "7F"}, {128, "81 00"}, {16383, "FF 7F"}, {16384, "81 80 00"},
               {UINT64_MAX, "81 FF FF FF FF FF FF FF FF 7F"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ToHex(EncodeOidArc(c.value)), c.octets);
    size_t pos = 0;
    const std::string bytes = Hex(c.octets);
    EXPECT_EQ(DecodeOidArc(bytes, &pos), c.value);
    EXPECT_EQ(pos, bytes.size());
  }
}

TEST(OidArc, CutOffArcCompletesWithZeroOctet) {
  size_t pos = 0;
  // 81 81 ends with its continuation bit set. The two octets accumulate to 129, and the cut-off
  // multiplies by 128 once more to give 16512, with both octets consumed.
  EXPECT_EQ(DecodeOidArc(Hex("81 81"), &pos), (1u * 128 + 1) * 128);
  EXPECT_EQ(pos, 2u);
}

TEST(BerObject, WrapsContentWithTagAndLength) {
  EXPECT_EQ(ToHex(MakeBerObject(Hex("01 02"), 0x04)), "04 02 01 02");
  EXPECT_EQ(ToHex(MakeBerObject("", 0x30)), "30 00");
  // A 200-octet content takes the long length form 81 C8, so only the first three octets are
  // compared.
  EXPECT_EQ(ToHex(MakeBerObject(std::string(200, 'a'), 0x04).substr(0, 3)), "04 81 C8");
  EXPECT_EQ(ToHex(MakeBerObject("", 0x1A5)), "A5 00");  // the low 8 bits are the tag octet
}

// A field that is empty, not a number, negative or past the int32 range (2147483648) gives 0 but
// is still removed with its dot; +7 reads as 7.
TEST(TakeOidArc, TakesFieldsAndMapsBadOnesToZero) {
  const struct {
    const char* text;
    int32_t value;
    const char* rest;
  } cases[] = {{"1.3.6", 1, "3.6"}, {"42", 42, ""},      {"", 0, ""},
               {".1", 0, "1"},      {"x.2", 0, "2"},     {"-5.2", 0, "2"},
               {"2147483648.1", 0, "1"}, {"2147483647", 2147483647, ""}, {"+7", 7, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_EQ(TakeOidArc(&text), c.value);
    EXPECT_EQ(text, c.rest);
  }
}

// 2011 is 15*128 + 91, hence 8F 5B. In 1.-3.6 the negative field counts as 0, so 1.0 becomes 28.
// 2.999 combines to 80 + 999 = 1079, written 88 37.
TEST(OidToBer, EncodesDottedText) {
  const struct {
    const char* text;
    const char* octets;
  } cases[] = {{"1.3.6.1.2.1.1.1", "2B 06 01 02 01 01 01"},
               {"", "00"},
               {"1", "28"},
               {".1.3", "01 03"},
               {"1.3.", "2B"},
               {"1.3..6", "2B 00 06"},
               {"1.3.6.1.4.1.2011.5", "2B 06 01 04 01 8F 5B 05"},
               {"2.999", "88 37"},
               {"1.-3.6", "28 06"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToHex(OidToBer(c.text)), c.octets);
  }
}

// 00 splits into 0.0, and 55 is 85 = 2*40 + 5. The cut-off 81 in 2B 06 81 completes as 128. 8F FF
// FF FF 7F is 2^32 - 1, which reads as -1 as a 32-bit signed sub-identifier.
TEST(OidFromBer, RendersDottedText) {
  const struct {
    const char* octets;
    const char* text;
  } cases[] = {{"2B 06 01 02 01 01 01", "1.3.6.1.2.1.1.1"},
               {"", ""},
               {"00", "0.0"},
               {"55", "2.5"},
               {"88 37", ".1079"},  // a first sub-identifier of two octets is not split
               {"2B 06 81", "1.3.6.128"},  // cut off inside the last sub-identifier
               {"2B 8F FF FF FF 7F", "1.3.-1"},  // above 2^31-1: outside the system's range
               {"2B 06 01 04 01 8F 5B 05", "1.3.6.1.4.1.2011.5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.octets);
    EXPECT_EQ(OidFromBer(Hex(c.octets)), c.text);
  }
}

// 02 09 00 followed by eight FF keeps the low 64 bits, all ones, so it reads as -1. A negative
// length, even under a NULL, leaves the position just after the length octets. A single octet
// leaves tag 5 and position 0.
TEST(ReadBerItem, RendersEachTag) {
  const struct {
    const char* octets;
    std::string_view text;
    int32_t tag;
    size_t end_pos;
  } cases[] = {
      {"02 01 FF", "-1", 2, 3},
      {"02 02 00 FF", "255", 2, 4},
      {"02 00", "0", 2, 2},
      {"02 08 80 00 00 00 00 00 00 00", "-9223372036854775808", 2, 10},
      {"02 09 00 FF FF FF FF FF FF FF FF", "-1", 2, 11},  // longer than 8 octets keeps the low 64 bits
      {"01 01 FF", "-1", 1, 3},
      {"0A 01 03", "3", 10, 3},
      {"41 01 C8", "200", 65, 3},
      {"43 04 FF FF FF FF", "4294967295", 67, 6},
      {"46 09 00 FF FF FF FF FF FF FF FF", "18446744073709551615", 70, 11},
      {"06 03 2B 06 01", "1.3.6.1", 6, 5},
      {"40 04 0A 00 00 01", "10.0.0.1", 64, 6},
      {"40 04 C0 A8 00 01", "192.168.0.1", 64, 6},
      {"40 02 01 02", "1.2", 64, 4},
      {"05 00", "", 5, 2},
      {"04 02 41 42", "AB", 4, 4},
      {"44 01 41", "A", 68, 3},
      {"80 00", "", 128, 2},
      {"03 02 00 41", std::string_view("\0A", 2), 3, 4},
      {"04 05 41 42", "", 4, 2},        // content longer than the buffer
      {"04 84 FF FF FF FF 41", "", 4, 6},  // negative length: does not fit
      {"05 84 FF FF FF FF", "", 5, 6},  // a NULL never moves backwards
      {"04 82 01", "", 4, 3},           // length octets cut off
      {"04", "", 5, 0},                 // fewer than two octets
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.octets);
    const std::string buf = Hex(c.octets);
    size_t pos = 0;
    // tag starts at -1, so every case shows that ReadBerItem writes it.
    int32_t tag = -1;
    EXPECT_EQ(ReadBerItem(buf, &pos, &tag), c.text);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(pos, c.end_pos);
  }
}

TEST(ReadBerItem, DescendsIntoConstructedItems) {
  // A SEQUENCE of three octets around INTEGER 5. The first read returns the raw inner octets and
  // stops at position 2, and the second reads the INTEGER.
  const std::string buf = Hex("30 03 02 01 05");
  size_t pos = 0;
  int32_t tag = 0;
  EXPECT_EQ(ToHex(ReadBerItem(buf, &pos, &tag)), "02 01 05");
  EXPECT_EQ(tag, 0x30);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(ReadBerItem(buf, &pos, &tag), "5");
  EXPECT_EQ(tag, 2);
  EXPECT_EQ(pos, 5u);
}

TEST(ReadBerItem, SingleOctetLeftLeavesPositionAlone) {
  const std::string buf = Hex("02 01 07 30");
  size_t pos = 3;
  int32_t tag = 0;
  EXPECT_EQ(ReadBerItem(buf, &pos, &tag), "");
  EXPECT_EQ(tag, 5);
  EXPECT_EQ(pos, 3u);
  // A position past the end also fails the two-octet check, so it stays 9.
  pos = 9;  // a position past the end is treated the same way
  EXPECT_EQ(ReadBerItem(buf, &pos, &tag), "");
  EXPECT_EQ(pos, 9u);
}

}  // namespace
}  // namespace vd
