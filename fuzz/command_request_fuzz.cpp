// Command-port bytes come from any local program: cutting them into requests
// in any pieces must neither crash nor hit undefined behaviour, must give the
// same requests as one piece, and must never hold more than one request.
//
// Input: the first byte sets the piece size (1 to 256); the rest is the
// byte stream of one connection.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_codec.h"
#include "command/command_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  vd::RequestReader whole(vd::FramingOf);
  std::vector<vd::CommandRequest> expected;
  whole.Feed(stream, &expected);

  vd::RequestReader pieces(vd::FramingOf);
  std::vector<vd::CommandRequest> got;
  for (size_t at = 0; at < stream.size(); at += piece) {
    pieces.Feed(stream.substr(at, piece), &got);
    // A request is at most code, length and 9,999 body bytes.
    if (pieces.pending() > 3 + 4 + 9999 + piece) std::abort();
  }
  if (got.size() != expected.size() || pieces.pending() != whole.pending()) std::abort();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].code != expected[i].code || got[i].body != expected[i].body) std::abort();
    if (!vd::FindCommand(got[i].code)) std::abort();
    const vd::Q3ConnectTarget target = vd::ReadQ3ConnectBody(got[i].body);
    if (target.local_ip.size() > 15 || target.device_ip.size() > 15) std::abort();
    (void)vd::AnswerData(got[i].body);
  }
  return 0;
}
