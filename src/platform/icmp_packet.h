#pragma once

// ICMP for IPv4 (RFC 792): the echo request the monitor sends and what comes
// back, parsed without sockets.
//
// Echo request / echo reply (type 8 / 0, code 0), no payload:
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |     Type      |     Code      |          Checksum             |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |           Identifier          |        Sequence Number        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// An error (destination unreachable 3, source quench 4, time exceeded 11,
// parameter problem 12) quotes the IP header of the datagram it is about and
// its first 8 octets, which for one of our requests are the header above:
//
//   +---------------+---------------+-------------------------------+
//   |     Type      |     Code      |          Checksum             |
//   +---------------+---------------+-------------------------------+
//   |            unused (or pointer / next-hop MTU)                 |
//   +---------------------------------------------------------------+
//   |      quoted IPv4 header (destination = the probe's target)    |
//   +---------------------------------------------------------------+
//   |      quoted first 8 octets: the echo request header           |
//   +---------------------------------------------------------------+

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vd {

inline constexpr uint8_t kIcmpEchoReply = 0;
inline constexpr uint8_t kIcmpEchoRequest = 8;
inline constexpr size_t kIcmpHeaderSize = 8;

// One's complement sum of 16-bit words (RFC 1071).
uint16_t InternetChecksum(const uint8_t* data, size_t length);

// An echo request with the checksum filled in.
std::array<uint8_t, kIcmpHeaderSize> EncodeEchoRequest(uint16_t identifier, uint16_t sequence);

// Something received that concerns an echo request with `identifier` and
// `sequence`: its reply, or an ICMP error quoting it. Addresses are IPv4 in
// host byte order.
struct IcmpEvent {
  enum class Kind { kEchoReply, kError };
  Kind kind = Kind::kEchoReply;
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  uint32_t source = 0;  // who sent it
  uint32_t target = 0;  // errors: destination of the quoted request; replies: 0
};

// What a raw ICMP socket delivers: the IPv4 header, then the ICMP message.
// Nothing for anything else (requests, other types, truncated packets).
std::optional<IcmpEvent> ParseRawIcmp(const uint8_t* data, size_t length);

// What a ping socket delivers from its receive queue: the ICMP message alone,
// the sender from the socket address.
std::optional<IcmpEvent> ParsePingSocketReply(const uint8_t* data, size_t length, uint32_t source);

}  // namespace vd
