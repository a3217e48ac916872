/*
 * Builds and parses SNMP datagrams held in an SnmpMessage record. Encoding runs EncodeBinding into
 * EncodePdu, and EncodeMessage then wraps the PDU in one of two ways: with a version and
 * community, or for SNMPv3 with a header, USM security parameters and a scoped PDU passed through
 * EncryptScopedPdu. The request-id advances after each encoded message. Decoding starts with Clear
 * and walks the datagram item by item with ReadRawItem, through one position that DecodeMessage
 * shares with DecodePdu. Items that cannot be read give empty texts or zero numbers rather than a
 * failure.
 */
#include "snmp/snmp_message.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "base/numbers.h"
#include "snmp/ber.h"
#include "snmp/ber_item.h"

namespace vd {
namespace {

using ber_detail::ItemNumber;
using ber_detail::ItemStatus;
using ber_detail::RawItem;
using ber_detail::ReadRawItem;
using ber_detail::RenderItem;

// Shorthands for the three item kinds that recur in every layout: INTEGER, OCTET STRING and
// SEQUENCE around ready-made content.
std::string Int(int64_t value) { return MakeBerObject(EncodeBerInteger(value), kBerInteger); }
std::string Oct(std::string_view s) { return MakeBerObject(s, kBerOctetString); }
std::string Seq(std::string_view s) { return MakeBerObject(s, kBerSequence); }

// Four octets of a dotted address; a missing or non-numeric field gives 0,
// and each field keeps its low 8 bits.
std::string AddressOctets(std::string_view text) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) {
    // On the last field find gives npos, so substr takes the rest and the view is then emptied;
    // "10.1" gives 10, 1, 0, 0.
    const size_t dot = text.find('.');
    const std::string_view field = text.substr(0, dot);
    out[static_cast<size_t>(i)] = static_cast<char>(ParseDecimalInt32(field).value_or(0) & 0xFF);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return out;
}

std::string EncodeBinding(const SnmpBinding& binding) {
  std::string content;
  switch (binding.value_type) {
    case kBerInteger:
      // Text that ParseDecimalInt32 rejects encodes as 0, so "junk" is sent as INTEGER 0.
      content = EncodeBerInteger(ParseDecimalInt32(binding.value).value_or(0));
      break;
    case kBerCounter32:
    case kBerGauge32:
    case kBerTimeTicks:
      // The parsed int32 is reinterpreted as unsigned, so "-1" goes out as 4294967295.
      content =
          EncodeBerUnsigned(static_cast<uint32_t>(ParseDecimalInt32(binding.value).value_or(0)));
      break;
    case kBerObjectId:
      content = OidToBer(binding.value);
      break;
    case kBerIpAddress:
      content = AddressOctets(binding.value);
      break;
    case kBerNull:
      break;
    // Other tags, such as OCTET STRING and Opaque, send the text as raw octets.
    default:
      content = binding.value;
  }
  // A binding is a SEQUENCE of the OID and the content tagged with the binding's own value_type.
  return Seq(MakeBerObject(OidToBer(binding.oid), kBerObjectId) +
             MakeBerObject(content, binding.value_type));
}

// A pseudo-random number from 0 to 2147483646: a 64-bit LCG per thread,
// seeded once from the system's random source (no secret: the salt only has
// to differ between messages).
int32_t RandomSaltStart() {
  // Each thread seeds its own state on its first call, from two 32-bit draws that fill the 64
  // bits.
  thread_local uint64_t state = (static_cast<uint64_t>(std::random_device{}()) << 32) ^
                                std::random_device{}();
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  // The shift leaves 31 bits (0 to 2147483647), and the modulo folds only 2147483647 to 0, so the
  // result is a non-negative int32.
  return static_cast<int32_t>((state >> 33) % 2147483647ULL);
}

// Bit 1 marks authentication, bit 2 privacy and bit 4 reportable; AuthPriv with reportable gives
// 7.
uint8_t FlagsOctet(V3Flags flags, bool reportable) {
  uint8_t f = 0;
  if (flags == V3Flags::AuthNoPriv) f = 1;
  if (flags == V3Flags::AuthPriv) f = 3;
  return reportable ? f | 4 : f;
}

}  // namespace

uint32_t MillisecondTick() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  // Truncation keeps the low 32 bits, so the tick wraps; 0 is replaced by 1 because 0 marks an
  // unknown stamp.
  const uint32_t tick = static_cast<uint32_t>(static_cast<uint64_t>(ms));
  return tick == 0 ? 1 : tick;
}

// The member initialisers hold the defaults of Clear; only the salt counter
// needs its random start.
SnmpMessage::SnmpMessage() : priv_salt_counter(RandomSaltStart()) {}

void SnmpMessage::Clear() {
  version = kSnmpV1;
  pdu_type = 0;
  error_status = 0;
  error_index = 0;
  community = "public";
  bindings.clear();
  flags = V3Flags::NoAuthNoPriv;
  flag_reportable = false;
  context_engine_id.clear();
  context_name.clear();
  auth_engine_id.clear();
  auth_engine_boots = 0;
  auth_engine_time = 0;
  auth_engine_time_stamp = 0;
  user_name.clear();
  auth_key.clear();
  priv_key.clear();
  priv_salt.clear();
  // The salt counter restarts at a new pseudo-random value on each Clear, so salts do not repeat
  // from one record reuse to the next.
  priv_salt_counter = RandomSaltStart();
  trap_enterprise.clear();
  trap_agent_address.clear();
  trap_generic = 0;
  trap_specific = 0;
  trap_time_stamp = 0;
}

// Nothing is checked, and duplicate OIDs are kept in order.
void SnmpMessage::AddBinding(std::string oid, std::string value, int32_t value_type) {
  bindings.push_back(SnmpBinding{std::move(oid), std::move(value), value_type});
}

void SnmpMessage::DeleteBinding(int32_t index) {
  if (index < 0 || index >= binding_count()) return;
  bindings.erase(bindings.begin() + index);
}

const SnmpBinding* SnmpMessage::BindingAt(int32_t index) const {
  if (index < 0 || index >= binding_count()) return nullptr;
  return &bindings[static_cast<size_t>(index)];
}

// A linear search in which the first exact match wins; an empty result is also returned when the
// matching binding's value is empty.
std::string SnmpMessage::BindingValue(std::string_view oid) const {
  for (const auto& binding : bindings) {
    if (binding.oid == oid) return binding.value;
  }
  return {};
}

std::string SnmpMessage::EncodePdu() const {
  std::string list;
  for (const auto& binding : bindings) list += EncodeBinding(binding);
  // The list is always wrapped in a SEQUENCE, even with no bindings.
  list = Seq(list);

  std::string body;
  // The v1 trap carries enterprise, agent address, generic and specific codes and a time stamp
  // instead of request-id and error fields; the time stamp is written unsigned, so INT32_MIN
  // becomes 80 00 00 00.
  if (pdu_type == kPduTrapV1) {
    body = MakeBerObject(OidToBer(trap_enterprise), kBerObjectId) +
           MakeBerObject(AddressOctets(trap_agent_address), kBerIpAddress) + Int(trap_generic) +
           Int(trap_specific) +
           MakeBerObject(EncodeBerUnsigned(static_cast<uint32_t>(trap_time_stamp)), kBerTimeTicks) +
           list;
  } else {
    // GetBulkRequest goes through this branch too, with non-repeaters and max-repetitions stored
    // in the error fields.
    body = Int(id) + Int(error_status) + Int(error_index) + list;
  }
  return MakeBerObject(body, pdu_type);
}

std::string SnmpMessage::EncodeMessage() {
  std::string result;
  // v1 and v2c share a layout and differ only in the version number.
  if (version != kSnmpV3) {
    result = Seq(Int(version) + Oct(community) + EncodePdu());
  } else {
    // This default is written back into the record and stays after encoding.
    if (context_engine_id.empty()) context_engine_id = auth_engine_id;
    // Engine time as the agent counts it now: the time learned plus the whole
    // seconds since, across a wrap of the 32-bit tick.
    uint32_t engine_time = static_cast<uint32_t>(auth_engine_time);
    // Unsigned subtraction survives a tick wrap: with stamp 4294967000 and tick 2000 the
    // difference is 2296 ms, so 100 s becomes 102.
    if (auth_engine_time_stamp != 0) engine_time += (MillisecondTick() - auth_engine_time_stamp) / 1000;
    const int32_t t = static_cast<int32_t>(engine_time);

    // The same engine time t goes to the encryption and into the USM parameters.
    const std::string scoped = EncryptScopedPdu(EncodeScopedPdu(), t);
    const std::string head =
        Int(kSnmpV3) +
        Seq(Int(id) + Int(max_size) +
            Oct(std::string(1, static_cast<char>(FlagsOctet(flags, flag_reportable)))) + Int(3));
    const std::string usm = Oct(auth_engine_id) + Int(auth_engine_boots) + Int(t) + Oct(user_name);
    if (flags == V3Flags::AuthNoPriv || flags == V3Flags::AuthPriv) {
      // The digest is taken over the whole message with 12 zero octets in the authentication
      // field; the message is then rebuilt below with the digest in their place.
      const std::string unsigned_message =
          Seq(head + Oct(Seq(usm + Oct(std::string(12, '\0')) + Oct(priv_salt))) + scoped);
      auth_key = AuthenticationDigest(unsigned_message);
    }
    result = Seq(head + Oct(Seq(usm + Oct(auth_key) + Oct(priv_salt))) + scoped);
  }
  // Going through uint32 avoids signed overflow: INT32_MAX is followed by INT32_MIN.
  id = static_cast<int32_t>(static_cast<uint32_t>(id) + 1);
  return result;
}

bool SnmpMessage::DecodeMessage(std::string_view buffer) {
  // Clear runs first so that absent fields read as defaults, while the passwords and modes that
  // decryption needs stay set.
  Clear();
  if (buffer.size() < 2 || !(static_cast<uint8_t>(buffer[0]) & kBerConstructed)) return false;
  size_t pos = 1;
  // pos now points just past the length octets, at the version item.
  const int32_t outer_length = DecodeBerLength(buffer, &pos);
  // The sum is taken in int64 so that a length near INT32_MAX cannot overflow.
  if (static_cast<int64_t>(buffer.size()) < static_cast<int64_t>(outer_length) + 2) return false;
  // The bindings are read up to the true end of the outer content. A negative
  // outer length leaves no room for bindings.
  size_t end = outer_length < 0 ? pos : std::min(buffer.size(), pos + static_cast<size_t>(outer_length));

  std::string decrypted;  // the datagram with its scoped PDU decrypted
  std::string_view buf = buffer;
  // Both lambdas read through buf and pos by reference, so replacing buf with the decrypted copy
  // redirects every later read.
  auto next = [&] { return ReadRawItem(buf, &pos); };
  auto next_text = [&] { return RenderItem(next()); };

  version = ItemNumber(next());
  if (version == kSnmpV3) {
    // Reading a SEQUENCE leaves pos at the start of its content, so the next read steps into it.
    next();  // header SEQUENCE
    next();  // msgID: the request-id of the PDU is what the record keeps
    max_size = ItemNumber(next());
    const RawItem flag_item = next();
    const std::string flag_text = RenderItem(flag_item);
    // An empty flag item reads as 0, which means NoAuthNoPriv.
    const uint8_t f = flag_text.empty() ? 0 : static_cast<uint8_t>(flag_text[0]);
    flag_reportable = (f & 4) != 0;
    // Privacy without authentication (value 2) falls through to NoAuthNoPriv.
    flags = (f & 3) == 1 ? V3Flags::AuthNoPriv
                         : (f & 3) == 3 ? V3Flags::AuthPriv : V3Flags::NoAuthNoPriv;
    const int32_t model = ItemNumber(next());
    const std::string security = next_text();
    // The security parameters are an OCTET STRING whose content is itself BER, walked with its own
    // position.
    if ((model & 0xFF) == 3 && !security.empty()) {
      size_t spos = 0;
      auto snext = [&] { return ReadRawItem(security, &spos); };
      snext();  // the security parameters SEQUENCE
      auth_engine_id = RenderItem(snext());
      auth_engine_boots = ItemNumber(snext());
      auth_engine_time = ItemNumber(snext());
      // Stamping the local tick lets EncodeMessage advance the engine time later.
      auth_engine_time_stamp = MillisecondTick();
      user_name = RenderItem(snext());
      auth_key = RenderItem(snext());
      priv_salt = RenderItem(snext());
    }
    if (flags == V3Flags::AuthPriv) {
      const size_t p = pos;
      const RawItem encrypted = next();
      if (encrypted.tag != kBerOctetString) return false;
      std::string plain;
      if (!DecryptScopedPdu(RenderItem(encrypted), &plain)) return false;
      // The prefix before the encrypted item is kept, so p and every earlier offset keep their
      // meaning in the new buffer.
      decrypted.reserve(p + plain.size());
      decrypted.assign(buf.substr(0, p));
      decrypted += plain;
      buf = decrypted;
      pos = p;
      // The plaintext can be shorter than the original outer content, so end is clamped to the new
      // buffer.
      end = std::min(end, buf.size());
    }
    next();  // scoped PDU SEQUENCE
    context_engine_id = next_text();
    context_name = next_text();
  } else {
    community = next_text();
  }
  // The PDU is read whatever came before, and the result is true from here on.
  DecodePdu(buf, &pos, end);
  return true;
}

void SnmpMessage::DecodePdu(std::string_view buf, size_t* at, size_t end) {
  size_t& pos = *at;
  auto next = [&] { return ReadRawItem(buf, &pos); };
  auto next_text = [&] { return RenderItem(next()); };
  // The PDU type is simply the tag of the next item.
  pdu_type = next().tag;
  if (pdu_type == kPduTrapV1) {
    trap_enterprise = next_text();
    trap_agent_address = next_text();
    trap_generic = ItemNumber(next());
    trap_specific = ItemNumber(next());
    trap_time_stamp = ItemNumber(next());
  } else {
    id = ItemNumber(next());
    error_status = ItemNumber(next());
    error_index = ItemNumber(next());
  }
  next();  // binding list SEQUENCE

  // A binding takes at least 8 octets on the wire (30 06 06 01 xx 05 00 ...);
  // reserve for what fits, within a small bound.
  if (pos < end) bindings.reserve(std::min<size_t>((end - pos) / 8 + 1, 32));
  while (pos < end) {
    const size_t pass_start = pos;
    next();  // binding SEQUENCE
    // The binding is created in place so the OID can render straight into it, and it is removed
    // again when that OID is empty.
    SnmpBinding& binding = bindings.emplace_back();
    RenderItem(next(), &binding.oid);
    const RawItem value = next();
    if (binding.oid.empty()) {
      bindings.pop_back();
    } else {
      RenderItem(value, &binding.value);
      binding.value_type = value.tag;
    }
    // A pass that consumed nothing would repeat forever, so the loop stops there.
    if (pos == pass_start) break;  // fewer than two octets left
  }
}

void SnmpMessage::DecodeScopedPdu(std::string_view scoped) {
  size_t pos = 0;
  const RawItem sequence = ReadRawItem(scoped, &pos);
  // The bindings end with the scoped PDU (DES padding after it is not read).
  const size_t end = sequence.status == ItemStatus::kRead && sequence.tag == kBerSequence
                         ? pos + sequence.content.size()
                         : scoped.size();
  context_engine_id = RenderItem(ReadRawItem(scoped, &pos));
  context_name = RenderItem(ReadRawItem(scoped, &pos));
  DecodePdu(scoped, &pos, end);
}

std::string SnmpMessage::EncodeScopedPdu() const {
  // No encryption is applied here; EncodeMessage hands this to EncryptScopedPdu.
  return Seq(Oct(context_engine_id) + Oct(context_name) + EncodePdu());
}

}  // namespace vd
