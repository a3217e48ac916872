/*
 * Encodes and decodes the BER pieces SNMP needs: length octets, INTEGER and unsigned contents,
 * base-128 OID sub-identifiers and whole tag-length-content objects. Reading is split in two
 * steps. ReadRawItem cuts one item off the buffer and moves the position, and RenderItem turns a
 * read item into text by its tag. ReadBerItem chains the two, and ItemNumber reads numeric tags
 * straight from the content octets. OidToBer takes dotted fields with TakeOidArc and combines the
 * first two, and AppendOidText splits the first sub-identifier back apart. No function keeps state
 * between calls.
 */
#include "snmp/ber.h"

#include <charconv>
#include <limits>

#include "base/numbers.h"
#include "snmp/ber_item.h"

namespace vd {
namespace {

using ber_detail::ItemStatus;
using ber_detail::RawItem;

// Reads one octet as 0..255; plain char may be signed, so the cast keeps octets above 7F from
// turning negative.
uint8_t Octet(std::string_view buf, size_t pos) { return static_cast<uint8_t>(buf[pos]); }

template <typename T>
void AppendDecimal(T value, std::string* out) {
  // 24 characters hold any 64-bit signed or unsigned value (at most 20 digits plus a sign), so
  // to_chars always has room here.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, result.ptr);
}

// Two's complement content as a 64-bit number. Longer contents keep their
// low 64 bits; the arithmetic is unsigned, so nothing overflows.
int64_t SignedContent(std::string_view content) {
  // An INTEGER with zero content octets reads as 0.
  if (content.empty()) return 0;
  const bool negative = Octet(content, 0) >= 0x80;
  uint64_t value = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    const uint8_t b = Octet(content, i);
    // For a negative number each octet is taken as its complement, so value builds up -n-1: FF
    // gives 0 and then -1, 80 gives 127 and then -128.
    value = value * 256 + (negative ? 255u - b : b);
  }
  // -(value + 1) is the complement of value in 64-bit two's complement.
  return negative ? static_cast<int64_t>(~value) : static_cast<int64_t>(value);
}

// Big-endian with no sign octet; past eight octets the early ones shift out of the 64 bits, so 00
// followed by eight FF gives the largest uint64_t.
uint64_t UnsignedContent(std::string_view content) {
  uint64_t value = 0;
  for (size_t i = 0; i < content.size(); ++i) value = value * 256 + Octet(content, i);
  return value;
}

// BOOLEAN and ENUMERATED use the same two's complement reading as INTEGER.
bool IsSignedTag(int32_t tag) {
  return tag == kBerBoolean || tag == kBerInteger || tag == kBerEnumerated;
}
bool IsUnsignedTag(int32_t tag) {
  return tag == kBerCounter32 || tag == kBerGauge32 || tag == kBerTimeTicks ||
         tag == kBerCounter64;
}

}  // namespace

std::string EncodeBerLength(int32_t length) {
  if (length < 0) length = 0;
  if (length < 128) return std::string(1, static_cast<char>(length));
  char octets[5];
  int count = 0;
  // Octets are filled from the back of the buffer, so they come out big-endian. For 300, 2C goes
  // in first, then 01, making count 2. The prefix 82 then goes at octets[2], and the result is 82
  // 01 2C.
  for (uint32_t n = static_cast<uint32_t>(length); n != 0; n >>= 8) {
    octets[4 - count++] = static_cast<char>(n & 0xFF);
  }
  octets[4 - count] = static_cast<char>(0x80 + count);
  return std::string(octets + 4 - count, static_cast<size_t>(count) + 1);
}

int32_t DecodeBerLength(std::string_view buf, size_t* pos) {
  // A position at or past the end is pulled back to the end, so nothing beyond the buffer counts
  // as consumed.
  if (*pos >= buf.size()) {
    *pos = buf.size();
    return -1;
  }
  const uint8_t first = Octet(buf, (*pos)++);
  if (first < 0x80) return first;
  // The low seven bits count the length octets; a count of 0 (octet 80) skips the loop and yields
  // 0.
  const int count = first & 0x7F;
  uint32_t length = 0;  // wraps like the 32-bit original
  for (int i = 0; i < count; ++i) {
    // Length octets cut off by the end of the datagram: a length that can
    // never fit, so the item reads as one whose content is missing.
    if (*pos >= buf.size()) return -1;
    length = length * 256 + Octet(buf, (*pos)++);
  }
  return static_cast<int32_t>(length);
}

std::string EncodeBerInteger(int64_t value) {
  char octets[9];
  size_t start = sizeof octets;
  if (value >= 0) {
    uint64_t m = static_cast<uint64_t>(value);
    do {
      octets[--start] = static_cast<char>(m & 0xFF);
      m >>= 8;
    } while (m != 0);
    // A positive value whose top octet has its high bit set needs a leading 00, or it would read
    // back as negative: 128 gives 00 80.
    if (static_cast<uint8_t>(octets[start]) & 0x80) octets[--start] = '\0';
  } else {
    uint64_t m = ~static_cast<uint64_t>(value);  // -value - 1, without overflow
    // Working on the complement turns the negative case into the positive loop. Each octet is
    // complemented back, and the loop stops once only FF octets of the value remain. For -129, m
    // is 128 and the octet is 7F; since 7F looks positive, an FF goes in front of it.
    do {
      octets[--start] = static_cast<char>(255 - (m & 0xFF));
      m >>= 8;
    } while (m != 0);
    if (!(static_cast<uint8_t>(octets[start]) & 0x80)) octets[--start] = '\xFF';
  }
  return std::string(octets + start, sizeof octets - start);
}

std::string EncodeBerUnsigned(uint32_t value) {
  char octets[4];
  size_t start = sizeof octets;
  do {
    octets[--start] = static_cast<char>(value & 0xFF);
    value >>= 8;
  } while (value != 0);
  return std::string(octets + start, sizeof octets - start);
}

std::string EncodeOidArc(uint64_t value) {
  // Ten octets hold 64 bits in groups of seven.
  char octets[10];
  size_t start = sizeof octets;
  // The last octet carries the low seven bits with the high bit clear; every earlier octet has the
  // high bit set as a continuation mark. For example, 128 gives 81 00.
  octets[--start] = static_cast<char>(value & 0x7F);
  for (value >>= 7; value != 0; value >>= 7) {
    octets[--start] = static_cast<char>(0x80 | (value & 0x7F));
  }
  return std::string(octets + start, sizeof octets - start);
}

uint64_t DecodeOidArc(std::string_view buf, size_t* pos) {
  uint64_t value = 0;
  while (true) {
    if (*pos >= buf.size()) return value * 128;  // cut off: as though 00 followed
    const uint8_t b = Octet(buf, (*pos)++);
    // Values beyond 64 bits wrap, since the arithmetic is unsigned.
    value = value * 128 + (b & 0x7F);
    if (b < 0x80) return value;
  }
}

std::string MakeBerObject(std::string_view content, int32_t tag) {
  const std::string length = EncodeBerLength(static_cast<int32_t>(content.size()));
  std::string out;
  out.reserve(1 + length.size() + content.size());
  // Only the low 8 bits of tag are written, so 0x1A5 becomes A5.
  out.push_back(static_cast<char>(tag & 0xFF));
  out += length;
  out += content;
  return out;
}

namespace ber_detail {

RawItem ReadRawItem(std::string_view buf, size_t* pos) {
  RawItem item;
  // With fewer than two octets left, the default item (status kNone, tag 5) comes back and *pos is
  // untouched. The size test comes first, so the subtraction cannot wrap.
  if (*pos >= buf.size() || buf.size() - *pos < 2) return item;
  item.tag = Octet(buf, (*pos)++);
  const int32_t length = DecodeBerLength(buf, pos);
  // A negative length reads as content that does not fit, so the position
  // never moves backwards.
  if (length < 0 || static_cast<size_t>(length) > buf.size() - *pos) {
    item.status = ItemStatus::kNoFit;
    return item;
  }
  item.status = ItemStatus::kRead;
  item.content = buf.substr(*pos, static_cast<size_t>(length));
  // A constructed item keeps *pos at its first content octet, so the next read goes into its
  // children; only primitive items are skipped whole.
  if (!(item.tag & kBerConstructed)) *pos += static_cast<size_t>(length);
  return item;
}

void RenderItem(const RawItem& item, std::string* out) {
  // Items that were not fully read render as nothing.
  if (item.status != ItemStatus::kRead) return;
  const std::string_view content = item.content;
  // The constructed bit is tested before the tag values, so a constructed item always renders as
  // its raw content octets.
  if (item.tag & kBerConstructed) {
    out->append(content);
  } else if (IsSignedTag(item.tag)) {
    AppendDecimal(SignedContent(content), out);
  } else if (IsUnsignedTag(item.tag)) {
    AppendDecimal(UnsignedContent(content), out);
  } else if (item.tag == kBerObjectId) {
    AppendOidText(content, out);
  } else if (item.tag == kBerIpAddress) {
    // Each octet becomes one decimal field, whatever the count: four octets give a dotted quad,
    // two give 1.2.
    for (size_t i = 0; i < content.size(); ++i) {
      if (i > 0) out->push_back('.');
      AppendDecimal(static_cast<unsigned>(Octet(content, i)), out);
    }
  } else if (item.tag != kBerNull) {
    out->append(content);
  }
}

int32_t ItemNumber(const RawItem& item) {
  if (item.status != ItemStatus::kRead) return 0;
  // Numeric primitive tags are read straight from the content. Values outside the int32 range give
  // 0 without any text being built.
  if (!(item.tag & kBerConstructed)) {
    if (IsSignedTag(item.tag)) {
      const int64_t v = SignedContent(item.content);
      return (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
                 ? 0
                 : static_cast<int32_t>(v);
    }
    if (IsUnsignedTag(item.tag)) {
      const uint64_t v = UnsignedContent(item.content);
      return v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                 ? 0
                 : static_cast<int32_t>(v);
    }
    if (item.tag == kBerNull) return 0;
  }
  // Everything else, constructed items included, goes through the rendered text.
  return ParseDecimalInt32(RenderItem(item)).value_or(0);
}

}  // namespace ber_detail

std::string ReadBerItem(std::string_view buf, size_t* pos, int32_t* tag) {
  const RawItem item = ber_detail::ReadRawItem(buf, pos);
  *tag = item.tag;
  return ber_detail::RenderItem(item);
}

int32_t TakeOidArc(std::string* oid) {
  const size_t dot = oid->find('.');
  int32_t value;
  if (dot == std::string::npos) {
    // With no dot, the whole text is one field and the text becomes empty.
    value = ParseDecimalInt32(*oid).value_or(0);
    oid->clear();
  } else {
    value = ParseDecimalInt32(std::string_view(*oid).substr(0, dot)).value_or(0);
    // The dot goes with the field, so 1.3.6 leaves 3.6.
    oid->erase(0, dot + 1);
  }
  return value < 0 ? 0 : value;  // a negative field has no encoding
}

std::string OidToBer(std::string_view oid) {
  std::string text(oid);
  // The first two fields combine into one sub-identifier, a*40+b, so 1.3 gives 43 (2B). Missing
  // fields count as 0, so empty text gives 00. uint64_t keeps 2.999 from overflowing: 1079 encodes
  // as 88 37.
  const uint64_t a = static_cast<uint64_t>(TakeOidArc(&text));
  const uint64_t b = static_cast<uint64_t>(TakeOidArc(&text));
  std::string out = EncodeOidArc(a * 40 + b);
  while (!text.empty()) out += EncodeOidArc(static_cast<uint64_t>(TakeOidArc(&text)));
  return out;
}

std::string OidFromBer(std::string_view content) {
  std::string text;
  ber_detail::AppendOidText(content, &text);
  return text;
}

namespace ber_detail {

void AppendOidText(std::string_view content, std::string* text) {
  // Built in a stack buffer and appended in pieces: most arcs are one octet
  // and one digit, and the text is on the path of every received binding.
  char buf[256];
  size_t n = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    // Flushes once fewer than 32 characters are free, which covers one dot plus an int32 with its
    // sign.
    if (n > sizeof buf - 32) {
      text->append(buf, n);
      n = 0;
    }
    const uint8_t first = Octet(content, pos);
    uint64_t x;
    // A single-octet sub-identifier is taken directly, without the base-128 loop.
    if (first < 0x80) {
      x = first;
      ++pos;
    } else {
      x = DecodeOidArc(content, &pos);
    }
    // pos is 1 only after a single-octet first sub-identifier, and only that one is split into
    // x/40 and x%40: 2B gives 1 and 3. A first sub-identifier of several octets leaves pos past 1,
    // so it is written whole after a leading dot.
    if (pos == 1) {
      n = static_cast<size_t>(std::to_chars(buf + n, buf + sizeof buf, x / 40).ptr - buf);
      x %= 40;
    }
    buf[n++] = '.';
    // Single digits are written directly.
    if (x < 10) {
      buf[n++] = static_cast<char>('0' + x);
    } else {
      // Sub-identifiers are 32-bit signed numbers in this system; larger ones wrap.
      const auto arc = static_cast<int32_t>(static_cast<uint32_t>(x));
      n = static_cast<size_t>(std::to_chars(buf + n, buf + sizeof buf, arc).ptr - buf);
    }
  }
  text->append(buf, n);
}

}  // namespace ber_detail

}  // namespace vd
