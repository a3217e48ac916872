#pragma once

// The command port's framing, without sockets.
//
// A request is a 3-byte code, for most codes followed by a 4-byte length
// field and that many body bytes. Requests follow each other with no
// terminator and no filler:
//
//   0       3               7                        7+length
//   +-------+---------------+------------------------+
//   | code  | length "0012" | body (0 to 9,999 bytes) |   kLengthAndBody
//   +-------+---------------+------------------------+
//   | code  | length "0000" |                            kLengthOnly ("Q3D")
//   +-------+---------------+
//   | code  |                                            kCodeOnly
//   +-------+
//
// The length field is exactly four ASCII digits; anything else (a sign, a
// blank, a letter) counts as 0. A code that is not in the command table is
// dropped alone: the byte after it starts the next code.
//
// An answer is a 7-byte status, and for an answer with data the data bytes
// after it, sent as a second write:
//
//   0     3        7
//   +-----+--------+----------------------+
//   | ANS | "0025" | data (25 bytes)      |
//   +-----+--------+----------------------+
//   | ANS | "0000" |                        success without data
//   | ERR | "0000" |                        failure
//   +-----+--------+

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd {

inline constexpr size_t kCommandCodeSize = 3;
inline constexpr size_t kLengthFieldSize = 4;
inline constexpr size_t kMaxAnswerData = 9999;  // what four digits can say

enum class Framing { kCodeOnly, kLengthOnly, kLengthAndBody };

struct CommandRequest {
  std::string code;  // 3 bytes
  std::string body;  // raw bytes; empty without a body
};

// The body length of a length field: four ASCII digits, else 0.
size_t ReadLengthField(std::string_view field);

// The four-digit length text of `n` (n <= 9,999).
std::string LengthField(size_t n);

inline constexpr char kAnswerOk[] = "ANS0000";
inline constexpr char kAnswerError[] = "ERR0000";

// An answer as it goes on the wire: `status` first, then `data` in a second
// write when there is any. `close` ends the connection without an answer.
struct CommandAnswer {
  std::string status;
  std::string data;
  bool close = false;
  bool none() const { return status.empty() && !close; }
};

CommandAnswer AnswerOk();
CommandAnswer AnswerError();
// "ANS" + four-digit length + data; data over 9,999 bytes cannot be
// described by the header and gives "ERR0000" instead.
CommandAnswer AnswerData(std::string data);
CommandAnswer NoAnswer();

// Cuts requests out of the bytes of one connection as they arrive, in any
// pieces. `framing_of` tells the framing of a code, or nothing for a code
// that is not in the table.
class RequestReader {
 public:
  using FramingOf = std::function<std::optional<Framing>(std::string_view code)>;
  explicit RequestReader(FramingOf framing_of) : framing_of_(std::move(framing_of)) {}

  // Takes the next bytes; appends every request they complete to `out`.
  void Feed(std::string_view bytes, std::vector<CommandRequest>* out);

  // Bytes held for a request that is not complete yet.
  size_t pending() const { return pending_.size(); }

 private:
  FramingOf framing_of_;
  std::string pending_;
};

}  // namespace vd
