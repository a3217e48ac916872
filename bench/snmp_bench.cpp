// Decoding a typical SNMPv2c trap and an SNMPv1 trap, and encoding a
// GetRequest; the same trap as SNMPv3 authPriv through the trap port's
// security model with the keys cached (verify, decrypt, decode). With
// net-snmp's library present, the same datagrams are parsed by snmp_parse()
// in the same run (BM_NetSnmp_*; for SNMPv3 with the same user and keys in
// its user list), for a side-by-side ratio.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "snmp/ber.h"
#include "snmp/snmp_message.h"
#include "snmp/usm_crypto.h"
#include "snmp/usm_message.h"
#include "traps/trap_decode.h"
#include "traps/usm_security.h"

#ifdef VD_HAVE_NETSNMP
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#endif

namespace {

// sysUpTime, snmpTrapOID and four payload bindings, one an octet string.
std::string V2cTrap() {
  vd::SnmpMessage m;
  m.version = vd::kSnmpV2c;
  m.pdu_type = vd::kPduTrapV2;
  m.id = 1234567;
  m.AddBinding("1.3.6.1.2.1.1.3.0", "123456789", vd::kBerTimeTicks);
  m.AddBinding("1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.2011.2.15.2.4.3.3.7", vd::kBerObjectId);
  m.AddBinding("1.3.6.1.2.1.2.2.1.1.12", "12", vd::kBerInteger);
  m.AddBinding("1.3.6.1.2.1.2.2.1.2.12", "GigabitEthernet0/0/12 uplink", vd::kBerOctetString);
  m.AddBinding("1.3.6.1.2.1.2.2.1.7.12", "1", vd::kBerInteger);
  m.AddBinding("1.3.6.1.2.1.2.2.1.8.12", "2", vd::kBerInteger);
  return m.EncodeMessage();
}

std::string V1Trap() {
  vd::SnmpMessage m;
  m.pdu_type = vd::kPduTrapV1;
  m.trap_enterprise = "1.3.6.1.4.1.9.1.516";
  m.trap_agent_address = "10.20.30.40";
  m.trap_generic = 2;
  m.trap_time_stamp = 8640000;
  m.AddBinding("1.3.6.1.2.1.2.2.1.1.3", "3", vd::kBerInteger);
  m.AddBinding("1.3.6.1.2.1.2.2.1.2.3", "FastEthernet0/3", vd::kBerOctetString);
  m.AddBinding("1.3.6.1.2.1.2.2.1.3.3", "6", vd::kBerInteger);
  return m.EncodeMessage();
}

const std::string kV2cTrap = V2cTrap();
const std::string kV1Trap = V1Trap();

// The same trap as a device sends it over SNMPv3 authPriv, from engine
// kBenchEngine at boots 3, time 1000.
const std::string kBenchEngine("\x80\x00\x1F\x88\x80\x5A\x1B\x2C\x3D\x4E\x5F", 11);

struct V3Case {
  std::string user;
  vd::UsmAuth auth;
  vd::UsmPriv priv;
  std::string auth_key;  // localised to kBenchEngine
  std::string priv_key;  // extended as the cipher needs
  std::string datagram;
};

V3Case MakeV3Case(std::string user, vd::UsmAuth auth, vd::UsmPriv priv) {
  V3Case c{std::move(user), auth, priv, {}, {}, {}};
  c.auth_key = vd::UsmLocalizeKey(auth, vd::UsmMasterKey(auth, "bench-auth-pass"), kBenchEngine);
  c.priv_key = vd::UsmPrivKey(
      auth, priv, vd::UsmLocalizeKey(auth, vd::UsmMasterKey(auth, "bench-priv-pass"), kBenchEngine));
  vd::SnmpMessage m;
  m.DecodeMessage(kV2cTrap);
  m.context_engine_id = kBenchEngine;
  const vd::UsmMacKey mac(auth, c.auth_key);
  vd::UsmOutgoing out;
  out.msg_id = 4711;
  out.flags = vd::kMsgFlagAuth | vd::kMsgFlagPriv;
  out.engine_id = kBenchEngine;
  out.engine_boots = 3;
  out.engine_time = 1000;
  out.user_name = c.user;
  out.mac = &mac;
  out.priv = priv;
  out.priv_key = c.priv_key;
  out.salt = std::string("\0\0\0\3\0\0\0\1", 8);
  c.datagram = vd::EncodeUsmMessage(out, m.EncodeScopedPdu());
  return c;
}

const V3Case kV3ShaAes = MakeV3Case("bench-sha-aes", vd::UsmAuth::kSHA1, vd::UsmPriv::kAES128);
const V3Case kV3Sha256Aes256 =
    MakeV3Case("bench-sha256-aes256", vd::UsmAuth::kSHA256, vd::UsmPriv::kAES256);

// The trap port's path for one authPriv datagram: the USM reading, the
// user and its cached keys, the digest, the time window, the decryption and
// the decoding into the pass's lists.
void VdVerifyDecryptDecode(benchmark::State& state, const V3Case& c) {
  vd::SnmpUserLine line;
  line.name = c.user;
  line.auth = c.auth;
  line.auth_passphrase = "bench-auth-pass";
  line.priv = c.priv;
  line.priv_passphrase = "bench-priv-pass";
  vd::UsmSecurity usm({vd::MakeSnmpUser(line)});
  const int64_t arrival = 1'700'000'000'000'000;
  std::string buffer;
  for (auto _ : state) {
    buffer = c.datagram;  // as net-snmp's side gets it
    vd::DecodedTrap trap;
    const auto status = vd::DecodeTrapDatagram(buffer, &trap, &usm, arrival);
    if (status != vd::TrapDecodeStatus::kTrap) {
      state.SkipWithError("the message did not verify");
      break;
    }
    benchmark::DoNotOptimize(trap.values.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.datagram.size()));
}

void BM_Vd_V3AuthPrivShaAes(benchmark::State& state) { VdVerifyDecryptDecode(state, kV3ShaAes); }
void BM_Vd_V3AuthPrivSha256Aes256(benchmark::State& state) {
  VdVerifyDecryptDecode(state, kV3Sha256Aes256);
}
BENCHMARK(BM_Vd_V3AuthPrivShaAes);
BENCHMARK(BM_Vd_V3AuthPrivSha256Aes256);

// A fresh record per datagram, as the trap receiver does.
void DecodeFresh(benchmark::State& state, const std::string& datagram) {
  for (auto _ : state) {
    vd::SnmpMessage m;
    bool ok = m.DecodeMessage(datagram);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m.bindings.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
}

void BM_Vd_DecodeV2cTrap(benchmark::State& state) { DecodeFresh(state, kV2cTrap); }
void BM_Vd_DecodeV1Trap(benchmark::State& state) { DecodeFresh(state, kV1Trap); }
BENCHMARK(BM_Vd_DecodeV2cTrap);
BENCHMARK(BM_Vd_DecodeV1Trap);

void BM_Vd_DecodeV2cTrapReusedRecord(benchmark::State& state) {
  vd::SnmpMessage m;
  for (auto _ : state) {
    bool ok = m.DecodeMessage(kV2cTrap);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Vd_DecodeV2cTrapReusedRecord);

void BM_Vd_EncodeGetRequest(benchmark::State& state) {
  vd::SnmpMessage m;
  for (auto _ : state) {
    m.Clear();
    m.pdu_type = vd::kPduGetRequest;
    m.AddBinding("1.3.6.1.2.1.1.1.0", "", vd::kBerNull);
    std::string wire = m.EncodeMessage();
    benchmark::DoNotOptimize(wire.data());
  }
}
BENCHMARK(BM_Vd_EncodeGetRequest);

#ifdef VD_HAVE_NETSNMP
// snmp_parse() of a whole datagram into a freshly allocated PDU, freed
// again: what net-snmp's own receive path does per packet.
void InitNetSnmp() {
  static bool initialised = [] {
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    ::setenv("MIBS", "", 1);
    ::setenv("SNMPCONFPATH", "/nonexistent", 1);
    init_snmp("vd_bench");
    return true;
  }();
  (void)initialised;
}

void NetSnmpParse(benchmark::State& state, const std::string& datagram) {
  InitNetSnmp();
  netsnmp_session session;
  snmp_sess_init(&session);
  std::string buffer;
  for (auto _ : state) {
    // The datagram as received: SNMPv3 parsing works on the buffer in place
    // (it zeroes the digest), so each pass gets a fresh copy.
    buffer = datagram;
    netsnmp_pdu* pdu = static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu)));
    int rc = snmp_parse(nullptr, &session, pdu, reinterpret_cast<u_char*>(buffer.data()),
                        buffer.size());
    if (rc != 0) {
      state.SkipWithError("net-snmp could not parse the datagram");
      snmp_free_pdu(pdu);
      break;
    }
    benchmark::DoNotOptimize(pdu->variables);
    snmp_free_pdu(pdu);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
}

void BM_NetSnmp_DecodeV2cTrap(benchmark::State& state) { NetSnmpParse(state, kV2cTrap); }
void BM_NetSnmp_DecodeV1Trap(benchmark::State& state) { NetSnmpParse(state, kV1Trap); }
BENCHMARK(BM_NetSnmp_DecodeV2cTrap);
BENCHMARK(BM_NetSnmp_DecodeV1Trap);

// net-snmp's user list holds "bench" of kBenchEngine with the same
// localised keys, as snmptrapd holds a createUser line once it has seen the
// engine: snmp_parse() then verifies, decrypts and parses.
u_char* Copy(const std::string& s) {
  auto* p = static_cast<u_char*>(malloc(s.size()));
  memcpy(p, s.data(), s.size());
  return p;
}

void AddNetSnmpUser(const V3Case& c, oid* auth, size_t auth_length, oid* priv, size_t priv_length) {
  InitNetSnmp();
  usmUser* user = usm_create_user();
  user->name = strdup(c.user.c_str());
  user->secName = strdup(c.user.c_str());
  user->engineID = Copy(kBenchEngine);
  user->engineIDLen = kBenchEngine.size();
  user->authProtocol = snmp_duplicate_objid(auth, auth_length);
  user->authProtocolLen = auth_length;
  user->authKey = Copy(c.auth_key);
  user->authKeyLen = c.auth_key.size();
  user->privProtocol = snmp_duplicate_objid(priv, priv_length);
  user->privProtocolLen = priv_length;
  user->privKey = Copy(c.priv_key);
  user->privKeyLen = c.priv_key.size();
  usm_add_user(user);
}

void BM_NetSnmp_V3AuthPrivShaAes(benchmark::State& state) {
  static const bool added =
      (AddNetSnmpUser(kV3ShaAes, usmHMACSHA1AuthProtocol, 10, usmAESPrivProtocol, 10), true);
  (void)added;
  NetSnmpParse(state, kV3ShaAes.datagram);
}
void BM_NetSnmp_V3AuthPrivSha256Aes256(benchmark::State& state) {
  static const bool added = (AddNetSnmpUser(kV3Sha256Aes256, usmHMAC192SHA256AuthProtocol, 10,
                                            usmAES256PrivProtocol, 9),
                             true);
  (void)added;
  NetSnmpParse(state, kV3Sha256Aes256.datagram);
}
BENCHMARK(BM_NetSnmp_V3AuthPrivShaAes);
BENCHMARK(BM_NetSnmp_V3AuthPrivSha256Aes256);
#endif

}  // namespace

BENCHMARK_MAIN();
