#pragma once

// A blocking SNMP manager over UDP: one query record, one reply record and
// one socket. Every exchange binds a fresh socket to an ephemeral local port
// and connects it to the target, so only the target's datagrams are taken;
// one datagram goes out and at most one comes back within the time-out.
// SNMPv3 engine discovery and time synchronisation (RFC 3414) run
// automatically when the query's version is 3.
//
// Nothing is logged; the result says whether an answer came and decoded.

#include <cstdint>
#include <string>

#include "snmp/snmp_message.h"
#include "snmp/snmp_request.h"

namespace vd {

class SnmpClient {
 public:
  SnmpClient();
  ~SnmpClient();
  SnmpClient(const SnmpClient&) = delete;
  SnmpClient& operator=(const SnmpClient&) = delete;

  // Sends `query()` and waits for the answer in `reply()`.
  bool SendRequest();
  bool Run() { return SendRequest(); }

  SnmpMessage& query() { return query_; }
  SnmpMessage& reply() { return reply_; }
  const std::string& buffer() const { return buffer_; }  // last datagram sent or received
  // Sender of the last datagram received; "0.0.0.0" while waiting or after a
  // failed receive, empty before the first.
  const std::string& host_ip() const { return host_ip_; }

  // Target host: a dotted IPv4 address or a host name ("127.0.0.1" at first).
  void SetTargetHost(std::string host) { target_host_ = std::move(host); }
  const std::string& target_host() const { return target_host_; }
  void SetTargetPort(uint16_t port) { target_port_ = port; }  // 161 at first
  uint16_t target_port() const { return target_port_; }
  void SetLocalInterface(std::string address) { local_interface_ = std::move(address); }
  void SetTimeoutMs(int32_t ms) { timeout_ms_ = ms; }  // 5000 at first
  int32_t timeout_ms() const { return timeout_ms_; }

 private:
  bool TransmitRecord(SnmpMessage* record);
  bool ReceiveRecord(SnmpMessage* record);
  bool Exchange(SnmpMessage* query, SnmpMessage* reply);
  std::string DiscoverEngineId();
  V3EngineState SyncEngine();
  void CloseSocket();

  int sock_ = -1;
  std::string buffer_;
  std::string host_ip_;
  SnmpMessage query_;
  SnmpMessage reply_;
  std::string target_host_ = "127.0.0.1";
  uint16_t target_port_ = kSnmpPort;
  std::string local_interface_ = "0.0.0.0";
  int32_t timeout_ms_ = 5000;
};

// SNMPv1 GetRequest of `oid` with request-id 1. True when an answer came from
// the target and decoded; *value is the answer's binding of exactly `oid`, or
// empty (also on failure).
bool SnmpGetValue(const std::string& oid, const std::string& community, const std::string& host,
                  std::string* value, uint16_t port = kSnmpPort);

// SNMPv1 GetNextRequest of *oid with request-id 2. On success with at least
// one binding, *oid becomes the first binding's OID and *value its value.
bool SnmpGetNextValue(std::string* oid, const std::string& community, const std::string& host,
                      std::string* value, uint16_t port = kSnmpPort);

// As SnmpGetNextValue, on an existing client (its target and settings).
bool SnmpGetNextOn(SnmpClient* client, std::string* oid, const std::string& community,
                   std::string* value);

}  // namespace vd
