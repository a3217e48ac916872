// User-based Security Model (RFC 3414, RFC 3826) of SnmpMessage: key
// localisation, message authentication and privacy, on the primitives of
// usm_crypto.h.

#include <algorithm>
#include <cstring>

#include "snmp/ber.h"
#include "snmp/snmp_message.h"
#include "snmp/usm_crypto.h"

namespace vd {
namespace {

UsmAuth UsmAuthOf(V3Auth mode) { return mode == V3Auth::AuthSHA1 ? UsmAuth::kSHA1 : UsmAuth::kMD5; }

UsmPriv UsmPrivOf(V3Priv mode) {
  switch (mode) {
    case V3Priv::PrivDES:
      return UsmPriv::kDES;
    case V3Priv::Priv3DES:
      return UsmPriv::k3DES;
    case V3Priv::PrivAES:
      return UsmPriv::kAES128;
  }
  return UsmPriv::kDES;
}

void AppendBE32(uint32_t x, std::string* out) {
  out->push_back(static_cast<char>(x >> 24));
  out->push_back(static_cast<char>(x >> 16));
  out->push_back(static_cast<char>(x >> 8));
  out->push_back(static_cast<char>(x));
}

// The first `n` octets of `s`, filled up with 00 octets.
std::string Padded(std::string_view s, size_t n) {
  std::string out(n, '\0');
  std::memcpy(out.data(), s.data(), std::min(n, s.size()));
  return out;
}

}  // namespace

std::string SnmpMessage::PasswordToKey(std::string_view pass) const {
  const UsmAuth auth = UsmAuthOf(auth_mode);
  return UsmLocalizeKey(auth, UsmMasterKey(auth, pass), auth_engine_id);
}

std::string SnmpMessage::AuthenticationDigest(std::string_view message) const {
  return UsmMacKey(UsmAuthOf(auth_mode), PasswordToKey(password)).Digest(message);
}

// The localised privacy key; triple-DES extends it by running it once more
// through the localisation (32 octets: three DES keys and the pre-IV).
std::string SnmpMessage::PrivacyKey() const {
  std::string key = PasswordToKey(priv_password);
  if (priv_mode == V3Priv::Priv3DES) key += PasswordToKey(key);
  return key;
}

std::string SnmpMessage::EncryptScopedPdu(const std::string& data, int32_t engine_time) {
  priv_key.clear();
  if (flags != V3Flags::AuthPriv) return data;
  priv_key = PrivacyKey();
  const uint32_t counter = static_cast<uint32_t>(priv_salt_counter);
  priv_salt_counter = static_cast<int32_t>((counter + 1) & 0x7FFFFFFF);
  priv_salt.clear();
  AppendBE32(priv_mode == V3Priv::PrivAES ? 0 : static_cast<uint32_t>(auth_engine_boots),
             &priv_salt);
  AppendBE32(counter, &priv_salt);

  std::string plain = data;
  if (priv_mode != V3Priv::PrivAES) plain.resize((data.size() + 7) / 8 * 8, '\0');
  std::string cipher;
  UsmCipher(UsmPrivOf(priv_mode), priv_key, priv_salt, static_cast<uint32_t>(auth_engine_boots),
            static_cast<uint32_t>(engine_time), plain, &cipher, true);
  return MakeBerObject(cipher, kBerOctetString);
}

bool SnmpMessage::DecryptScopedPdu(std::string_view data, std::string* plain) {
  if (flags != V3Flags::AuthPriv) {
    plain->assign(data);
    return true;
  }
  // Without a privacy password any key would be a guess and the result
  // noise; such a message is not decodable.
  if (priv_password.empty()) return false;
  if (priv_mode != V3Priv::PrivAES && data.size() % 8 != 0) return false;
  priv_key = PrivacyKey();
  // A received salt shorter than 8 octets is filled up with 00 octets.
  return UsmCipher(UsmPrivOf(priv_mode), priv_key, Padded(priv_salt, 8),
                   static_cast<uint32_t>(auth_engine_boots),
                   static_cast<uint32_t>(auth_engine_time), data, plain, false);
}

}  // namespace vd
