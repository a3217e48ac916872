#pragma once

// One SNMP message in memory: header, PDU, SNMPv1 trap fields and variable
// bindings, with the encoder and decoder of the datagram. SNMPv1 and SNMPv2c
// (community) and SNMPv3 with the User-based Security Model (RFC 3414):
// key localisation, HMAC-MD5-96 / HMAC-SHA-96 of outgoing messages, DES-CBC,
// triple-DES EDE CBC and AES-128-CFB (RFC 3826) privacy.
//
// Byte strings (community, engine IDs, user names, keys, OCTET STRING values,
// datagrams) are std::string of raw octets, never converted through a code
// page. Binding values are the texts rendered by ReadBerItem (ber.h).
//
// No sockets, no logging: a record belongs to one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vd {

// PDU tags (the value of SnmpMessage::pdu_type).
inline constexpr int32_t kPduGetRequest = 0xA0;
inline constexpr int32_t kPduGetNextRequest = 0xA1;
inline constexpr int32_t kPduResponse = 0xA2;
inline constexpr int32_t kPduSetRequest = 0xA3;
inline constexpr int32_t kPduTrapV1 = 0xA4;
inline constexpr int32_t kPduGetBulkRequest = 0xA5;
inline constexpr int32_t kPduInformRequest = 0xA6;
inline constexpr int32_t kPduTrapV2 = 0xA7;
inline constexpr int32_t kPduReport = 0xA8;

// Message versions as sent on the wire.
inline constexpr int32_t kSnmpV1 = 0;
inline constexpr int32_t kSnmpV2c = 1;
inline constexpr int32_t kSnmpV3 = 3;

enum class V3Flags : int32_t { NoAuthNoPriv = 0, AuthNoPriv = 1, AuthPriv = 2 };
enum class V3Auth : int32_t { AuthMD5 = 0, AuthSHA1 = 1 };
enum class V3Priv : int32_t { PrivDES = 0, Priv3DES = 1, PrivAES = 2 };

// One variable binding.
struct SnmpBinding {
  std::string oid;         // dotted OID
  std::string value;       // rendered value when decoded; source text when encoded
  int32_t value_type = 0;  // BER tag of the value
};

// What an SNMPv3 agent told about its engine (discovery and time sync).
struct V3EngineState {
  std::string engine_id;
  int32_t engine_boots = 0;
  int32_t engine_time = 0;    // seconds
  uint32_t engine_stamp = 0;  // local millisecond tick when engine_time was obtained
};

// The local millisecond tick (wraps every 2^32 ms); never 0, which marks
// "not yet known" in engine time stamps.
uint32_t MillisecondTick();

class SnmpMessage {
 public:
  SnmpMessage();  // Clear, then the fields Clear keeps get their initial values

  // Resets every field to its default and drops all bindings; keeps `id`,
  // `max_size`, `auth_mode`, `password`, `priv_mode` and `priv_password`.
  // `priv_salt_counter` restarts at a pseudo-random number.
  void Clear();

  // The octets of one datagram; `id` is increased by 1 afterwards.
  // With SNMPv3 and authentication or privacy it also sets `auth_key`,
  // `priv_key` and `priv_salt`.
  std::string EncodeMessage();

  // Clears the record and fills it from `buffer`. False for: fewer than 2
  // octets; a first octet without the constructed bit; a buffer shorter than
  // the declared outer length + 2; an AuthPriv message whose encrypted part is
  // not an OCTET STRING, cannot be decrypted (length not a multiple of 8 for
  // DES and triple-DES) or arrives while no privacy password is set. Fields
  // decoded before a failure stay set. Anything else malformed reads as empty
  // texts and zero numbers; a binding whose OID reads empty is skipped.
  bool DecodeMessage(std::string_view buffer);

  // Fills the context fields, the PDU and the bindings from a plaintext
  // scoped PDU (an SNMPv3 message's, verified and decrypted elsewhere); the
  // other fields stay as they are. Malformed parts read as DecodeMessage
  // reads them.
  void DecodeScopedPdu(std::string_view scoped);
  // The scoped PDU of the record: SEQUENCE of ContextEngineID, ContextName
  // and the PDU, unencrypted.
  std::string EncodeScopedPdu() const;

  void AddBinding(std::string oid, std::string value, int32_t value_type);
  void DeleteBinding(int32_t index);  // an index out of range does nothing
  int32_t binding_count() const { return static_cast<int32_t>(bindings.size()); }
  const SnmpBinding* BindingAt(int32_t index) const;  // nullptr when out of range
  // Value of the first binding whose OID equals `oid` octet for octet; empty
  // when there is none.
  std::string BindingValue(std::string_view oid) const;

  // A GetBulkRequest uses the error-status and error-index positions.
  int32_t non_repeaters() const { return error_status; }
  void SetNonRepeaters(int32_t v) { error_status = v; }
  int32_t max_repetitions() const { return error_index; }
  void SetMaxRepetitions(int32_t v) { error_index = v; }

  // RFC 3414 key localisation with `auth_engine_id`: MD5 (16 octets) for
  // AuthMD5, SHA-1 (20 octets) for AuthSHA1. An empty password has nothing to
  // repeat: its expansion is the empty string, so the key is
  // H(H("") + engine ID + H("")).
  std::string PasswordToKey(std::string_view pass) const;

  int32_t version = kSnmpV1;
  int32_t pdu_type = 0;
  int32_t id = 1;  // request-id (and SNMPv3 msgID); survives Clear
  int32_t error_status = 0;
  int32_t error_index = 0;
  std::string community = "public";
  std::vector<SnmpBinding> bindings;
  int32_t max_size = 1472;  // SNMPv3 msgMaxSize; survives Clear
  V3Flags flags = V3Flags::NoAuthNoPriv;
  bool flag_reportable = false;
  std::string context_engine_id;
  std::string context_name;
  V3Auth auth_mode = V3Auth::AuthMD5;  // survives Clear
  std::string auth_engine_id;
  int32_t auth_engine_boots = 0;
  int32_t auth_engine_time = 0;          // seconds
  uint32_t auth_engine_time_stamp = 0;   // MillisecondTick when auth_engine_time was obtained; 0 unknown
  std::string user_name;
  std::string password;  // authentication password; survives Clear
  std::string auth_key;  // msgAuthenticationParameters
  V3Priv priv_mode = V3Priv::PrivDES;  // survives Clear
  std::string priv_password;           // survives Clear
  std::string priv_key;                // the privacy key last derived
  std::string priv_salt;               // msgPrivacyParameters
  int32_t priv_salt_counter = 0;
  std::string trap_enterprise;     // SNMPv1 trap enterprise OID
  std::string trap_agent_address;  // SNMPv1 trap agent address, dotted
  int32_t trap_generic = 0;
  int32_t trap_specific = 0;
  int32_t trap_time_stamp = 0;

 private:
  // First 12 octets of the HMAC of `message`, keyed with the localised key of
  // `password` (HMAC-MD5-96 or HMAC-SHA-96).
  std::string AuthenticationDigest(std::string_view message) const;
  std::string PrivacyKey() const;
  std::string EncodePdu() const;
  // From the PDU tag on, bindings up to `end`.
  void DecodePdu(std::string_view buf, size_t* pos, size_t end);
  std::string EncryptScopedPdu(const std::string& data, int32_t engine_time);
  // False when the data cannot be decrypted (see DecodeMessage).
  bool DecryptScopedPdu(std::string_view data, std::string* plain);
};

}  // namespace vd
