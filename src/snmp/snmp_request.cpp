/*
 * Prepares v1 GetRequest and GetNextRequest records and reads the answering datagrams into a reply
 * record. Clear keeps the request-id, so a GetNext query advances it by hand, and EncodeMessage
 * advances it once more after sending. The answer readers empty *value before decoding, so a
 * failed or binding-less answer leaves it empty.
 */
#include "snmp/snmp_request.h"

#include "snmp/ber.h"

namespace vd {

void PrepareGetRequest(SnmpMessage* query, std::string_view oid, std::string_view community) {
  query->Clear();
  query->community = std::string(community);
  query->pdu_type = kPduGetRequest;
  query->AddBinding(std::string(oid), {}, kBerNull);
}

void PrepareGetNextRequest(SnmpMessage* query, std::string_view oid, std::string_view community) {
  query->Clear();
  // Clear keeps id, so this is the only step that separates it from the last query; going through
  // uint32 wraps INT32_MAX to INT32_MIN.
  query->id = static_cast<int32_t>(static_cast<uint32_t>(query->id) + 1);
  query->community = std::string(community);
  query->pdu_type = kPduGetNextRequest;
  query->AddBinding(std::string(oid), {}, kBerNull);
}

void CopyV3Secrets(const SnmpMessage& query, SnmpMessage* reply) {
  // The reply's Clear in DecodeMessage keeps these fields, so they need copying only once.
  reply->auth_mode = query.auth_mode;
  reply->password = query.password;
  reply->priv_mode = query.priv_mode;
  reply->priv_password = query.priv_password;
}

bool TakeGetAnswer(std::string_view datagram, std::string_view oid, SnmpMessage* reply,
                   std::string* value) {
  value->clear();
  if (!reply->DecodeMessage(datagram)) return false;
  *value = reply->BindingValue(oid);
  return true;
}

bool TakeGetNextAnswer(std::string_view datagram, SnmpMessage* reply, std::string* oid,
                       std::string* value) {
  value->clear();
  if (!reply->DecodeMessage(datagram)) return false;
  if (const SnmpBinding* first = reply->BindingAt(0)) {
    *oid = first->oid;
    *value = first->value;
  }
  return true;
}

}  // namespace vd
