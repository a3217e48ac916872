#include "traps/inform_answers.h"

#include <sys/random.h>

#include <random>

#include "snmp/ber.h"
#include "snmp/snmp_message.h"
#include "snmp/usm_message.h"

namespace vd {
namespace {

// The largest message the service takes (its receive buffer).
constexpr int32_t kMaxMessageSize = 8192;

void AppendBE32(uint32_t x, std::string* out) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(x >> shift));
}

std::string Oct(std::string_view s) { return MakeBerObject(s, kBerOctetString); }

}  // namespace

SaltCounter::SaltCounter() {
  if (::getrandom(&next_, sizeof next_, 0) != static_cast<ssize_t>(sizeof next_)) {
    std::random_device device;
    next_ = (uint64_t{device()} << 32) ^ device();
  }
}

std::string SaltCounter::Next(UsmPriv priv, int32_t boots) {
  const uint64_t n = next_++;
  std::string salt;
  if (priv == UsmPriv::kDES || priv == UsmPriv::k3DES) {
    AppendBE32(static_cast<uint32_t>(boots), &salt);
  } else {
    AppendBE32(static_cast<uint32_t>(n >> 32), &salt);
  }
  AppendBE32(static_cast<uint32_t>(n), &salt);
  return salt;
}

std::string EncodeInformResponse(const InformAnswer& answer, const UsmOwnEngine& own,
                                 int64_t now_us, SaltCounter& salts) {
  if (answer.version != kSnmpV3) {
    return MakeBerObject(MakeBerObject(EncodeBerInteger(answer.version), kBerInteger) +
                             Oct(answer.community) + answer.response_pdu,
                         kBerSequence);
  }
  const bool auth = (answer.level & kMsgFlagAuth) != 0;
  if (auth && !answer.keys) return {};
  UsmOutgoing out;
  out.msg_id = answer.msg_id;
  out.max_size = kMaxMessageSize;
  out.flags = answer.level;
  out.engine_id = own.id;
  out.engine_boots = own.boots;
  out.engine_time = own.TimeAt(now_us);
  out.user_name = answer.user_name;
  if (auth) {
    out.mac = &answer.keys->mac;
    out.priv = answer.keys->priv;
    out.priv_key = answer.keys->priv_key;
    if (answer.level & kMsgFlagPriv) out.salt = salts.Next(out.priv, own.boots);
  }
  const std::string scoped = MakeBerObject(
      Oct(answer.context_engine_id) + Oct(answer.context_name) + answer.response_pdu, kBerSequence);
  return EncodeUsmMessage(out, scoped);
}

std::string EncodeUsmReport(const UsmReport& report, const UsmOwnEngine& own, int64_t now_us) {
  SnmpMessage pdu;
  pdu.pdu_type = kPduReport;
  pdu.id = report.request_id;
  pdu.context_engine_id = own.id;
  pdu.AddBinding(report.counter_oid, std::to_string(report.count % 0x80000000u),
                 kBerCounter32);
  UsmOutgoing out;
  out.msg_id = report.msg_id;
  out.max_size = kMaxMessageSize;
  out.engine_id = own.id;
  out.engine_boots = own.boots;
  out.engine_time = own.TimeAt(now_us);
  out.user_name = report.user_name;
  if (report.keys) {
    out.flags = kMsgFlagAuth;
    out.mac = &report.keys->mac;
  }
  return EncodeUsmMessage(out, pdu.EncodeScopedPdu());
}

}  // namespace vd
