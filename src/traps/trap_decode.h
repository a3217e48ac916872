#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "traps/classify.h"
#include "traps/usm_security.h"

namespace vd {

// What decoding a datagram from the trap port gave.
enum class TrapDecodeStatus {
  kTrap,      // an SNMPv1 Trap (PDU tag A4) or SNMPv2-Trap (A7)
  kInform,    // an InformRequest (A6), given as an SNMPv2-Trap would be
  kNotATrap,  // it decoded, but holds a response or another PDU
  kNotDecodable,
  kV3Dropped,  // an authenticated SNMPv3 message the security model refused
};

// How an InformRequest is answered, made ready when it decoded.
struct InformAnswer {
  int32_t version = 0;        // 1 (SNMPv2c) or 3
  std::string community;      // SNMPv2c
  std::string response_pdu;   // the Response PDU (tag A2) as it is sent
  int32_t request_id = 0;
  // SNMPv3: the msgID answered, the security level of the inform, its
  // context and the user's keys for the service's engine.
  int32_t msg_id = 0;
  uint8_t level = 0;          // msgFlags' auth and priv bits
  std::string engine_id;      // the inform's authoritative engine
  std::string user_name;
  std::string context_engine_id;
  std::string context_name;
  std::shared_ptr<const UsmUserKeys> keys;
};

// What else decoding a datagram found.
struct TrapDecodeDetail {
  V3DropReason v3_drop = V3DropReason::kUnknownUser;  // with kV3Dropped
  std::string v3_user;                                // the message's user name
  std::optional<InformAnswer> inform;                 // with kInform
};

// Decodes one datagram into index-aligned OID and value lists, the PDU type
// (4 or 7 for traps) and the request id. An SNMPv1 trap of the enterprise
// 1.3.6.1.4.1.27514.1 is given twice in SNMPv2 form, under its specific trap
// OID and under the generic one; one of any other enterprise gives empty
// lists. An inform gives its bindings with PDU type 7 (it passes as an
// SNMPv2-Trap) and its answer in `detail`.
//
// An SNMPv3 message with authentication goes through `usm` (no `usm`: no
// users, every such message is dropped as v3_unknown_user); one that is not
// a well-formed USM message is not decodable. SNMPv3 messages without
// authentication are decoded as they are.
TrapDecodeStatus DecodeTrapDatagram(std::string_view datagram, DecodedTrap* trap,
                                    UsmSecurity* usm = nullptr, int64_t arrival_us = 0,
                                    TrapDecodeDetail* detail = nullptr);

// The sender's address as the trap tables and the history know it: every
// loopback address 127.x is "127.0.0.1"; any other address is unchanged.
std::string TrapSenderHost(std::string_view address);

}  // namespace vd
