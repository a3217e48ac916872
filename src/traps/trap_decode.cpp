/*
 * Turns one datagram from the trap port into the index-aligned OID and value lists of a
 * DecodedTrap. DecodeTrapDatagram first checks for an authenticated SNMPv3 header. If there is
 * one, DecodeVerified runs the USM check and fills the SnmpMessage from the header and the
 * plaintext scoped PDU; any other datagram goes through SnmpMessage::DecodeMessage. The PDU tag
 * then picks the case: SNMPv1 traps are rebuilt in SNMPv2 form and SNMPv2 traps are copied.
 * Informs also get a Response, which PrepareAnswer builds from the same datagram, scoped PDU and
 * user keys. TrapSenderHost stands apart and folds loopback senders into one host.
 */
#include "traps/trap_decode.h"

#include "snmp/snmp_message.h"
#include "snmp/usm_message.h"

namespace vd {
namespace {

// The SNMPv1 conversion writes these two bindings first in each copy, in the order an SNMPv2 trap
// begins: uptime, then the trap OID.
constexpr char kSysUpTime0[] = "1.3.6.1.2.1.1.3.0";
constexpr char kSnmpTrapOid0[] = "1.3.6.1.6.3.1.1.4.1.0";
// The generic trap number is appended to this prefix: generic 6 gives 1.3.6.1.6.3.1.1.5.6.
constexpr char kGenericTrapPrefix[] = "1.3.6.1.6.3.1.1.5.";
// The one enterprise whose SNMPv1 traps are taken.
constexpr char kV1Enterprise[] = "1.3.6.1.4.1.27514.1";

// Both lists are pushed together here, and every push in this file goes through this function, so
// oids and values stay the same length.
void Append(DecodedTrap* trap, std::string oid, std::string value) {
  trap->oids.push_back(std::move(oid));
  trap->values.push_back(std::move(value));
}

void AppendBindings(DecodedTrap* trap, const SnmpMessage& message) {
  for (const auto& binding : message.bindings) Append(trap, binding.oid, binding.value);
}

}  // namespace

namespace {

// An authenticated SNMPv3 message through the security model, into
// `message`; the scoped PDU in `scoped`.
TrapDecodeStatus DecodeVerified(std::string_view datagram, const UsmHeader& header,
                                UsmSecurity* usm, int64_t arrival_us, TrapDecodeDetail* detail,
                                SnmpMessage* message, std::string* scoped,
                                std::shared_ptr<const UsmUserKeys>* keys) {
  // Only the USM model can be verified; a message with the auth flag under any other model is not
  // decodable.
  if (header.security_model != kSecurityModelUsm) return TrapDecodeStatus::kNotDecodable;
  detail->v3_user.assign(header.user_name);
  // This is the reason reported when Verify never runs: with no usm, every authenticated message
  // counts as an unknown user.
  V3DropReason reason = V3DropReason::kUnknownUser;
  auto verified = usm ? usm->Verify(datagram, header, arrival_us, &reason) : std::nullopt;
  if (!verified) {
    detail->v3_drop = reason;
    return TrapDecodeStatus::kV3Dropped;
  }
  // Only the scoped PDU is decoded below, so the header's fields are copied in by hand, and the
  // flags follow the header's encryption bit.
  message->version = kSnmpV3;
  message->max_size = header.max_size;
  message->flags = header.encrypted() ? V3Flags::AuthPriv : V3Flags::AuthNoPriv;
  message->flag_reportable = header.reportable();
  message->auth_engine_id.assign(header.engine_id);
  message->auth_engine_boots = header.engine_boots;
  message->auth_engine_time = header.engine_time;
  message->user_name.assign(header.user_name);
  // The plaintext scoped PDU and the user's keys are handed back to the caller, so that
  // PrepareAnswer can build an inform's Response from them.
  message->DecodeScopedPdu(verified->scoped);
  *scoped = std::move(verified->scoped);
  *keys = std::move(verified->keys);
  return TrapDecodeStatus::kTrap;
}

// The answer of an inform; false when it cannot be answered (no Response
// can be made of its PDU, or an SNMPv3 inform not to the service's engine).
bool PrepareAnswer(std::string_view datagram, const SnmpMessage& message,
                   const std::string& scoped, std::shared_ptr<const UsmUserKeys> keys,
                   const UsmSecurity* usm, InformAnswer* answer) {
  // The request id is copied so the Response matches the inform; for SNMPv2c the PDU is cut
  // straight out of the community message.
  answer->version = message.version;
  answer->request_id = message.id;
  std::optional<std::string_view> pdu;
  if (message.version == kSnmpV2c) {
    answer->community = message.community;
    pdu = PduOfCommunityMessage(datagram);
  } else if (message.version == kSnmpV3) {
    // The header is parsed again from the raw datagram. An SNMPv3 inform is answered only when it
    // is addressed to the service's own engine, so with no usm or no own engine it is never
    // answered.
    const auto header = ParseUsmHeader(datagram);
    if (!header || !usm || !usm->own_engine() || header->engine_id != usm->own_engine()->id)
      return false;
    answer->msg_id = header->msg_id;
    // Only the auth and priv bits are kept, so the answer goes out at the inform's own security
    // level.
    answer->level = header->flags & (kMsgFlagAuth | kMsgFlagPriv);
    answer->engine_id.assign(header->engine_id);
    answer->user_name.assign(header->user_name);
    answer->keys = std::move(keys);
    // A verified message brings its decrypted scoped PDU; an unauthenticated USM message carries
    // it in plain text in the header's data.
    if (!scoped.empty()) {
      pdu = PduOfScoped(scoped);
    } else if (header->security_model == kSecurityModelUsm) {
      pdu = PduOfScoped(header->data);
    }
    answer->context_engine_id = message.context_engine_id;
    answer->context_name = message.context_name;
  } else {
    return false;  // SNMPv1 has no informs
  }
  // If no PDU was found or no Response can be made of it, the inform is left unanswered and the
  // caller reports kNotATrap.
  auto response = pdu ? ResponsePduFor(*pdu) : std::nullopt;
  if (!response) return false;
  answer->response_pdu = std::move(*response);
  return true;
}

}  // namespace

TrapDecodeStatus DecodeTrapDatagram(std::string_view datagram, DecodedTrap* trap, UsmSecurity* usm,
                                    int64_t arrival_us, TrapDecodeDetail* detail) {
  // When the caller passes no detail, a local one is written, so the code below never checks for
  // null.
  TrapDecodeDetail unused;
  if (!detail) detail = &unused;
  SnmpMessage message;
  std::string scoped;
  std::shared_ptr<const UsmUserKeys> keys;
  const auto header = ParseUsmHeader(datagram);
  // Authenticated SNMPv3 goes through verification; everything else, including unauthenticated
  // SNMPv3, goes through the plain decoder.
  if (header && header->authenticated()) {
    const TrapDecodeStatus status =
        DecodeVerified(datagram, *header, usm, arrival_us, detail, &message, &scoped, &keys);
    if (status != TrapDecodeStatus::kTrap) {
      // On these early returns only pdu_type is reset to 0; the lists keep whatever they held.
      trap->pdu_type = 0;
      return status;
    }
  } else if (!message.DecodeMessage(datagram) ||
             (message.version == kSnmpV3 && message.flags != V3Flags::NoAuthNoPriv)) {
    // (An authenticated SNMPv3 message that is not well-formed is never
    // taken unverified.)
    trap->pdu_type = 0;
    return TrapDecodeStatus::kNotDecodable;
  }
  // The lists are cleared before every case below, so a reused DecodedTrap keeps no stale
  // bindings, even for PDUs that are not traps.
  trap->oids.clear();
  trap->values.clear();
  trap->request_id = 0;
  // Only the two trap tags count as traps: masking the tag to its low three
  // bits alone would let any tag ending in 4 or 7 pass as one.
  switch (message.pdu_type) {
    case kPduTrapV1: {
      trap->pdu_type = 4;
      // Another enterprise still counts as a trap but leaves the lists empty. The match is exact,
      // so 1.3.6.1.4.1.27514.1.1 is also left out.
      if (message.trap_enterprise != kV1Enterprise) return TrapDecodeStatus::kTrap;
      // The trap is given twice, each time with the v1 time stamp as uptime and all its bindings:
      // first as enterprise.specific (specific 5 gives ...27514.1.5), then under the generic OID.
      const std::string stamp = std::to_string(message.trap_time_stamp);
      Append(trap, kSysUpTime0, stamp);
      Append(trap, kSnmpTrapOid0,
             message.trap_enterprise + "." + std::to_string(message.trap_specific));
      AppendBindings(trap, message);
      Append(trap, kSysUpTime0, stamp);
      Append(trap, kSnmpTrapOid0, kGenericTrapPrefix + std::to_string(message.trap_generic));
      AppendBindings(trap, message);
      return TrapDecodeStatus::kTrap;
    }
    case kPduTrapV2:
      trap->pdu_type = 7;
      trap->request_id = message.id;
      AppendBindings(trap, message);
      return TrapDecodeStatus::kTrap;
    case kPduInformRequest: {
      // Type 6 is set first so that a refused inform still reports its own type; a successful one
      // becomes 7.
      trap->pdu_type = 6;
      trap->request_id = message.id;
      InformAnswer answer;
      if (!PrepareAnswer(datagram, message, scoped, std::move(keys), usm, &answer))
        return TrapDecodeStatus::kNotATrap;
      // The pass takes it as the SNMPv2-Trap it carries.
      trap->pdu_type = 7;
      AppendBindings(trap, message);
      detail->inform = std::move(answer);
      return TrapDecodeStatus::kInform;
    }
    default:
      // Other tags report only their low three bits: Response 0xA2 gives 2, and 0xAC gives 4 yet
      // stays kNotATrap.
      trap->pdu_type = message.pdu_type & 7;
      return TrapDecodeStatus::kNotATrap;
  }
}

std::string TrapSenderHost(std::string_view address) {
  // Only the literal prefix "127." is tested: "1270.0.0.1" has no dot after 127 and is returned
  // unchanged.
  if (address.substr(0, 4) == "127.") return "127.0.0.1";
  return std::string(address);
}

}  // namespace vd
