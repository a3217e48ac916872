#pragma once

// The socket-free halves of the one-shot SNMP operations: preparing the query
// record and reading the answer datagram. The blocking client (snmp_client.h)
// is built from them; an asynchronous caller sends `query.EncodeMessage()`
// itself and hands the datagram it receives to the Take...Answer function.

#include <string>
#include <string_view>

#include "snmp/snmp_message.h"

namespace vd {

inline constexpr uint16_t kSnmpPort = 161;

// An SNMPv1 GetRequest of `oid` (one binding, NULL value) with `community`.
// `query` is cleared first; its request-id is whatever `query.id` holds
// (1 for a fresh record).
void PrepareGetRequest(SnmpMessage* query, std::string_view oid, std::string_view community);

// An SNMPv1 GetNextRequest of `oid`; the request-id is advanced by one first,
// so a fresh record sends request-id 2.
void PrepareGetNextRequest(SnmpMessage* query, std::string_view oid, std::string_view community);

// Copies what decoding an encrypted answer needs (authentication and privacy
// modes and passwords) from the query into the reply record.
void CopyV3Secrets(const SnmpMessage& query, SnmpMessage* reply);

// Decodes the answer to a GetRequest into `reply`. True when the datagram
// decodes; *value is then the value of the binding whose OID equals `oid`
// exactly, or empty. Request-id, PDU type and error-status are not examined.
bool TakeGetAnswer(std::string_view datagram, std::string_view oid, SnmpMessage* reply,
                   std::string* value);

// Decodes the answer to a GetNextRequest into `reply`. True when the datagram
// decodes; when it holds a binding, *oid and *value become the first
// binding's OID and value (otherwise *oid stays and *value is empty).
bool TakeGetNextAnswer(std::string_view datagram, SnmpMessage* reply, std::string* oid,
                       std::string* value);

}  // namespace vd
