// The SNMPv3 security model on the trap port: every datagram reaches the
// USM reading, the user and key lookup, the digest and the time window; a
// message signed with a user's keys reaches the decryption and the scoped
// PDU decoder. Neither may crash, read outside the datagram, hang or hit
// undefined behaviour, whatever the octets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/usm_crypto.h"
#include "snmp/usm_message.h"
#include "traps/snmp_users.h"
#include "traps/trap_decode.h"
#include "traps/usm_security.h"

namespace {

struct Fixture {
  std::vector<vd::SnmpUser> users;
  vd::UsmSecurity* usm = nullptr;
  std::string engine = std::string("\x80\x00\x1F\x88\x80\x01\x02\x03\x04", 9);
  Fixture() {
    // The users of the seed corpus (net-snmp's snmptrap: "trapuser" with
    // "auth-pass-1" and "priv-pass-1") and two more; the master keys are
    // made once.
    const struct {
      const char* name;
      vd::UsmAuth auth;
      vd::UsmPriv priv;
    } lines[] = {{"trapuser", vd::UsmAuth::kSHA1, vd::UsmPriv::kAES128},
                 {"des", vd::UsmAuth::kMD5, vd::UsmPriv::kDES},
                 {"aes256", vd::UsmAuth::kSHA256, vd::UsmPriv::kAES256}};
    for (const auto& l : lines) {
      vd::SnmpUserLine line;
      line.name = l.name;
      line.auth = l.auth;
      line.auth_passphrase = "auth-pass-1";
      line.priv = l.priv;
      line.priv_passphrase = "priv-pass-1";
      users.push_back(vd::MakeSnmpUser(line));
    }
    usm = new vd::UsmSecurity(users);
    usm->SetOwnEngine(vd::UsmOwnEngine{engine, 3, 0});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  static int64_t clock_us = 1'700'000'000'000'000;
  clock_us += 1000;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // As the datagram arrives on the trap port.
  vd::DecodedTrap trap;
  vd::TrapDecodeDetail detail;
  vd::DecodeTrapDatagram(input, &trap, fixture.usm, clock_us, &detail);
  if (size < 2) return 0;

  // Signed (and encrypted) with a user's keys, so the digest holds and the
  // input is what the decryption gives back: the scoped PDU decoder and the
  // inform answer see arbitrary octets.
  const vd::SnmpUser& user = fixture.users[data[0] % fixture.users.size()];
  const std::string engine = data[1] & 1 ? fixture.engine : std::string("\x80\0\0\0\1\2\3", 7);
  const vd::UsmMacKey mac(user.auth, vd::UsmLocalizeKey(user.auth, user.auth_master, engine));
  vd::UsmOutgoing out;
  out.msg_id = data[1];
  out.flags = static_cast<uint8_t>(vd::kMsgFlagAuth | (data[1] & 2 ? vd::kMsgFlagPriv : 0) |
                                   vd::kMsgFlagReportable);
  out.engine_id = engine;
  out.engine_boots = 3;
  out.engine_time = static_cast<int32_t>(data[1] >> 2);
  out.user_name = user.name;
  out.mac = &mac;
  out.priv = user.priv;
  out.priv_key =
      vd::UsmPrivKey(user.auth, user.priv, vd::UsmLocalizeKey(user.auth, user.priv_master, engine));
  out.salt = std::string("\0\0\0\3\0\0\0\7", 8);
  const std::string message = vd::EncodeUsmMessage(out, input.substr(2));
  vd::DecodeTrapDatagram(message, &trap, fixture.usm, clock_us, &detail);

  // The ciphers on their own with a salt and key of any length.
  std::string plain;
  const auto priv = static_cast<vd::UsmPriv>(data[0] % 6);
  const size_t salt_length = data[1] % 12;
  vd::UsmCipher(priv, input.substr(0, data[1] % 40), input.substr(0, salt_length), 1, 2, input,
                &plain, (data[0] & 0x80) != 0);
  return 0;
}
