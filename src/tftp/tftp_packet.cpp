#include "tftp/tftp_packet.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace vd {
namespace {

uint16_t ReadU16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) |
                               static_cast<uint8_t>(bytes[at + 1]));
}

void AppendU16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

void AppendString(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back('\0');
}

// The zero-terminated string starting at `at`; nothing when no zero byte
// follows inside the packet. `at` moves past the zero byte.
std::optional<std::string_view> NextString(std::string_view packet, size_t& at) {
  const size_t end = packet.find('\0', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view text = packet.substr(at, end - at);
  at = end + 1;
  return text;
}

// Plain decimal digits only (no sign, no blanks), within 64 bits.
std::optional<uint64_t> DecimalOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

RequestParse ParseTftpRequest(std::string_view packet) {
  RequestParse result;
  if (packet.size() < 2) {
    result.error = RequestError::kNotARequest;
    return result;
  }
  const uint16_t opcode = ReadU16(packet, 0);
  if (opcode != static_cast<uint16_t>(TftpOpcode::kRrq) &&
      opcode != static_cast<uint16_t>(TftpOpcode::kWrq)) {
    result.error = RequestError::kNotARequest;
    return result;
  }
  result.request.opcode = static_cast<TftpOpcode>(opcode);
  size_t at = 2;
  const auto name = NextString(packet, at);
  if (!name) {
    result.error = RequestError::kUnterminatedName;
    return result;
  }
  if (name->size() > kMaxTftpFileName) {
    result.error = RequestError::kNameTooLong;
    return result;
  }
  const auto mode = NextString(packet, at);
  if (!mode) {
    result.error = RequestError::kUnterminatedMode;
    return result;
  }
  if (EqualsIgnoreCase(*mode, "octet")) {
    result.request.mode = TftpMode::kOctet;
  } else if (EqualsIgnoreCase(*mode, "netascii")) {
    result.request.mode = TftpMode::kNetascii;
  } else {
    result.error = RequestError::kUnknownMode;
    return result;
  }
  result.request.filename = std::string(*name);
  while (at < packet.size()) {
    const auto option = NextString(packet, at);
    if (!option) break;
    const auto value = NextString(packet, at);
    if (!value) break;
    result.request.options.emplace_back(std::string(*option), std::string(*value));
  }
  return result;
}

std::optional<TftpPacket> ParseTftpPacket(std::string_view packet) {
  if (packet.size() < 4) return std::nullopt;
  TftpPacket p;
  const uint16_t opcode = ReadU16(packet, 0);
  switch (opcode) {
    case static_cast<uint16_t>(TftpOpcode::kData):
      p.opcode = TftpOpcode::kData;
      p.block = ReadU16(packet, 2);
      p.payload = packet.substr(4);
      return p;
    case static_cast<uint16_t>(TftpOpcode::kAck):
      p.opcode = TftpOpcode::kAck;
      p.block = ReadU16(packet, 2);
      return p;
    case static_cast<uint16_t>(TftpOpcode::kError): {
      p.opcode = TftpOpcode::kError;
      p.error_code = ReadU16(packet, 2);
      const std::string_view rest = packet.substr(4);
      p.message = rest.substr(0, rest.find('\0'));
      return p;
    }
    default:
      return std::nullopt;
  }
}

std::string EncodeTftpRequest(TftpOpcode opcode, std::string_view filename, std::string_view mode,
                              const TftpOptions& options) {
  std::string out;
  AppendU16(out, static_cast<uint16_t>(opcode));
  AppendString(out, filename);
  AppendString(out, mode);
  for (const auto& [name, value] : options) {
    AppendString(out, name);
    AppendString(out, value);
  }
  return out;
}

std::string EncodeTftpData(uint16_t block, std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  AppendU16(out, static_cast<uint16_t>(TftpOpcode::kData));
  AppendU16(out, block);
  out.append(payload);
  return out;
}

std::string EncodeTftpAck(uint16_t block) {
  std::string out;
  AppendU16(out, static_cast<uint16_t>(TftpOpcode::kAck));
  AppendU16(out, block);
  return out;
}

std::string EncodeTftpError(TftpErrorCode code, std::string_view message) {
  std::string out;
  AppendU16(out, static_cast<uint16_t>(TftpOpcode::kError));
  AppendU16(out, static_cast<uint16_t>(code));
  AppendString(out, message);
  return out;
}

std::string EncodeTftpOack(const TftpOptions& options) {
  std::string out;
  AppendU16(out, static_cast<uint16_t>(TftpOpcode::kOack));
  for (const auto& [name, value] : options) {
    AppendString(out, name);
    AppendString(out, value);
  }
  return out;
}

NegotiatedOptions NegotiateTftpOptions(const TftpOptions& options) {
  NegotiatedOptions n;
  // The first occurrence of an option name counts.
  bool seen_blksize = false, seen_tsize = false, seen_timeout = false;
  for (const auto& [name, text] : options) {
    const auto value = DecimalOf(text);
    if (EqualsIgnoreCase(name, "blksize") && !seen_blksize) {
      seen_blksize = true;
      // A larger size is answered with the largest the server sends.
      if (value && *value >= kMinBlockSize) {
        n.blksize = static_cast<size_t>(std::min<uint64_t>(*value, kMaxBlockSize));
      }
    } else if (EqualsIgnoreCase(name, "tsize") && !seen_tsize) {
      seen_tsize = true;
      if (value) n.tsize = *value;
    } else if (EqualsIgnoreCase(name, "timeout") && !seen_timeout) {
      seen_timeout = true;
      if (value && *value >= 1 && *value <= kMaxTimeoutOption) {
        n.timeout_s = static_cast<unsigned>(*value);
      }
    }
  }
  return n;
}

TftpOptions OackOptions(const NegotiatedOptions& negotiated, std::optional<uint64_t> tsize_value) {
  TftpOptions out;
  if (negotiated.blksize) out.emplace_back("blksize", std::to_string(*negotiated.blksize));
  if (negotiated.tsize && tsize_value) out.emplace_back("tsize", std::to_string(*tsize_value));
  if (negotiated.timeout_s) out.emplace_back("timeout", std::to_string(*negotiated.timeout_s));
  return out;
}

}  // namespace vd
