#include "platform/icmp_packet.h"

namespace vd {
namespace {

constexpr uint8_t kIcmpDestinationUnreachable = 3;
constexpr uint8_t kIcmpSourceQuench = 4;
constexpr uint8_t kIcmpTimeExceeded = 11;
constexpr uint8_t kIcmpParameterProblem = 12;
constexpr size_t kIpv4MinHeader = 20;

uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool IsError(uint8_t type) {
  return type == kIcmpDestinationUnreachable || type == kIcmpSourceQuench ||
         type == kIcmpTimeExceeded || type == kIcmpParameterProblem;
}

// Length of the IPv4 header at `data`, or 0 when it is not one.
size_t Ipv4HeaderLength(const uint8_t* data, size_t length) {
  if (length < kIpv4MinHeader || (data[0] >> 4) != 4) return 0;
  const size_t ihl = static_cast<size_t>(data[0] & 0x0f) * 4;
  if (ihl < kIpv4MinHeader || ihl > length) return 0;
  return ihl;
}

// An ICMP message (header first) from `source`.
std::optional<IcmpEvent> ParseIcmp(const uint8_t* icmp, size_t length, uint32_t source) {
  if (length < kIcmpHeaderSize) return std::nullopt;
  const uint8_t type = icmp[0];
  if (type == kIcmpEchoReply) {
    IcmpEvent e;
    e.kind = IcmpEvent::Kind::kEchoReply;
    e.identifier = Get16(icmp + 4);
    e.sequence = Get16(icmp + 6);
    e.source = source;
    return e;
  }
  if (!IsError(type)) return std::nullopt;
  const uint8_t* quoted = icmp + kIcmpHeaderSize;
  const size_t quoted_length = length - kIcmpHeaderSize;
  const size_t ihl = Ipv4HeaderLength(quoted, quoted_length);
  if (ihl == 0 || quoted_length < ihl + kIcmpHeaderSize) return std::nullopt;
  constexpr uint8_t kProtocolIcmp = 1;
  if (quoted[9] != kProtocolIcmp) return std::nullopt;
  const uint8_t* request = quoted + ihl;
  if (request[0] != kIcmpEchoRequest) return std::nullopt;
  IcmpEvent e;
  e.kind = IcmpEvent::Kind::kError;
  e.identifier = Get16(request + 4);
  e.sequence = Get16(request + 6);
  e.source = source;
  e.target = Get32(quoted + 16);
  return e;
}

}  // namespace

uint16_t InternetChecksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += Get16(data + i);
  if (length % 2) sum += static_cast<uint32_t>(data[length - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::array<uint8_t, kIcmpHeaderSize> EncodeEchoRequest(uint16_t identifier, uint16_t sequence) {
  std::array<uint8_t, kIcmpHeaderSize> p{kIcmpEchoRequest,
                                         0,
                                         0,
                                         0,
                                         static_cast<uint8_t>(identifier >> 8),
                                         static_cast<uint8_t>(identifier),
                                         static_cast<uint8_t>(sequence >> 8),
                                         static_cast<uint8_t>(sequence)};
  const uint16_t sum = InternetChecksum(p.data(), p.size());
  p[2] = static_cast<uint8_t>(sum >> 8);
  p[3] = static_cast<uint8_t>(sum);
  return p;
}

std::optional<IcmpEvent> ParseRawIcmp(const uint8_t* data, size_t length) {
  const size_t ihl = Ipv4HeaderLength(data, length);
  if (ihl == 0) return std::nullopt;
  return ParseIcmp(data + ihl, length - ihl, Get32(data + 12));
}

std::optional<IcmpEvent> ParsePingSocketReply(const uint8_t* data, size_t length, uint32_t source) {
  return ParseIcmp(data, length, source);
}

}  // namespace vd
