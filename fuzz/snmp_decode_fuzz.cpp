// Every datagram on the trap port and every answer to a request reaches
// DecodeMessage: it must neither crash, read outside the datagram, hang nor
// hit undefined behaviour, whatever the octets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "snmp/ber.h"
#include "snmp/snmp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);

  // As on the trap port: no passwords.
  vd::SnmpMessage message;
  if (message.DecodeMessage(datagram) && message.version != vd::kSnmpV3) {
    // What decodes can be encoded again.
    message.EncodeMessage();
  }

  // With privacy passwords, so encrypted parts are decrypted; the last octet
  // picks the privacy protocol.
  if (message.flags == vd::V3Flags::AuthPriv && size > 0) {
    vd::SnmpMessage secret;
    secret.priv_password = "fuzz-privacy";
    secret.priv_mode = static_cast<vd::V3Priv>(data[size - 1] % 3);
    secret.auth_mode = static_cast<vd::V3Auth>((data[size - 1] >> 2) & 1);
    secret.DecodeMessage(datagram);
  }

  // The primitives on their own: an item walk and OID text conversions.
  size_t pos = 0;
  for (int i = 0; i < 64 && pos < size; ++i) {
    int32_t tag = 0;
    const size_t before = pos;
    vd::ReadBerItem(datagram, &pos, &tag);
    if (pos == before) break;
  }
  vd::OidToBer(vd::OidFromBer(datagram));
  vd::OidToBer(datagram);
  return 0;
}
