#pragma once

#include <string_view>

#include "traps/classify.h"

namespace vd {

// What decoding a datagram from the trap port gave.
enum class TrapDecodeStatus {
  kTrap,      // an SNMPv1 Trap (PDU tag A4) or SNMPv2-Trap (A7)
  kNotATrap,  // it decoded, but holds an inform, a response or another PDU
  kNotDecodable,
};

// Decodes one datagram into index-aligned OID and value lists, the PDU type
// (4 or 7 for traps, 6 for an inform) and the request id. An SNMPv1 trap of
// the enterprise 1.3.6.1.4.1.27514.1 is given twice in SNMPv2 form, under its
// specific trap OID and under the generic one; one of any other enterprise
// gives empty lists.
TrapDecodeStatus DecodeTrapDatagram(std::string_view datagram, DecodedTrap* trap);

// The sender's address as the trap tables and the history know it: every
// loopback address 127.x is "127.0.0.1"; any other address is unchanged.
std::string TrapSenderHost(std::string_view address);

}  // namespace vd
