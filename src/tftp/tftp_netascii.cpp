#include "tftp/tftp_netascii.h"

namespace vd {

void AppendNetascii(std::string_view local, std::string& out) {
  for (const char c : local) {
    if (c == '\n') {
      out += "\r\n";
    } else if (c == '\r') {
      out.push_back('\r');
      out.push_back('\0');
    } else {
      out.push_back(c);
    }
  }
}

void NetasciiDecoder::Decode(std::string_view wire, std::string& out) {
  for (const char c : wire) {
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        out.push_back('\n');
        continue;
      }
      out.push_back('\r');
      if (c == '\0') continue;
    }
    if (c == '\r') {
      pending_cr_ = true;
    } else {
      out.push_back(c);
    }
  }
}

void NetasciiDecoder::Finish(std::string& out) {
  if (pending_cr_) out.push_back('\r');
  pending_cr_ = false;
}

}  // namespace vd
