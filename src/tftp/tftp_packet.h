#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vd {

// TFTP packets (RFC 1350, options of RFC 2347). Every number is big-endian;
// strings are bytes followed by one zero byte.
//
//  RRQ/WRQ  +--------+----------+---+--------+---+--------+---+-------+---+
//           | 1 or 2 | filename | 0 |  mode  | 0 |  opt1  | 0 | value | 0 | ...
//           +--------+----------+---+--------+---+--------+---+-------+---+
//            2 bytes
//
//  DATA     +--------+---------+------------------------+
//           |   3    |  block  |  0 .. blksize bytes    |
//           +--------+---------+------------------------+
//            2 bytes   2 bytes
//
//  ACK      +--------+---------+
//           |   4    |  block  |
//           +--------+---------+
//
//  ERROR    +--------+---------+----------+---+
//           |   5    |  code   | message  | 0 |
//           +--------+---------+----------+---+
//
//  OACK     +--------+--------+---+-------+---+
//           |   6    |  opt1  | 0 | value | 0 | ...
//           +--------+--------+---+-------+---+
//
// A DATA block shorter than the block size ends the transfer; block numbers
// count from 1 and wrap from 65535 to 0.

enum class TftpOpcode : uint16_t { kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5, kOack = 6 };

enum class TftpErrorCode : uint16_t {
  kNotDefined = 0,
  kFileNotFound = 1,
  kAccessViolation = 2,
  kDiskFull = 3,
  kIllegalOperation = 4,
  kUnknownTransferId = 5,
  kFileExists = 6,
  kNoSuchUser = 7,
  kOptionRefused = 8,
};

enum class TftpMode { kOctet, kNetascii };

// The longest requested file name the server takes; longer ones are refused
// as illegal requests.
inline constexpr size_t kMaxTftpFileName = 512;
inline constexpr size_t kDefaultBlockSize = 512;
inline constexpr size_t kMinBlockSize = 8;
inline constexpr size_t kMaxBlockSize = 65464;
// The longest retransmission time-out a client may ask for: RFC 2349 allows
// up to 255 s, which would let a silent client hold a transfer for many
// minutes. A longer one is declined (left out of the OACK).
inline constexpr unsigned kMaxTimeoutOption = 10;

using TftpOptions = std::vector<std::pair<std::string, std::string>>;

struct TftpRequest {
  TftpOpcode opcode = TftpOpcode::kRrq;  // kRrq or kWrq
  std::string filename;                  // as sent, without its zero byte
  TftpMode mode = TftpMode::kOctet;
  TftpOptions options;  // in the order sent; names as sent
};

// Why a request was not taken; each is answered with ERROR 4.
enum class RequestError {
  kNone,
  kNotARequest,       // opcode other than RRQ or WRQ, or a packet under 2 bytes
  kUnterminatedName,  // no zero byte after the file name
  kUnterminatedMode,  // no zero byte after the mode
  kNameTooLong,       // over kMaxTftpFileName bytes
  kUnknownMode,       // neither "octet" nor "netascii" (any letter case)
};

struct RequestParse {
  RequestError error = RequestError::kNone;
  TftpRequest request;
};

// Options after the mode: complete name/value pairs are kept; an incomplete
// pair at the end of the packet is ignored.
RequestParse ParseTftpRequest(std::string_view packet);

// A packet other than a request, as the transfer side sees it.
struct TftpPacket {
  TftpOpcode opcode = TftpOpcode::kData;
  uint16_t block = 0;        // DATA, ACK
  std::string_view payload;  // DATA: the data bytes (a view into the packet)
  uint16_t error_code = 0;   // ERROR
  std::string_view message;  // ERROR: text up to the first zero byte or the end
};

// DATA, ACK and ERROR; nothing for anything else or a packet too short for
// its opcode.
std::optional<TftpPacket> ParseTftpPacket(std::string_view packet);

std::string EncodeTftpRequest(TftpOpcode opcode, std::string_view filename, std::string_view mode,
                              const TftpOptions& options = {});
std::string EncodeTftpData(uint16_t block, std::string_view payload);
std::string EncodeTftpAck(uint16_t block);
std::string EncodeTftpError(TftpErrorCode code, std::string_view message);
std::string EncodeTftpOack(const TftpOptions& options);

// The options the server accepts from a request (RFC 2348, 2349); those a
// client did not ask for, or asked for with an unusable value, are absent.
struct NegotiatedOptions {
  std::optional<size_t> blksize;      // asked for 8..65464 or more (capped at 65464)
  std::optional<uint64_t> tsize;      // as sent; a read reports the file size instead
  std::optional<unsigned> timeout_s;  // 1..kMaxTimeoutOption seconds
};
NegotiatedOptions NegotiateTftpOptions(const TftpOptions& options);

// The OACK options for what was negotiated, in the order blksize, tsize,
// timeout; `tsize_value` is the number to report (the file size of a read).
TftpOptions OackOptions(const NegotiatedOptions& negotiated, std::optional<uint64_t> tsize_value);

}  // namespace vd
