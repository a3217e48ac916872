#include "traps/trap_decode.h"

#include "snmp/snmp_message.h"

namespace vd {
namespace {

constexpr char kSysUpTime0[] = "1.3.6.1.2.1.1.3.0";
constexpr char kSnmpTrapOid0[] = "1.3.6.1.6.3.1.1.4.1.0";
constexpr char kGenericTrapPrefix[] = "1.3.6.1.6.3.1.1.5.";
// The one enterprise whose SNMPv1 traps are taken.
constexpr char kV1Enterprise[] = "1.3.6.1.4.1.27514.1";

void Append(DecodedTrap* trap, std::string oid, std::string value) {
  trap->oids.push_back(std::move(oid));
  trap->values.push_back(std::move(value));
}

void AppendBindings(DecodedTrap* trap, const SnmpMessage& message) {
  for (const auto& binding : message.bindings) Append(trap, binding.oid, binding.value);
}

}  // namespace

TrapDecodeStatus DecodeTrapDatagram(std::string_view datagram, DecodedTrap* trap) {
  SnmpMessage message;
  if (!message.DecodeMessage(datagram)) {
    trap->pdu_type = 0;
    return TrapDecodeStatus::kNotDecodable;
  }
  trap->oids.clear();
  trap->values.clear();
  trap->request_id = 0;
  // Only the two trap tags count as traps: masking the tag to its low three
  // bits alone would let any tag ending in 4 or 7 pass as one.
  switch (message.pdu_type) {
    case kPduTrapV1: {
      trap->pdu_type = 4;
      if (message.trap_enterprise != kV1Enterprise) return TrapDecodeStatus::kTrap;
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
    case kPduInformRequest:
      trap->pdu_type = 6;
      trap->request_id = message.id;
      return TrapDecodeStatus::kNotATrap;
    default:
      trap->pdu_type = message.pdu_type & 7;
      return TrapDecodeStatus::kNotATrap;
  }
}

std::string TrapSenderHost(std::string_view address) {
  if (address.substr(0, 4) == "127.") return "127.0.0.1";
  return std::string(address);
}

}  // namespace vd
