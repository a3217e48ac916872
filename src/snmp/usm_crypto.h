#pragma once

// The cryptography of the User-based Security Model, on Nettle:
//
// - password to key (RFC 3414 A.2): the passphrase repeated to 1 MiB and
//   hashed gives the master key Ku; H(Ku + engine ID + Ku) is the key
//   localised to one authoritative engine. The same with SHA-224 to SHA-512
//   (RFC 7860). Only the master key costs the 1 MiB hash, so a user's master
//   keys are made once and each engine's keys from them cheaply;
// - message digests: HMAC-MD5-96 and HMAC-SHA-96 (RFC 3414), and the
//   HMAC-SHA-2 protocols of RFC 7860 (digests of 16, 24, 32 and 48 octets);
// - privacy: DES-CBC (RFC 3414 8), AES-CFB128 with 128-bit keys (RFC 3826)
//   and with 192 and 256-bit keys, whose localised key is extended by
//   appending hashes of what is there (Blumenthal's AES draft, as net-snmp
//   does it), and triple-DES EDE CBC for the client record.
//
// Keys are std::string of raw octets. Nothing here keeps state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct nettle_hash;

namespace vd {

enum class UsmAuth { kMD5, kSHA1, kSHA224, kSHA256, kSHA384, kSHA512 };
enum class UsmPriv { kNone, kDES, kAES128, kAES192, kAES256, k3DES };

// The octets of a localised key (the hash's digest size).
size_t UsmKeyLength(UsmAuth auth);
// The octets of msgAuthenticationParameters: 12, 12, 16, 24, 32, 48.
size_t UsmDigestLength(UsmAuth auth);
// The octets of key a privacy protocol takes from its localised key: 16 for
// DES (key and pre-IV) and AES-128, 24 and 32 for AES-192 and AES-256, 32
// for triple-DES (three keys and the pre-IV); 0 without privacy.
size_t UsmPrivKeyLength(UsmPriv priv);

// H of `data` with the protocol's hash.
std::string UsmHash(UsmAuth auth, std::string_view data);

// Ku: the hash of the passphrase repeated to fill 1048576 octets. An empty
// passphrase has nothing to repeat: its expansion is empty, Ku = H("").
std::string UsmMasterKey(UsmAuth auth, std::string_view passphrase);
// Kul = H(Ku + engine ID + Ku).
std::string UsmLocalizeKey(UsmAuth auth, std::string_view master, std::string_view engine_id);
// The privacy key of a localised key: cut to what the cipher takes, or, when
// the key is shorter, extended by appending H(key so far) until it is long
// enough (AES-192 and AES-256 with MD5 or SHA-1, AES-256 with SHA-224).
// Triple-DES is not extended here (the client record runs the localisation
// again, see SnmpMessage).
std::string UsmPrivKey(UsmAuth auth, UsmPriv priv, std::string_view localized);

// An HMAC key made ready once: the inner and outer hash states after the
// key, so each digest costs only the message and two final blocks.
class UsmMacKey {
 public:
  UsmMacKey() = default;
  UsmMacKey(UsmAuth auth, std::string_view key);
  bool valid() const { return hash_ != nullptr; }
  UsmAuth auth() const { return auth_; }

  // The HMAC of `message` cut to UsmDigestLength.
  std::string Digest(std::string_view message) const;
  // Whether `digest` is the HMAC of `message` with `zero_at`..+length
  // (the digest's own place in it) read as 00 octets; a digest of any other
  // length never is. Compared in constant time.
  bool Verify(std::string_view message, size_t zero_at, std::string_view digest) const;

 private:
  static constexpr size_t kStateSize = 256;  // above every Nettle hash context
  const nettle_hash* hash_ = nullptr;
  UsmAuth auth_ = UsmAuth::kMD5;
  alignas(16) std::array<uint8_t, kStateSize> outer_{};
  alignas(16) std::array<uint8_t, kStateSize> inner_{};
};

// Runs the privacy cipher over `in` into `out`. `key` is the privacy key
// (UsmPrivKey; the extended key for triple-DES), `salt` the 8 octets of
// msgPrivacyParameters; AES's IV also takes the engine boots and time of the
// message (RFC 3826 3.1.2.1). False, with nothing done, for a salt that is
// not 8 octets, a key too short, or a CBC cipher given a part of a block.
bool UsmCipher(UsmPriv priv, std::string_view key, std::string_view salt, uint32_t boots,
               uint32_t engine_time, std::string_view in, std::string* out, bool encrypt);

}  // namespace vd
