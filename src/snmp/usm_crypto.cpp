/*
 * Derives USM keys, computes HMAC digests and runs the privacy ciphers on Nettle. HashOf maps a
 * protocol to its nettle_hash, and every hashing path drives that table's init, update and digest
 * on a stack HashState. Keys pass from UsmMasterKey through UsmLocalizeKey to UsmPrivKey.
 * UsmMacKey stores keyed HMAC states that Digest and Verify copy for each message. UsmCipher
 * builds the IV and hands off to RunCfb or RunCbc.
 */
#include "snmp/usm_crypto.h"

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/cfb.h>
#include <nettle/des.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/memops.h>
#include <nettle/nettle-meta.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cstring>

namespace vd {
namespace {

constexpr size_t kExpandedPasswordLength = 1048576;
constexpr size_t kSaltLength = 8;

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

const nettle_hash& HashOf(UsmAuth auth) {
  switch (auth) {
    case UsmAuth::kMD5:
      return nettle_md5;
    case UsmAuth::kSHA1:
      return nettle_sha1;
    case UsmAuth::kSHA224:
      return nettle_sha224;
    case UsmAuth::kSHA256:
      return nettle_sha256;
    case UsmAuth::kSHA384:
      return nettle_sha384;
    case UsmAuth::kSHA512:
      return nettle_sha512;
  }
  return nettle_md5;
}

// A hash context on the stack, big enough for every hash above.
struct HashState {
  // Must hold the context_size of any hash HashOf returns, since UsmMacKey copies that many octets
  // of its stored states into it.
  alignas(16) uint8_t bytes[256];
};

void AppendBE32(uint32_t x, std::string* out) {
  out->push_back(static_cast<char>(x >> 24));
  out->push_back(static_cast<char>(x >> 16));
  out->push_back(static_cast<char>(x >> 8));
  out->push_back(static_cast<char>(x));
}

template <typename Ctx>
void RunCbc(Ctx* ctx, nettle_cipher_func* f, const uint8_t* iv_in, std::string_view in,
            std::string* out, bool encrypt) {
  // Nettle's CBC advances the IV in place, so the caller's IV is copied first; out must already
  // hold in.size() octets.
  uint8_t iv[DES_BLOCK_SIZE];
  std::memcpy(iv, iv_in, sizeof iv);
  if (encrypt) {
    cbc_encrypt(ctx, f, DES_BLOCK_SIZE, iv, in.size(), Bytes(*out), Bytes(in));
  } else {
    cbc_decrypt(ctx, f, DES_BLOCK_SIZE, iv, in.size(), Bytes(*out), Bytes(in));
  }
}

// The IV is the first 16 octets of iv_text, which the caller builds at exactly 16. CFB runs the
// block cipher forward in both directions, so f is always an encrypt function.
template <typename Ctx>
void RunCfb(const Ctx& ctx, nettle_cipher_func* f, const std::string& iv_text, std::string_view in,
            std::string* out, bool encrypt) {
  uint8_t iv[AES_BLOCK_SIZE];
  std::memcpy(iv, iv_text.data(), sizeof iv);
  if (encrypt) {
    cfb_encrypt(&ctx, f, AES_BLOCK_SIZE, iv, in.size(), Bytes(*out), Bytes(in));
  } else {
    cfb_decrypt(&ctx, f, AES_BLOCK_SIZE, iv, in.size(), Bytes(*out), Bytes(in));
  }
}

}  // namespace

size_t UsmKeyLength(UsmAuth auth) { return HashOf(auth).digest_size; }

size_t UsmDigestLength(UsmAuth auth) {
  switch (auth) {
    case UsmAuth::kMD5:
    case UsmAuth::kSHA1:
      return 12;
    case UsmAuth::kSHA224:
      return 16;
    case UsmAuth::kSHA256:
      return 24;
    case UsmAuth::kSHA384:
      return 32;
    case UsmAuth::kSHA512:
      return 48;
  }
  return 12;
}

size_t UsmPrivKeyLength(UsmPriv priv) {
  switch (priv) {
    case UsmPriv::kNone:
      return 0;
    case UsmPriv::kDES:
    case UsmPriv::kAES128:
      return 16;
    case UsmPriv::kAES192:
      return 24;
    case UsmPriv::kAES256:
    case UsmPriv::k3DES:
      return 32;
  }
  return 0;
}

std::string UsmHash(UsmAuth auth, std::string_view data) {
  const nettle_hash& hash = HashOf(auth);
  HashState ctx;
  hash.init(ctx.bytes);
  hash.update(ctx.bytes, data.size(), Bytes(data));
  std::string digest(hash.digest_size, '\0');
  hash.digest(ctx.bytes, digest.size(), Bytes(digest));
  return digest;
}

std::string UsmMasterKey(UsmAuth auth, std::string_view passphrase) {
  const nettle_hash& hash = HashOf(auth);
  HashState ctx;
  hash.init(ctx.bytes);
  // An empty passphrase skips the loop, so Ku is the digest of no input.
  if (!passphrase.empty()) {
    // The passphrase repeated to 1048576 octets, fed in 64-octet pieces cut
    // from a run of whole copies long enough for any starting offset.
    std::string run;
    while (run.size() < 64 + passphrase.size()) run += passphrase;
    // Piece k starts at offset 64k mod the passphrase length within the repetition. For "abc" the
    // run grows to 69 octets and the offsets cycle 0, 1, 2; the latest window, octets 2 to 65,
    // stays inside the run.
    for (size_t done = 0; done < kExpandedPasswordLength; done += 64) {
      hash.update(ctx.bytes, 64, Bytes(run) + done % passphrase.size());
    }
    // The repeated passphrase is overwritten before the string is freed.
    std::fill(run.begin(), run.end(), '\0');
  }
  std::string ku(hash.digest_size, '\0');
  hash.digest(ctx.bytes, ku.size(), Bytes(ku));
  return ku;
}

std::string UsmLocalizeKey(UsmAuth auth, std::string_view master, std::string_view engine_id) {
  std::string text;
  text.reserve(2 * master.size() + engine_id.size());
  text.append(master);
  text.append(engine_id);
  text.append(master);
  std::string key = UsmHash(auth, text);
  std::fill(text.begin(), text.end(), '\0');
  return key;
}

std::string UsmPrivKey(UsmAuth auth, UsmPriv priv, std::string_view localized) {
  const size_t need = UsmPrivKeyLength(priv);
  std::string key(localized);
  // MD5's 16-octet key for AES-256 becomes 16 + H(16 octets) = 32. SHA-1's 20 octets for AES-192
  // become 40 and are cut to 24 below. An empty key and triple-DES are only cut, never extended; a
  // result shorter than UsmPrivKeyLength is refused by UsmCipher.
  if (priv != UsmPriv::k3DES && !key.empty()) {
    while (key.size() < need) key += UsmHash(auth, key);
  }
  if (key.size() > need) key.resize(need);
  return key;
}

// hmac_set_key leaves the states after the key in outer_ and inner_, using state as scratch;
// setting hash_ is what makes valid() true.
UsmMacKey::UsmMacKey(UsmAuth auth, std::string_view key) : hash_(&HashOf(auth)), auth_(auth) {
  HashState state;
  hmac_set_key(outer_.data(), inner_.data(), state.bytes, hash_, key.size(), Bytes(key));
}

std::string UsmMacKey::Digest(std::string_view message) const {
  HashState state;
  std::memcpy(state.bytes, inner_.data(), hash_->context_size);
  hmac_update(state.bytes, hash_, message.size(), Bytes(message));
  std::string digest(hash_->digest_size, '\0');
  hmac_digest(outer_.data(), inner_.data(), state.bytes, hash_, digest.size(), Bytes(digest));
  // Truncated to the protocol's length, e.g. SHA-1's 20 octets to 12.
  digest.resize(UsmDigestLength(auth_));
  return digest;
}

bool UsmMacKey::Verify(std::string_view message, size_t zero_at, std::string_view digest) const {
  // The digest's place, zero_at to zero_at + length, must lie inside message; the check uses
  // subtraction so it cannot overflow.
  const size_t length = UsmDigestLength(auth_);
  if (!valid() || digest.size() != length || zero_at > message.size() ||
      message.size() - zero_at < length) {
    return false;
  }
  static constexpr uint8_t kZeros[64] = {};
  HashState state;
  std::memcpy(state.bytes, inner_.data(), hash_->context_size);
  hmac_update(state.bytes, hash_, zero_at, Bytes(message));
  // The signer hashed zeros where the digest now sits, so the same zeros are fed in place of those
  // octets; kZeros covers the longest digest, 48.
  hmac_update(state.bytes, hash_, length, kZeros);
  const std::string_view rest = message.substr(zero_at + length);
  hmac_update(state.bytes, hash_, rest.size(), Bytes(rest));
  uint8_t mac[64];
  hmac_digest(outer_.data(), inner_.data(), state.bytes, hash_, length, mac);
  // memeql_sec compares all length octets regardless of where they differ, so timing does not show
  // how much of a digest matched.
  return memeql_sec(mac, digest.data(), length) != 0;
}

bool UsmCipher(UsmPriv priv, std::string_view key, std::string_view salt, uint32_t boots,
               uint32_t engine_time, std::string_view in, std::string* out, bool encrypt) {
  if (priv == UsmPriv::kNone || salt.size() != kSaltLength || key.size() < UsmPrivKeyLength(priv))
    return false;
  const bool cbc = priv == UsmPriv::kDES || priv == UsmPriv::k3DES;
  if (cbc && in.size() % DES_BLOCK_SIZE != 0) return false;  // Nettle's CBC asserts on it
  out->assign(in.size(), '\0');
  if (in.empty()) return true;
  if (!cbc) {
    // RFC 3826 3.1.2.1: IV = engine boots, engine time, the 64-bit salt.
    std::string iv;
    iv.reserve(AES_BLOCK_SIZE);
    // For boots 1 and time 2 the IV is 00 00 00 01 00 00 00 02 followed by the 8 salt octets, 16
    // in all.
    AppendBE32(boots, &iv);
    AppendBE32(engine_time, &iv);
    iv.append(salt);
    if (priv == UsmPriv::kAES128) {
      aes128_ctx ctx;
      aes128_set_encrypt_key(&ctx, Bytes(key));
      RunCfb(ctx, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), iv, in, out, encrypt);
    } else if (priv == UsmPriv::kAES192) {
      aes192_ctx ctx;
      aes192_set_encrypt_key(&ctx, Bytes(key));
      RunCfb(ctx, reinterpret_cast<nettle_cipher_func*>(aes192_encrypt), iv, in, out, encrypt);
    } else {
      aes256_ctx ctx;
      aes256_set_encrypt_key(&ctx, Bytes(key));
      RunCfb(ctx, reinterpret_cast<nettle_cipher_func*>(aes256_encrypt), iv, in, out, encrypt);
    }
    return true;
  }
  // RFC 3414 8.1.1.1: IV = pre-IV XOR salt; the pre-IV follows the key octets.
  const bool triple = priv == UsmPriv::k3DES;
  uint8_t iv[DES_BLOCK_SIZE];
  // DES takes key octets 0..7 as its key and 8..15 as the pre-IV; triple-DES takes 0..23 as three
  // keys and 24..31 as the pre-IV. The length check above keeps both reads in range.
  const size_t pre_iv = triple ? 24 : 8;
  for (size_t i = 0; i < DES_BLOCK_SIZE; ++i)
    iv[i] = static_cast<uint8_t>(key[pre_iv + i] ^ salt[i]);
  if (triple) {
    des3_ctx ctx;
    des3_set_key(&ctx, Bytes(key));
    // Unlike CFB, CBC runs the cipher backward to decrypt, so the decrypt block function is passed
    // then.
    RunCbc(&ctx, reinterpret_cast<nettle_cipher_func*>(encrypt ? des3_encrypt : des3_decrypt), iv,
           in, out, encrypt);
  } else {
    des_ctx ctx;
    des_set_key(&ctx, Bytes(key));  // weak keys are used as they are
    RunCbc(&ctx, reinterpret_cast<nettle_cipher_func*>(encrypt ? des_encrypt : des_decrypt), iv,
           in, out, encrypt);
  }
  return true;
}

}  // namespace vd
