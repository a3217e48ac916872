#pragma once

#include <string>
#include <string_view>

namespace vd {

// Netascii (RFC 764 line ends, as TFTP uses them): a line ends with CR LF on
// the wire, and a lone CR travels as CR NUL. Local files end lines with LF.

// Local bytes to netascii; each byte maps on its own, so blocks can be cut
// anywhere in the output.
void AppendNetascii(std::string_view local, std::string& out);

// Netascii to local bytes. A CR at the end of one block pairs with the first
// byte of the next, so the decoder keeps it until it sees what follows.
class NetasciiDecoder {
 public:
  void Decode(std::string_view wire, std::string& out);
  // End of the transfer: a CR left waiting is kept as it came.
  void Finish(std::string& out);

 private:
  bool pending_cr_ = false;
};

}  // namespace vd
