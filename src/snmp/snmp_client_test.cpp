#include "snmp/snmp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "snmp/ber.h"

namespace vd {
namespace {

// A UDP socket bound to `address` on an ephemeral port.
class UdpSocket {
 public:
  explicit UdpSocket(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 in the address lets the kernel pick an ephemeral port, read back with getsockname.
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot bind " << address;
    }
    port_ = ntohs(a.sin_port);
  }
  ~UdpSocket() { ::close(fd_); }
  uint16_t port() const { return port_; }

  // Waits up to 3 s for one datagram; *from receives the sender.
  std::string Receive(sockaddr_in* from) {
    pollfd p{fd_, POLLIN, 0};
    // Returns empty when no datagram is ready within 3 s, so a missing query cannot hang the test.
    if (::poll(&p, 1, 3000) != 1) return {};
    std::string buf(65536, '\0');
    socklen_t len = sizeof *from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(from), &len);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
  }
  void SendTo(const std::string& data, const sockaddr_in& to) {
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Builds the encoded answer an agent would send: a Response with the given request id and one
// OCTET STRING binding.
std::string Response(int32_t id, const std::string& oid, const std::string& value) {
  SnmpMessage m;
  m.id = id;
  m.pdu_type = kPduResponse;
  m.AddBinding(oid, value, kBerOctetString);
  return m.EncodeMessage();
}

// An agent that answers one query: first a forged answer from a socket on
// another loopback address, then the real one from its own socket.
struct FakeAgent {
  UdpSocket agent{"127.0.0.1"};
  UdpSocket intruder{"127.0.0.3"};
  SnmpMessage query;
  bool got_query = false;

  void AnswerOnce(const std::string& answer_oid) {
    sockaddr_in client{};
    const std::string q = agent.Receive(&client);
    got_query = query.DecodeMessage(q);
    // The forged answer carries the query's own id and OID, so only the sender's address tells it
    // apart.
    intruder.SendTo(Response(query.id, answer_oid, "forged"), client);
    ::usleep(50 * 1000);
    agent.SendTo(Response(query.id, answer_oid, "real"), client);
  }
};

TEST(SnmpClient, GetTakesOnlyTheTargetsAnswerAndSendsRequestIdOne) {
  // Two rounds, each with a fresh client, check that every one sends request id 1.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    FakeAgent fake;
    std::thread agent([&] { fake.AnswerOnce("1.3.6.1.2.1.1.5.0"); });
    std::string value = "stale";
    EXPECT_TRUE(SnmpGetValue("1.3.6.1.2.1.1.5.0", "secret", "127.0.0.1", &value, fake.agent.port()));
    agent.join();
    EXPECT_EQ(value, "real");
    ASSERT_TRUE(fake.got_query);
    EXPECT_EQ(fake.query.id, 1);
    // Version 0 is SNMPv1 on the wire.
    EXPECT_EQ(fake.query.version, 0);
    EXPECT_EQ(fake.query.pdu_type, kPduGetRequest);
    EXPECT_EQ(fake.query.community, "secret");
  }
}

TEST(SnmpClient, GetNextReturnsFirstBindingAndSendsRequestIdTwo) {
  FakeAgent fake;
  std::thread agent([&] { fake.AnswerOnce("1.3.6.1.2.1.1.1.0"); });
  std::string oid = "1.3.6.1.2.1.1.1";
  std::string value;
  EXPECT_TRUE(SnmpGetNextValue(&oid, "public", "127.0.0.1", &value, fake.agent.port()));
  agent.join();
  EXPECT_EQ(oid, "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(value, "real");
  EXPECT_EQ(fake.query.id, 2);
  EXPECT_EQ(fake.query.pdu_type, kPduGetNextRequest);
}

TEST(SnmpClient, GetWithLeadingDotSucceedsWithEmptyValue) {
  FakeAgent fake;
  std::thread agent([&] { fake.AnswerOnce("1.3.6.1.2.1.1.5.0"); });
  std::string value = "stale";
  // The leading dot changes the encoded OID, so the query text no longer equals the answer's OID
  // text. The lookup of exactly that OID finds nothing, yet the call succeeds.
  EXPECT_TRUE(SnmpGetValue(".1.3.6.1.2.1.1.5.0", "public", "127.0.0.1", &value, fake.agent.port()));
  agent.join();
  EXPECT_EQ(value, "");
}

TEST(SnmpClient, SilentPeerTimesOut) {
  UdpSocket silent("127.0.0.1");
  SnmpClient client;
  client.SetTargetPort(silent.port());
  // Nothing answers, so the receive ends after 300 ms.
  client.SetTimeoutMs(300);
  PrepareGetRequest(&client.query(), "1.3.6.1.2.1.1.1.0", "public");
  EXPECT_FALSE(client.SendRequest());
  EXPECT_EQ(client.host_ip(), "0.0.0.0");
}

TEST(SnmpClient, TargetWhereNothingListensFails) {
  uint16_t port = 0;
  {
    UdpSocket closed("127.0.0.1");
    port = closed.port();
  }
  // The socket is closed by now, so the port has no listener and the datagram is refused.
  std::string value = "stale";
  EXPECT_FALSE(SnmpGetValue("1.3.6.1.2.1.1.1.0", "public", "127.0.0.1", &value, port));
  EXPECT_EQ(value, "");
}

TEST(SnmpRequest, AnswerHelpersWorkWithoutSockets) {
  SnmpMessage query;
  PrepareGetRequest(&query, "1.3.6.1.2.1.1.5.0", "c");
  SnmpMessage reply;
  std::string value;
  EXPECT_TRUE(TakeGetAnswer(Response(1, "1.3.6.1.2.1.1.5.0", "name"), "1.3.6.1.2.1.1.5.0", &reply,
                            &value));
  EXPECT_EQ(value, "name");
  // Input that does not decode gives false and leaves the value empty.
  EXPECT_FALSE(TakeGetAnswer("\x04\x00", "1.3.6.1.2.1.1.5.0", &reply, &value));
  EXPECT_EQ(value, "");

  std::string oid = "1.3.6.1.2.1.1";
  EXPECT_TRUE(TakeGetNextAnswer(Response(2, "1.3.6.1.2.1.1.1.0", "descr"), &reply, &oid, &value));
  EXPECT_EQ(oid, "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(value, "descr");
}

}  // namespace
}  // namespace vd
