#pragma once

// Basic Encoding Rules (ITU-T X.690) as SNMP uses them: single-octet tags,
// definite lengths, INTEGER, unsigned application types and OBJECT IDENTIFIER
// contents. Every encoded value is a byte string (std::string of raw octets);
// OID texts and rendered numbers are ASCII. Nothing here keeps state.
//
// Read positions are 0-based indexes into the buffer, passed by pointer and
// advanced past what a read consumed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vd {

// Tags the codec knows (the tag octet used as a plain number).
inline constexpr int32_t kBerBoolean = 0x01;
inline constexpr int32_t kBerInteger = 0x02;
inline constexpr int32_t kBerOctetString = 0x04;
inline constexpr int32_t kBerNull = 0x05;
inline constexpr int32_t kBerObjectId = 0x06;
inline constexpr int32_t kBerEnumerated = 0x0A;
inline constexpr int32_t kBerSequence = 0x30;
inline constexpr int32_t kBerIpAddress = 0x40;
inline constexpr int32_t kBerCounter32 = 0x41;
inline constexpr int32_t kBerGauge32 = 0x42;
inline constexpr int32_t kBerTimeTicks = 0x43;
inline constexpr int32_t kBerOpaque = 0x44;
inline constexpr int32_t kBerCounter64 = 0x46;
inline constexpr int32_t kBerNoSuchObject = 0x80;
inline constexpr int32_t kBerNoSuchInstance = 0x81;
inline constexpr int32_t kBerEndOfMibView = 0x82;
inline constexpr int32_t kBerConstructed = 0x20;  // bit of every constructed tag

// Length octets of a content of `length` octets (short form below 128, else
// 80 + count followed by the big-endian octets). A negative length encodes as 0.
std::string EncodeBerLength(int32_t length);

// Reads length octets at *pos. Long forms accumulate in 32 bits with
// wrap-around, so five or more octets, or four with the top bit set, give a
// wrapped or negative length. 80 (indefinite form) gives 0. Length octets cut
// off by the end of `buf` give -1 with *pos at the end of `buf`.
int32_t DecodeBerLength(std::string_view buf, size_t* pos);

// Minimal two's complement content octets of an INTEGER.
std::string EncodeBerInteger(int64_t value);

// Big-endian content octets without a sign octet, for Counter32, Gauge32 and
// TimeTicks (200 gives C8). A negative 32-bit pattern is taken as its unsigned
// value.
std::string EncodeBerUnsigned(uint32_t value);

// Base-128 octets of one sub-identifier.
std::string EncodeOidArc(uint64_t value);

// Reads one sub-identifier at *pos (64-bit, wrapping). A sub-identifier cut
// off by the end of `buf` completes as though one 00 octet followed.
uint64_t DecodeOidArc(std::string_view buf, size_t* pos);

// Tag octet (the low 8 bits of `tag`) + length + content.
std::string MakeBerObject(std::string_view content, int32_t tag);

// Reads one item at *pos and renders its value as text; *tag receives the
// tag octet. Constructed items (tag bit 20 hex) return their content and leave
// *pos at the first content octet, so the next read descends into them.
// Fewer than two octets left: empty text, tag 5, *pos unchanged. Content that
// does not fit in `buf` (or a negative length): empty text, the tag read, *pos
// just after the length octets.
std::string ReadBerItem(std::string_view buf, size_t* pos, int32_t* tag);

// Takes the next dot-separated field of `oid` as a number and removes it (and
// its dot) from the text. Empty, non-numeric, negative or out-of-range
// fields give 0.
int32_t TakeOidArc(std::string* oid);

// OBJECT IDENTIFIER content octets of a dotted OID text ("1.3.6.1" -> 2B 06 01).
std::string OidToBer(std::string_view oid);

// Dotted OID text of OBJECT IDENTIFIER content octets.
std::string OidFromBer(std::string_view content);

}  // namespace vd
