/*
 * Carries SNMP messages over UDP for SnmpClient. Each Exchange opens a fresh socket, binds it to
 * the local interface on an ephemeral port and connects it to the resolved target. It then sends
 * the encoded query and waits, up to the time-out, for one datagram to decode into the reply. For
 * version 3 queries, SendRequest first runs SyncEngine, whose probe exchanges overwrite reply_ and
 * yield the engine id, boots and time copied into query_. buffer_ and host_ip_ keep the last
 * datagram and its sender between calls.
 */
#include "snmp/snmp_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vd {
namespace {

// Receive buffer size, large enough for any UDP payload, so one recvfrom takes a whole datagram.
constexpr size_t kMaxDatagram = 65536;

// An IPv4 address for `host`: dotted text is taken as it is; anything else
// goes through the resolver.
bool ResolveIpv4(const std::string& host, uint16_t port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  // inet_pton returns 1 only for valid dotted IPv4 text; host names and anything else fall through
  // to getaddrinfo.
  if (inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  // Only the first IPv4 result is used.
  out->sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

}  // namespace

SnmpClient::SnmpClient() = default;

SnmpClient::~SnmpClient() { CloseSocket(); }

void SnmpClient::CloseSocket() {
  if (sock_ >= 0) ::close(sock_);
  sock_ = -1;
}

bool SnmpClient::SendRequest() {
  if (query_.version == kSnmpV3) {
    // Discovery and synchronisation run their own exchanges into reply_, so the real answer
    // overwrites it afterwards.
    const V3EngineState engine = SyncEngine();
    query_.auth_engine_boots = engine.engine_boots;
    query_.auth_engine_time = engine.engine_time;
    query_.auth_engine_time_stamp = engine.engine_stamp;
    query_.auth_engine_id = engine.engine_id;
  }
  return Exchange(&query_, &reply_);
}

bool SnmpClient::Exchange(SnmpMessage* query, SnmpMessage* reply) {
  // Runs before the socket is set up, so it happens even when setup fails below.
  CopyV3Secrets(*query, reply);
  // A fresh socket on an ephemeral port, connected to the target: the kernel
  // then delivers only the target's datagrams to it.
  CloseSocket();
  // SOCK_CLOEXEC keeps the socket from passing into programs started with exec.
  sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) return false;
  sockaddr_in local{};
  sockaddr_in target{};
  // Any failing step closes the socket again, so sock_ is -1 after a failed setup.
  if (!ResolveIpv4(local_interface_, 0, &local) ||
      ::bind(sock_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      !ResolveIpv4(target_host_, target_port_, &target) ||
      ::connect(sock_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    CloseSocket();
    return false;
  }
  // The receive runs only when the whole datagram went out.
  return TransmitRecord(query) && ReceiveRecord(reply);
}

bool SnmpClient::TransmitRecord(SnmpMessage* record) {
  buffer_ = record->EncodeMessage();
  // MSG_NOSIGNAL suppresses SIGPIPE; a short send counts as failure.
  const ssize_t sent = ::send(sock_, buffer_.data(), buffer_.size(), MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(buffer_.size());
}

bool SnmpClient::ReceiveRecord(SnmpMessage* record) {
  // The record and host_ip_ are reset first, so a time-out or error leaves an empty reply and
  // 0.0.0.0.
  record->Clear();
  host_ip_ = "0.0.0.0";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_ < 0 ? 0 : timeout_ms_);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{sock_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    // A signal interrupting poll restarts the wait, with the time left recomputed from the
    // deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    break;
  }
  // buffer_ grows to the largest datagram for the read and is then cut back to the bytes received.
  buffer_.resize(kMaxDatagram);
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  // A refused port (ICMP port unreachable on the connected socket) is a
  // socket error and ends the wait at once.
  const ssize_t got = ::recvfrom(sock_, buffer_.data(), buffer_.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
  if (got < 0) {
    buffer_.clear();
    return false;
  }
  buffer_.resize(static_cast<size_t>(got));
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  host_ip_ = text;
  // The result is true only when the datagram decodes.
  return record->DecodeMessage(buffer_);
}

std::string SnmpClient::DiscoverEngineId() {
  SnmpMessage probe;
  // A fresh probe with no user name that asks for a report, so none of the query's engine fields
  // go with it.
  probe.version = kSnmpV3;
  probe.user_name.clear();
  probe.flag_reportable = true;
  probe.pdu_type = kPduGetRequest;
  // An empty id means the probe got no decoded answer.
  if (Exchange(&probe, &reply_)) return reply_.auth_engine_id;
  return {};
}

V3EngineState SnmpClient::SyncEngine() {
  V3EngineState engine;
  engine.engine_id = DiscoverEngineId();
  engine.engine_boots = reply_.auth_engine_boots;
  engine.engine_time = reply_.auth_engine_time;
  engine.engine_stamp = reply_.auth_engine_time_stamp;
  // An engine time of 0 after discovery triggers a second probe. It carries the query's user,
  // passwords, flags and modes plus the discovered engine id. If it succeeds, boots and time come
  // from its answer; otherwise the discovery values stay.
  if (engine.engine_time == 0) {
    SnmpMessage sync;
    sync.version = kSnmpV3;
    sync.user_name = query_.user_name;
    sync.password = query_.password;
    sync.flag_reportable = true;
    sync.flags = query_.flags;
    sync.auth_mode = query_.auth_mode;
    sync.priv_mode = query_.priv_mode;
    sync.priv_password = query_.priv_password;
    sync.pdu_type = kPduGetRequest;
    sync.auth_engine_id = reply_.auth_engine_id;
    if (Exchange(&sync, &reply_)) {
      engine.engine_boots = reply_.auth_engine_boots;
      engine.engine_time = reply_.auth_engine_time;
      engine.engine_stamp = reply_.auth_engine_time_stamp;
    }
  }
  return engine;
}

bool SnmpGetValue(const std::string& oid, const std::string& community, const std::string& host,
                  std::string* value, uint16_t port) {
  SnmpClient client;
  // A client made per call, so each Get opens and closes its own socket.
  PrepareGetRequest(&client.query(), oid, community);
  client.SetTargetHost(host);
  client.SetTargetPort(port);
  // *value is emptied before sending, so every failure returns it empty.
  value->clear();
  if (!client.SendRequest()) return false;
  *value = client.reply().BindingValue(oid);
  return true;
}

bool SnmpGetNextOn(SnmpClient* client, std::string* oid, const std::string& community,
                   std::string* value) {
  PrepareGetNextRequest(&client->query(), *oid, community);
  value->clear();
  if (!client->SendRequest()) return false;
  // With no binding in the answer, *oid keeps the requested OID and *value stays empty, yet the
  // call reports success.
  if (const SnmpBinding* first = client->reply().BindingAt(0)) {
    *oid = first->oid;
    *value = first->value;
  }
  return true;
}

bool SnmpGetNextValue(std::string* oid, const std::string& community, const std::string& host,
                      std::string* value, uint16_t port) {
  SnmpClient client;
  client.SetTargetHost(host);
  client.SetTargetPort(port);
  return SnmpGetNextOn(&client, oid, community, value);
}

}  // namespace vd
