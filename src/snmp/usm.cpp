// User-based Security Model (RFC 3414, RFC 3826) of SnmpMessage: key
// localisation, message authentication and privacy. All primitives are
// Nettle's.

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/cfb.h>
#include <nettle/des.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/nettle-meta.h>
#include <nettle/sha1.h>

#include <cstring>
#include <vector>

#include "snmp/ber.h"
#include "snmp/snmp_message.h"

namespace vd {
namespace {

constexpr size_t kExpandedPasswordLength = 1048576;

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

const nettle_hash& HashOf(V3Auth mode) { return mode == V3Auth::AuthSHA1 ? nettle_sha1 : nettle_md5; }

std::string Hash(const nettle_hash& hash, std::string_view data) {
  std::vector<uint8_t> ctx(hash.context_size);
  hash.init(ctx.data());
  hash.update(ctx.data(), data.size(), Bytes(data));
  std::string digest(hash.digest_size, '\0');
  hash.digest(ctx.data(), digest.size(), Bytes(digest));
  return digest;
}

void AppendBE32(uint32_t x, std::string* out) {
  out->push_back(static_cast<char>(x >> 24));
  out->push_back(static_cast<char>(x >> 16));
  out->push_back(static_cast<char>(x >> 8));
  out->push_back(static_cast<char>(x));
}

// The first `n` octets of `s`, filled up with 00 octets.
std::string Padded(std::string_view s, size_t offset, size_t n) {
  std::string out(n, '\0');
  if (offset < s.size()) std::memcpy(out.data(), s.data() + offset, std::min(n, s.size() - offset));
  return out;
}

// CBC over whole 8-octet blocks; the caller checks the length.
template <typename Ctx>
void CbcRun(const Ctx& ctx, nettle_cipher_func* f, std::string iv, std::string_view in,
            std::string* out, bool encrypt) {
  out->assign(in.size(), '\0');
  if (in.empty()) return;
  if (encrypt) {
    cbc_encrypt(&ctx, f, DES_BLOCK_SIZE, Bytes(iv), in.size(), Bytes(*out), Bytes(in));
  } else {
    cbc_decrypt(&ctx, f, DES_BLOCK_SIZE, Bytes(iv), in.size(), Bytes(*out), Bytes(in));
  }
}

}  // namespace

std::string SnmpMessage::PasswordToKey(std::string_view pass) const {
  const nettle_hash& hash = HashOf(auth_mode);
  std::vector<uint8_t> ctx(hash.context_size);
  hash.init(ctx.data());
  if (!pass.empty()) {
    // The password repeated to 1048576 octets, fed in 64-octet pieces cut
    // from a run of whole copies long enough for any starting offset.
    std::string run;
    while (run.size() < 64 + pass.size()) run += pass;
    for (size_t done = 0; done < kExpandedPasswordLength; done += 64) {
      hash.update(ctx.data(), 64, Bytes(run) + done % pass.size());
    }
  }
  std::string ku(hash.digest_size, '\0');
  hash.digest(ctx.data(), ku.size(), Bytes(ku));
  return Hash(hash, ku + auth_engine_id + ku);
}

std::string SnmpMessage::AuthenticationDigest(std::string_view message) const {
  const std::string key = PasswordToKey(password);
  std::string digest;
  if (auth_mode == V3Auth::AuthSHA1) {
    hmac_sha1_ctx ctx;
    hmac_sha1_set_key(&ctx, key.size(), Bytes(key));
    hmac_sha1_update(&ctx, message.size(), Bytes(message));
    digest.assign(SHA1_DIGEST_SIZE, '\0');
    hmac_sha1_digest(&ctx, digest.size(), Bytes(digest));
  } else {
    hmac_md5_ctx ctx;
    hmac_md5_set_key(&ctx, key.size(), Bytes(key));
    hmac_md5_update(&ctx, message.size(), Bytes(message));
    digest.assign(MD5_DIGEST_SIZE, '\0');
    hmac_md5_digest(&ctx, digest.size(), Bytes(digest));
  }
  digest.resize(12);
  return digest;
}

std::string SnmpMessage::EncryptScopedPdu(const std::string& data, int32_t engine_time) {
  priv_key.clear();
  if (flags != V3Flags::AuthPriv) return data;
  priv_key = PasswordToKey(priv_password);
  const uint32_t counter = static_cast<uint32_t>(priv_salt_counter);
  priv_salt_counter = static_cast<int32_t>((counter + 1) & 0x7FFFFFFF);
  priv_salt.clear();

  std::string cipher;
  if (priv_mode == V3Priv::PrivAES) {
    AppendBE32(0, &priv_salt);
    AppendBE32(counter, &priv_salt);
    std::string iv;
    AppendBE32(static_cast<uint32_t>(auth_engine_boots), &iv);
    AppendBE32(static_cast<uint32_t>(engine_time), &iv);
    iv += priv_salt;
    const std::string key = Padded(priv_key, 0, 16);
    aes128_ctx ctx;
    aes128_set_encrypt_key(&ctx, Bytes(key));
    cipher.assign(data.size(), '\0');
    if (!data.empty()) {
      cfb_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), AES_BLOCK_SIZE,
                  Bytes(iv), data.size(), Bytes(cipher), Bytes(data));
    }
  } else {
    if (priv_mode == V3Priv::Priv3DES) priv_key += PasswordToKey(priv_key);
    AppendBE32(static_cast<uint32_t>(auth_engine_boots), &priv_salt);
    AppendBE32(counter, &priv_salt);
    const bool triple = priv_mode == V3Priv::Priv3DES;
    std::string iv = Padded(priv_key, triple ? 24 : 8, 8);
    for (size_t i = 0; i < 8; ++i) iv[i] = static_cast<char>(iv[i] ^ priv_salt[i]);
    std::string padded = data;
    padded.resize((data.size() + 7) / 8 * 8, '\0');
    if (triple) {
      const std::string key = Padded(priv_key, 0, 24);
      des3_ctx ctx;
      des3_set_key(&ctx, Bytes(key));
      CbcRun(ctx, reinterpret_cast<nettle_cipher_func*>(des3_encrypt), iv, padded, &cipher, true);
    } else {
      const std::string key = Padded(priv_key, 0, 8);
      des_ctx ctx;
      des_set_key(&ctx, Bytes(key));
      CbcRun(ctx, reinterpret_cast<nettle_cipher_func*>(des_encrypt), iv, padded, &cipher, true);
    }
  }
  return MakeBerObject(cipher, kBerOctetString);
}

bool SnmpMessage::DecryptScopedPdu(std::string_view data, std::string* plain) {
  if (flags != V3Flags::AuthPriv) {
    plain->assign(data);
    return true;
  }
  // Without a privacy password any key would be a guess and the result
  // noise; such a message (every encrypted trap when no users are set up)
  // is not decodable.
  if (priv_password.empty()) return false;
  priv_key = PasswordToKey(priv_password);
  const std::string salt = Padded(priv_salt, 0, 8);

  if (priv_mode == V3Priv::PrivAES) {
    std::string iv;
    AppendBE32(static_cast<uint32_t>(auth_engine_boots), &iv);
    AppendBE32(static_cast<uint32_t>(auth_engine_time), &iv);
    iv += salt;
    const std::string key = Padded(priv_key, 0, 16);
    aes128_ctx ctx;
    aes128_set_encrypt_key(&ctx, Bytes(key));
    plain->assign(data.size(), '\0');
    if (!data.empty()) {
      cfb_decrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), AES_BLOCK_SIZE,
                  Bytes(iv), data.size(), Bytes(*plain), Bytes(data));
    }
    return true;
  }
  // Nettle's CBC aborts the process on a partial block: refuse it first.
  if (data.size() % 8 != 0) return false;
  const bool triple = priv_mode == V3Priv::Priv3DES;
  if (triple) priv_key += PasswordToKey(priv_key);
  std::string iv = Padded(priv_key, triple ? 24 : 8, 8);
  for (size_t i = 0; i < 8; ++i) iv[i] = static_cast<char>(iv[i] ^ salt[i]);
  if (triple) {
    const std::string key = Padded(priv_key, 0, 24);
    des3_ctx ctx;
    des3_set_key(&ctx, Bytes(key));
    CbcRun(ctx, reinterpret_cast<nettle_cipher_func*>(des3_decrypt), iv, data, plain, false);
  } else {
    const std::string key = Padded(priv_key, 0, 8);
    des_ctx ctx;
    des_set_key(&ctx, Bytes(key));
    CbcRun(ctx, reinterpret_cast<nettle_cipher_func*>(des_decrypt), iv, data, plain, false);
  }
  return true;
}

}  // namespace vd
