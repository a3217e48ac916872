#pragma once

// The SNMPv3 message as the User-based Security Model sees it (RFC 3412 6,
// RFC 3414 2.4), read strictly, so that the digest is checked over exactly
// the octets that were signed:
//
//   SEQUENCE {
//     INTEGER 3                                  msgVersion
//     SEQUENCE {                                 msgGlobalData
//       INTEGER msgID, INTEGER msgMaxSize,
//       OCTET STRING (1) msgFlags,               bit 0 auth, 1 priv, 2 reportable
//       INTEGER msgSecurityModel }               3: USM
//     OCTET STRING {                             msgSecurityParameters
//       SEQUENCE {
//         OCTET STRING msgAuthoritativeEngineID,
//         INTEGER msgAuthoritativeEngineBoots,
//         INTEGER msgAuthoritativeEngineTime,
//         OCTET STRING msgUserName,
//         OCTET STRING msgAuthenticationParameters,   the digest, zeroed while signing
//         OCTET STRING msgPrivacyParameters } }       the salt
//     SEQUENCE scopedPDU | OCTET STRING encryptedPDU
//   }
//
// No sockets, no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "snmp/usm_crypto.h"

namespace vd {

inline constexpr uint8_t kMsgFlagAuth = 1;
inline constexpr uint8_t kMsgFlagPriv = 2;
inline constexpr uint8_t kMsgFlagReportable = 4;
inline constexpr int32_t kSecurityModelUsm = 3;

// The parts of one SNMPv3 datagram. Views point into the datagram.
struct UsmHeader {
  int32_t msg_id = 0;
  int32_t max_size = 0;
  uint8_t flags = 0;
  int32_t security_model = 0;
  std::string_view engine_id;
  int32_t engine_boots = 0;
  int32_t engine_time = 0;
  std::string_view user_name;
  std::string_view auth_params;
  size_t auth_params_at = 0;  // where the digest's octets begin in the datagram
  std::string_view priv_params;
  // The scoped PDU (a whole SEQUENCE) when the message is not encrypted, else
  // the content of the encryptedPDU OCTET STRING.
  std::string_view data;

  bool authenticated() const { return (flags & kMsgFlagAuth) != 0; }
  bool encrypted() const { return (flags & kMsgFlagPriv) != 0; }
  bool reportable() const { return (flags & kMsgFlagReportable) != 0; }
};

// Reads an SNMPv3 datagram strictly: definite lengths that fit, the items
// in their order and types, the message SEQUENCE spanning the whole datagram,
// numbers within 0..2^31-1, a flags octet of exactly one octet. Nothing for
// anything else (including any other version).
std::optional<UsmHeader> ParseUsmHeader(std::string_view datagram);

// The scoped PDU at the start of `plain` (a decrypted part may carry padding
// after it): the SEQUENCE with its tag and length; nothing when `plain` does
// not begin with a whole SEQUENCE.
std::optional<std::string_view> ScopedPduOf(std::string_view plain);

// The PDU of a plaintext scoped PDU (after the two context OCTET STRINGs) or
// of an SNMPv1/v2c message (after version and community), as its whole TLV.
std::optional<std::string_view> PduOfScoped(std::string_view scoped);
std::optional<std::string_view> PduOfCommunityMessage(std::string_view datagram);
// The context engine ID and context name of a plaintext scoped PDU.
bool ScopedContext(std::string_view scoped, std::string* engine_id, std::string* name);

// A Response PDU answering a confirmed PDU (an InformRequest): the same
// request-id and variable bindings as received, error-status and
// error-index 0 (RFC 3416 4.2.7). Nothing when `pdu` is not a PDU with a
// request-id, two INTEGERs and a binding list.
std::optional<std::string> ResponsePduFor(std::string_view pdu);

// What an outgoing USM message is made of.
struct UsmOutgoing {
  int32_t msg_id = 0;
  int32_t max_size = 65507;
  uint8_t flags = 0;  // auth and priv bits; reportable is never set on answers
  std::string engine_id;
  int32_t engine_boots = 0;
  int32_t engine_time = 0;
  std::string user_name;
  const UsmMacKey* mac = nullptr;  // with kMsgFlagAuth
  UsmPriv priv = UsmPriv::kNone;   // with kMsgFlagPriv
  std::string priv_key;
  std::string salt;  // 8 octets with kMsgFlagPriv
};

// The datagram of `scoped_pdu` (a plaintext scoped PDU) under `out`:
// encrypted when asked, then signed. An empty string when encryption is
// asked for without a usable key or salt.
std::string EncodeUsmMessage(const UsmOutgoing& out, std::string_view scoped_pdu);

}  // namespace vd
