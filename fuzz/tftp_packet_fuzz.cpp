// Every datagram on the TFTP port and on a transfer's port goes through the
// packet codec, the option negotiation and the name reduction; a write in
// netascii mode also through the decoder. None may crash, read outside the
// datagram or hit undefined behaviour, and what they accept must hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tftp/tftp_name.h"
#include "tftp/tftp_netascii.h"
#include "tftp/tftp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);

  const vd::RequestParse parse = vd::ParseTftpRequest(datagram);
  if (parse.error == vd::RequestError::kNone) {
    if (parse.request.filename.size() > vd::kMaxTftpFileName) std::abort();
    const auto name = vd::TftpRootFileName(parse.request.filename);
    if (name && (name->empty() || name->find_first_of("/\\:") != std::string::npos ||
                 *name == "." || *name == "..")) {
      std::abort();
    }
    const vd::NegotiatedOptions n = vd::NegotiateTftpOptions(parse.request.options);
    if (n.blksize && (*n.blksize < vd::kMinBlockSize || *n.blksize > vd::kMaxBlockSize)) {
      std::abort();
    }
    if (n.timeout_s && (*n.timeout_s < 1 || *n.timeout_s > 255)) std::abort();
    vd::EncodeTftpOack(vd::OackOptions(n, 12345));
  }

  if (const auto packet = vd::ParseTftpPacket(datagram)) {
    if (packet->opcode == vd::TftpOpcode::kData) {
      std::string local;
      vd::NetasciiDecoder decoder;
      decoder.Decode(packet->payload, local);
      decoder.Finish(local);
      if (local.size() > packet->payload.size()) std::abort();
      // What netascii encoding gives decodes back to the same bytes.
      std::string wire, back;
      vd::AppendNetascii(packet->payload, wire);
      vd::NetasciiDecoder again;
      again.Decode(wire, back);
      again.Finish(back);
      if (back != packet->payload) std::abort();
    }
  }
  return 0;
}
