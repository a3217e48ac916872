// Decoding a typical SNMPv2c trap and an SNMPv1 trap, and encoding a
// GetRequest. With net-snmp's library present, the same datagrams are parsed
// by snmp_parse() in the same run (BM_NetSnmp_*), for a side-by-side ratio.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "snmp/ber.h"
#include "snmp/snmp_message.h"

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
void NetSnmpParse(benchmark::State& state, const std::string& datagram) {
  static bool initialised = [] {
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    ::setenv("MIBS", "", 1);
    ::setenv("SNMPCONFPATH", "/nonexistent", 1);
    init_snmp("vd_bench");
    return true;
  }();
  (void)initialised;
  netsnmp_session session;
  snmp_sess_init(&session);
  std::string buffer = datagram;
  for (auto _ : state) {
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
#endif

}  // namespace

BENCHMARK_MAIN();
