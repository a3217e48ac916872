/*
 * Reads SNMPv3 datagrams strictly and builds outgoing ones. ReadTlv is the single parsing step,
 * and Walker applies it item by item across a SEQUENCE's content, failing on any wrong tag or bad
 * length. ParseUsmHeader returns views into the datagram, so the datagram must outlive the result,
 * and it records where the digest sits for UsmMacKey::Verify. EncodeUsmMessage encrypts first,
 * then assembles the message with a zeroed digest, signs it and patches the digest in place.
 */
#include "snmp/usm_message.h"

#include "snmp/ber.h"

namespace vd {
namespace {

// PDUs are the context-specific constructed tags A0 through A8; any tag outside this range is not
// taken as a PDU.
constexpr uint8_t kTagPduFirst = 0xA0;
constexpr uint8_t kTagPduLast = 0xA8;

// One item read strictly: a single-octet tag, a definite length of at most
// four octets, the content wholly inside the buffer.
struct Tlv {
  uint8_t tag = 0;
  size_t start = 0;    // the tag octet
  size_t content = 0;  // the first content octet
  size_t length = 0;
  // One past the last content octet, where the next item starts.
  size_t end() const { return content + length; }
};

std::optional<Tlv> ReadTlv(std::string_view buf, size_t pos, size_t limit) {
  // At least a tag and a length octet must lie before limit. In long form, 82 01 00 gives 256; 80
  // (indefinite) and more than four length octets are refused.
  if (limit > buf.size() || pos >= limit || limit - pos < 2) return std::nullopt;
  Tlv tlv;
  tlv.start = pos;
  tlv.tag = static_cast<uint8_t>(buf[pos++]);
  const uint8_t first = static_cast<uint8_t>(buf[pos++]);
  size_t length = first;
  if (first & 0x80) {
    const size_t octets = first & 0x7F;
    if (octets == 0 || octets > 4 || limit - pos < octets) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = length << 8 | static_cast<uint8_t>(buf[pos++]);
  }
  // Compared against what remains, so pos + length cannot overflow.
  if (length > limit - pos) return std::nullopt;
  tlv.content = pos;
  tlv.length = length;
  return tlv;
}

std::string_view ContentOf(std::string_view buf, const Tlv& tlv) {
  return buf.substr(tlv.content, tlv.length);
}

// A non-negative INTEGER within 31 bits.
std::optional<int32_t> Number(std::string_view buf, const Tlv& tlv) {
  // Five octets allow a leading 00 before a top-bit-set value. 00 80 00 00 00 is 2147483648, which
  // is read but rejected by the 31-bit limit below; 00 FF reads as 255.
  if (tlv.tag != kBerInteger || tlv.length == 0 || tlv.length > 5) return std::nullopt;
  const std::string_view c = ContentOf(buf, tlv);
  if (static_cast<uint8_t>(c[0]) & 0x80) return std::nullopt;  // negative
  uint64_t value = 0;
  for (char octet : c) value = value << 8 | static_cast<uint8_t>(octet);
  if (value > 0x7FFFFFFF) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Reads the items of a SEQUENCE's content in order.
class Walker {
 public:
  Walker(std::string_view buf, size_t pos, size_t limit) : buf_(buf), pos_(pos), limit_(limit) {}
  std::optional<Tlv> Next(uint8_t tag) {
    auto tlv = ReadTlv(buf_, pos_, limit_);
    // On a wrong tag or bad item the position stays put, and callers give up rather than retry.
    if (!tlv || tlv->tag != tag) return std::nullopt;
    pos_ = tlv->end();
    return tlv;
  }
  std::optional<Tlv> Any() {
    auto tlv = ReadTlv(buf_, pos_, limit_);
    if (tlv) pos_ = tlv->end();
    return tlv;
  }
  std::optional<int32_t> NextNumber() {
    auto tlv = Next(kBerInteger);
    // The item is consumed even when its value is out of range.
    return tlv ? Number(buf_, *tlv) : std::nullopt;
  }
  bool done() const { return pos_ == limit_; }

 private:
  std::string_view buf_;
  size_t pos_;
  size_t limit_;
};

std::string Int(int64_t value) { return MakeBerObject(EncodeBerInteger(value), kBerInteger); }
std::string Oct(std::string_view s) { return MakeBerObject(s, kBerOctetString); }
std::string Seq(std::string_view s) { return MakeBerObject(s, kBerSequence); }

}  // namespace

std::optional<UsmHeader> ParseUsmHeader(std::string_view datagram) {
  const auto message = ReadTlv(datagram, 0, datagram.size());
  if (!message || message->tag != kBerSequence || message->end() != datagram.size())
    return std::nullopt;
  Walker top(datagram, message->content, message->end());
  // A missing or malformed version compares unequal to 3, so it is rejected here too.
  if (top.NextNumber() != 3) return std::nullopt;

  UsmHeader h;
  const auto global = top.Next(kBerSequence);
  if (!global) return std::nullopt;
  Walker g(datagram, global->content, global->end());
  const auto msg_id = g.NextNumber();
  const auto max_size = g.NextNumber();
  const auto flags = g.Next(kBerOctetString);
  const auto model = g.NextNumber();
  if (!msg_id || !max_size || !flags || flags->length != 1 || !model || !g.done())
    return std::nullopt;
  h.msg_id = *msg_id;
  h.max_size = *max_size;
  h.flags = static_cast<uint8_t>(datagram[flags->content]);
  h.security_model = *model;

  const auto security = top.Next(kBerOctetString);
  if (!security) return std::nullopt;
  // The security parameters OCTET STRING must hold exactly one SEQUENCE and nothing after it.
  const auto params = ReadTlv(datagram, security->content, security->end());
  if (!params || params->tag != kBerSequence || params->end() != security->end())
    return std::nullopt;
  Walker u(datagram, params->content, params->end());
  const auto engine = u.Next(kBerOctetString);
  const auto boots = u.NextNumber();
  const auto time = u.NextNumber();
  const auto user = u.Next(kBerOctetString);
  const auto auth = u.Next(kBerOctetString);
  const auto priv = u.Next(kBerOctetString);
  if (!engine || !boots || !time || !user || !auth || !priv || !u.done()) return std::nullopt;
  h.engine_id = ContentOf(datagram, *engine);
  h.engine_boots = *boots;
  h.engine_time = *time;
  h.user_name = ContentOf(datagram, *user);
  h.auth_params = ContentOf(datagram, *auth);
  // Offset of the digest's first octet in the datagram: the zero_at that Verify takes.
  h.auth_params_at = auth->content;
  h.priv_params = ContentOf(datagram, *priv);

  const auto data = top.Any();
  if (!data || !top.done()) return std::nullopt;
  // An encrypted message keeps only the ciphertext octets. A plain one keeps the whole SEQUENCE
  // with tag and length, the same form ScopedPduOf returns after decryption.
  if (h.encrypted()) {
    if (data->tag != kBerOctetString) return std::nullopt;
    h.data = ContentOf(datagram, *data);
  } else {
    if (data->tag != kBerSequence) return std::nullopt;
    h.data = datagram.substr(data->start, data->end() - data->start);
  }
  return h;
}

std::optional<std::string_view> ScopedPduOf(std::string_view plain) {
  const auto scoped = ReadTlv(plain, 0, plain.size());
  if (!scoped || scoped->tag != kBerSequence) return std::nullopt;
  // Any padding past the SEQUENCE is dropped: a 16-octet plaintext starting 30 05 yields its first
  // 7 octets.
  return plain.substr(0, scoped->end());
}

namespace {

// The PDU TLV after `skip` items of the content of the SEQUENCE `outer`.
std::optional<std::string_view> PduAfter(std::string_view buf, int skip, uint8_t first_tag) {
  const auto outer = ReadTlv(buf, 0, buf.size());
  if (!outer || outer->tag != kBerSequence) return std::nullopt;
  Walker w(buf, outer->content, outer->end());
  // The first skipped item has first_tag and the rest are OCTET STRINGs: the context engine ID and
  // name, or the version and community.
  for (int i = 0; i < skip; ++i) {
    if (!w.Next(i == 0 ? first_tag : kBerOctetString)) return std::nullopt;
  }
  const auto pdu = w.Any();
  if (!pdu || pdu->tag < kTagPduFirst || pdu->tag > kTagPduLast) return std::nullopt;
  return buf.substr(pdu->start, pdu->end() - pdu->start);
}

}  // namespace

std::optional<std::string_view> PduOfScoped(std::string_view scoped) {
  return PduAfter(scoped, 2, kBerOctetString);
}

std::optional<std::string_view> PduOfCommunityMessage(std::string_view datagram) {
  return PduAfter(datagram, 2, kBerInteger);
}

bool ScopedContext(std::string_view scoped, std::string* engine_id, std::string* name) {
  const auto outer = ReadTlv(scoped, 0, scoped.size());
  if (!outer || outer->tag != kBerSequence) return false;
  Walker w(scoped, outer->content, outer->end());
  const auto engine = w.Next(kBerOctetString);
  const auto context = w.Next(kBerOctetString);
  // On failure the outputs are left as they were.
  if (!engine || !context) return false;
  engine_id->assign(ContentOf(scoped, *engine));
  name->assign(ContentOf(scoped, *context));
  return true;
}

std::optional<std::string> ResponsePduFor(std::string_view pdu) {
  const auto outer = ReadTlv(pdu, 0, pdu.size());
  if (!outer || outer->tag < kTagPduFirst || outer->tag > kTagPduLast) return std::nullopt;
  Walker w(pdu, outer->content, outer->end());
  const auto request_id = w.Next(kBerInteger);
  // error-status and error-index are read only to be replaced by zeros.
  if (!request_id || !w.Next(kBerInteger) || !w.Next(kBerInteger)) return std::nullopt;
  const auto bindings = w.Next(kBerSequence);
  if (!bindings || !w.done()) return std::nullopt;
  const std::string_view id = pdu.substr(request_id->start, request_id->end() - request_id->start);
  const std::string_view list = pdu.substr(bindings->start, bindings->end() - bindings->start);
  std::string body;
  body.reserve(id.size() + 6 + list.size());
  body.append(id);
  body += Int(0);
  body += Int(0);
  body.append(list);
  // 0xA2 is the Response PDU tag.
  return MakeBerObject(body, 0xA2);
}

std::string EncodeUsmMessage(const UsmOutgoing& out, std::string_view scoped_pdu) {
  // Each security level is applied only when it can be: auth needs a valid MAC key, and priv needs
  // auth as well. The flags octet below reports only what was applied.
  const bool auth = (out.flags & kMsgFlagAuth) && out.mac && out.mac->valid();
  const bool priv = auth && (out.flags & kMsgFlagPriv);
  std::string data;
  if (priv) {
    // CBC ciphers take whole blocks: the scoped PDU is padded with 00 octets
    // (the receiver reads the SEQUENCE's own length).
    std::string plain(scoped_pdu);
    // A 30-octet scoped PDU becomes 32 octets for DES and triple-DES.
    if (out.priv == UsmPriv::kDES || out.priv == UsmPriv::k3DES)
      plain.resize((plain.size() + 7) / 8 * 8, '\0');
    std::string cipher;
    if (!UsmCipher(out.priv, out.priv_key, out.salt, static_cast<uint32_t>(out.engine_boots),
                   static_cast<uint32_t>(out.engine_time), plain, &cipher, true)) {
      // If the cipher refuses (salt not 8 octets, key too short), the result is an empty datagram.
      return {};
    }
    data = Oct(cipher);
  } else {
    data.assign(scoped_pdu);
  }
  const uint8_t flags =
      static_cast<uint8_t>((auth ? kMsgFlagAuth : 0) | (priv ? kMsgFlagPriv : 0));
  const std::string head =
      Int(3) + Seq(Int(out.msg_id) + Int(out.max_size) +
                   Oct(std::string(1, static_cast<char>(flags))) + Int(kSecurityModelUsm));
  const std::string usm_front =
      Oct(out.engine_id) + Int(out.engine_boots) + Int(out.engine_time) + Oct(out.user_name);
  const size_t digest_length = auth ? UsmDigestLength(out.mac->auth()) : 0;
  // msgPrivacyParameters stays empty unless privacy is applied; the digest field holds zeros of
  // the final digest's length.
  const std::string salt = priv ? out.salt : std::string();
  const std::string params = Seq(usm_front + Oct(std::string(digest_length, '\0')) + Oct(salt));
  const std::string security = Oct(params);
  const std::string content = head + security + data;
  std::string message = Seq(content);
  if (auth) {
    // The digest goes where its zeros were signed: after the headers of the
    // message, the security parameters' OCTET STRING and SEQUENCE, the
    // parameters before it and its own two header octets.
    const size_t at = (message.size() - content.size()) + head.size() +
                      (security.size() - params.size()) +
                      (params.size() - (usm_front.size() + 2 + digest_length + 2 + salt.size())) +
                      usm_front.size() + 2;
    // Each + 2 counts a one-octet tag and a one-octet length, which holds because digests are at
    // most 48 octets and salts 8. The digest is computed over the message while its own field is
    // still zero, matching what Verify recomputes.
    message.replace(at, digest_length, out.mac->Digest(message));
  }
  return message;
}

}  // namespace vd
