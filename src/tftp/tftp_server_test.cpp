#include "tftp/tftp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "../../tests/support/child_process.h"
#include "../../tests/support/test_env.h"
#include "../../tests/support/udp_peer.h"
#include "tftp/tftp_packet.h"

namespace vd {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::UdpPeer;

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

int OpenFdCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// True when nothing listens on the port: a connected socket sees the
// kernel's "port unreachable" for `request` as ECONNREFUSED.
bool PortRefuses(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = UdpPeer::Loopback(port);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::send(fd, request.data(), request.size(), 0);
  pollfd pfd{fd, POLLIN, 0};
  ::poll(&pfd, 1, 5000);
  char buffer[600];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  const bool refused = n < 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// True when a request to the port is answered (from any port).
bool Answers(uint16_t port, const std::string& request) {
  UdpPeer client;
  client.SendTo(port, request);
  return client.Receive().has_value();
}

class TftpServerTest : public ::testing::Test {
 protected:
  void StartServer(int timeout_ms = 5000, int max_transfers = 32, int max_retransmits = 5,
                   const std::function<void(TftpSettings&)>& more = {}) {
    TftpSettings settings;
    settings.root = root_.string();
    settings.bind_address = "127.0.0.1";
    settings.port = 0;
    settings.timeout_ms = timeout_ms;
    settings.max_transfers = max_transfers;
    settings.max_retransmits = max_retransmits;
    if (more) more(settings);
    server_.Configure(settings);
    ASSERT_TRUE(server_.Start()) << server_.last_error();
    port_ = server_.Stats().port;
    ASSERT_NE(port_, 0);
  }

  static std::string Rrq(const std::string& name, const TftpOptions& options = {},
                         const char* mode = "octet") {
    return EncodeTftpRequest(TftpOpcode::kRrq, name, mode, options);
  }
  static std::string Wrq(const std::string& name, const TftpOptions& options = {},
                         const char* mode = "octet") {
    return EncodeTftpRequest(TftpOpcode::kWrq, name, mode, options);
  }

  // Receives one packet and checks its kind and block (or error code).
  static UdpPeer::Datagram Expect(const UdpPeer& peer, TftpOpcode opcode, uint16_t number) {
    const auto got = peer.Receive();
    if (!got) {
      ADD_FAILURE() << "no packet";
      return {};
    }
    const auto packet = ParseTftpPacket(got->bytes);
    if (!packet || packet->opcode != opcode ||
        (opcode == TftpOpcode::kError ? packet->error_code : packet->block) != number) {
      ADD_FAILURE() << "unexpected packet of " << got->bytes.size() << " bytes, opcode "
                    << (packet ? static_cast<int>(packet->opcode) : -1);
    }
    return *got;
  }

  static std::string Payload(const UdpPeer::Datagram& d) {
    return d.bytes.size() >= 4 ? d.bytes.substr(4) : "";
  }

  bool WaitStats(const std::function<bool(const TftpStats&)>& done) {
    return test::WaitFor([&] { return done(server_.Stats()); }, 10s);
  }

  test::TempDir dir_{"vd_tftp"};
  std::filesystem::path root_ = dir_.path() / "tftp";
  TftpServer server_;
  uint16_t port_ = 0;
};

TEST_F(TftpServerTest, DuplicateAckGetsNoSecondData) {
  StartServer();
  const std::string content = Pattern(1200);  // 512 + 512 + 176
  WriteFile(root_ / "c.bin", content);
  UdpPeer client;
  client.SendTo(port_, Rrq("a/b/c.bin"));
  const auto d1 = Expect(client, TftpOpcode::kData, 1);
  EXPECT_NE(d1.from_port, port_);  // the transfer speaks from a port of its own
  client.SendTo(d1.from_port, EncodeTftpAck(1));
  client.SendTo(d1.from_port, EncodeTftpAck(1));  // a duplicate (delayed) ACK
  const auto d2 = Expect(client, TftpOpcode::kData, 2);
  client.SendTo(d1.from_port, EncodeTftpAck(2));
  // Were the duplicate answered, a second DATA 2 would come before DATA 3.
  const auto d3 = Expect(client, TftpOpcode::kData, 3);
  client.SendTo(d1.from_port, EncodeTftpAck(3));
  EXPECT_EQ(Payload(d1) + Payload(d2) + Payload(d3), content);
  EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.sent == 1 && s.transfers == 0; }));
}

TEST_F(TftpServerTest, RepeatedRequestStartsNoSecondTransfer) {
  StartServer();
  WriteFile(root_ / "r.bin", "payload");
  UdpPeer client;
  client.SendTo(port_, Rrq("r.bin"));
  client.SendTo(port_, Rrq("r.bin"));  // repeated before the first DATA came
  const auto d1 = Expect(client, TftpOpcode::kData, 1);
  // The repeat is seen while the first transfer still waits for its ACK
  // (once that transfer has ended, the same request is a new one).
  EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.duplicates == 1; }));
  client.SendTo(d1.from_port, EncodeTftpAck(1));
  // A second transfer would wait for its ACK (5 s, then retransmit).
  EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.sent == 1 && s.transfers == 0; }));
  EXPECT_EQ(server_.Stats().duplicates, 1u);
  // Once the transfer has ended, the same client port may ask again.
  client.SendTo(port_, Rrq("r.bin"));
  Expect(client, TftpOpcode::kData, 1);
}

TEST_F(TftpServerTest, ForeignPortGetsError5AndTheTransferGoesOn) {
  StartServer();
  WriteFile(root_ / "f.bin", Pattern(600));
  UdpPeer client, intruder;
  client.SendTo(port_, Rrq("f.bin"));
  const auto d1 = Expect(client, TftpOpcode::kData, 1);
  intruder.SendTo(d1.from_port, EncodeTftpAck(1));
  const auto refusal = Expect(intruder, TftpOpcode::kError, 5);
  EXPECT_EQ(refusal.from_port, d1.from_port);
  client.SendTo(d1.from_port, EncodeTftpAck(1));
  const auto d2 = Expect(client, TftpOpcode::kData, 2);
  client.SendTo(d1.from_port, EncodeTftpAck(2));
  EXPECT_EQ(Payload(d1) + Payload(d2), Pattern(600));
  EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.sent == 1; }));
}

TEST_F(TftpServerTest, MalformedRequestsGetError4) {
  StartServer();
  WriteFile(root_ / "x", "x");
  const std::string requests[] = {
      "\0\1x"s,                                        // name without its zero byte
      "\0\1x\0octet"s,                                 // mode without its zero byte
      "\0\1"s + std::string(600, 'n') + "\0octet\0"s,  // absurdly long name
      "\0\2x\0mail\0"s,                                // no mail mode
      "\0\4\0\1"s,                                     // an ACK to the request port
  };
  UdpPeer client;
  for (const auto& request : requests) {
    client.SendTo(port_, request);
    const auto answer = Expect(client, TftpOpcode::kError, 4);
    EXPECT_EQ(answer.from_port, port_);
  }
  EXPECT_EQ(server_.Stats().refused, std::size(requests));
}

// The whole cap, and the share of one client address (any port): a request
// beyond either is refused from the service port, and taken again once one
// of the transfers that filled it has ended.
TEST_F(TftpServerTest, RequestsBeyondACapAreRefused) {
  const struct {
    const char* what;
    int max_transfers, max_per_client;
    const char* holders[2];  // the addresses that fill the cap
    const char* refused;     // the address refused
    const char* message;
    const char* free;  // an address still served, or nullptr
  } cases[] = {
      {"whole cap", 2, 8, {"127.0.0.1", "127.0.0.2"}, "127.0.0.3",
       "Too many transfers, try again later", nullptr},
      {"share of one address", 8, 2, {"127.0.0.2", "127.0.0.2"}, "127.0.0.2",
       "Too many transfers from your address, try again later", "127.0.0.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.Stop();
    StartServer(5000, c.max_transfers, 5, [&](TftpSettings& s) {
      s.max_per_client = c.max_per_client;
    });
    WriteFile(root_ / "big", Pattern(2000));
    const TftpStats before = server_.Stats();
    UdpPeer first(c.holders[0]), second(c.holders[1]), third(c.refused);
    first.SendTo(port_, Rrq("big"));
    const auto d1 = Expect(first, TftpOpcode::kData, 1);
    second.SendTo(port_, Rrq("big"));
    const auto d2 = Expect(second, TftpOpcode::kData, 1);
    third.SendTo(port_, Rrq("big"));
    const auto refusal = Expect(third, TftpOpcode::kError, 0);
    EXPECT_EQ(refusal.from_port, port_);
    EXPECT_EQ(ParseTftpPacket(refusal.bytes)->message, c.message);
    if (c.free) {
      UdpPeer other(c.free);
      other.SendTo(port_, Rrq("big"));
      const auto d = Expect(other, TftpOpcode::kData, 1);
      other.SendTo(d.from_port, EncodeTftpError(TftpErrorCode::kNotDefined, "cancelled"));
    }
    // The first ends (the client gives up); then the refused one is taken.
    first.SendTo(d1.from_port, EncodeTftpError(TftpErrorCode::kNotDefined, "cancelled"));
    EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.transfers == 1; }));
    third.SendTo(port_, Rrq("big"));
    const auto d3 = Expect(third, TftpOpcode::kData, 1);
    third.SendTo(d3.from_port, EncodeTftpError(TftpErrorCode::kNotDefined, "cancelled"));
    second.SendTo(d2.from_port, EncodeTftpError(TftpErrorCode::kNotDefined, "cancelled"));
    EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.transfers == 0; }));
    const TftpStats stats = server_.Stats();
    EXPECT_EQ(stats.refused - before.refused, 1u);
    EXPECT_EQ(stats.refused_per_client - before.refused_per_client, c.free ? 1u : 0u);
  }
}

// A client that asks for a long time-out and then stays silent: the
// retransmissions stop at the give-up time, not after max_retransmits
// time-outs of its choosing.
TEST_F(TftpServerTest, SilentClientIsAbandonedAtTheGiveUpTime) {
  StartServer(5000, 32, 5, [](TftpSettings& s) { s.give_up_ms = 1500; });
  WriteFile(root_ / "f", "short");
  UdpPeer client;
  client.SendTo(port_, Rrq("f", {{"timeout", "1"}}));
  const TftpOptions oack{{"timeout", "1"}};
  for (int copy = 0; copy < 2; ++copy) {  // at 0 s and 1 s; at 1.5 s it gives up
    SCOPED_TRACE(copy);
    const auto got = client.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, EncodeTftpOack(oack));
  }
  const auto end = Expect(client, TftpOpcode::kError, 0);
  EXPECT_EQ(ParseTftpPacket(end.bytes)->message, "Transfer timed out");
  EXPECT_TRUE(WaitStats([](const TftpStats& s) {
    return s.abandoned == 1 && s.failed == 1 && s.transfers == 0;
  }));

  // Packets that move nothing on buy no time: ACKs of a block never sent.
  client.SendTo(port_, Rrq("f", {{"timeout", "1"}}));
  const auto first = client.Receive();
  ASSERT_TRUE(first);
  for (int i = 0; i < 8; ++i) {
    client.SendTo(first->from_port, EncodeTftpAck(7));
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.abandoned == 2; }));
  EXPECT_EQ(server_.Stats().sent, 0u);
}

TEST_F(TftpServerTest, RetransmitsABoundedNumberOfTimesThenEndsWithAnError) {
  StartServer(/*timeout_ms=*/50, 32, /*max_retransmits=*/3);
  WriteFile(root_ / "f", "short");
  UdpPeer client;
  client.SendTo(port_, Rrq("f"));
  for (int copy = 0; copy < 4; ++copy) {
    SCOPED_TRACE(copy);
    EXPECT_EQ(Payload(Expect(client, TftpOpcode::kData, 1)), "short");
  }
  Expect(client, TftpOpcode::kError, 0);
  EXPECT_TRUE(WaitStats([](const TftpStats& s) {
    return s.failed == 1 && s.abandoned == 1 && s.transfers == 0;
  }));
}

TEST_F(TftpServerTest, NegotiatesOnlyTheOptionsAskedFor) {
  StartServer();
  const std::string content = Pattern(1500);
  WriteFile(root_ / "o.bin", content);
  UdpPeer client;
  client.SendTo(
      port_,
      Rrq("o.bin", {{"blksize", "1000"}, {"tsize", "0"}, {"Timeout", "2"}, {"windowsize", "8"}}));
  const auto oack = client.Receive();
  ASSERT_TRUE(oack);
  EXPECT_EQ(oack->bytes,
            EncodeTftpOack({{"blksize", "1000"}, {"tsize", "1500"}, {"timeout", "2"}}));
  client.SendTo(oack->from_port, EncodeTftpAck(0));
  const auto d1 = Expect(client, TftpOpcode::kData, 1);
  EXPECT_EQ(Payload(d1).size(), 1000u);
  client.SendTo(oack->from_port, EncodeTftpAck(1));
  const auto d2 = Expect(client, TftpOpcode::kData, 2);
  client.SendTo(oack->from_port, EncodeTftpAck(2));
  EXPECT_EQ(Payload(d1) + Payload(d2), content);

  // A write with tsize: the size is echoed, blocks keep the default size.
  client.SendTo(port_, Wrq("up.bin", {{"tsize", "3"}}));
  const auto wack = client.Receive();
  ASSERT_TRUE(wack);
  EXPECT_EQ(wack->bytes, EncodeTftpOack({{"tsize", "3"}}));
  client.SendTo(wack->from_port, EncodeTftpData(1, "abc"));
  Expect(client, TftpOpcode::kAck, 1);
  EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.received == 1; }));
  EXPECT_EQ(test::ReadWholeFile(root_ / "up.bin"), "abc");
}

// A DATA block longer than the block size agreed on ends a write with
// ERROR 4, however much longer; one of exactly the block size is taken.
TEST_F(TftpServerTest, WriteRefusesABlockLongerThanAgreed) {
  StartServer();
  const struct {
    TftpOptions options;
    size_t block;
    size_t too_long;
  } cases[] = {
      {{}, 512, 513},
      {{}, 512, 9000},
      {{{"blksize", "1000"}}, 1000, 1001},
      {{{"blksize", "1000"}}, 1000, kMaxBlockSize},
  };
  uint64_t failed = 0;
  for (const auto& c : cases) {
    const std::string name = "up-" + std::to_string(c.too_long) + "-" + std::to_string(c.block);
    SCOPED_TRACE(name);
    UdpPeer client;
    client.SendTo(port_, Wrq(name, c.options));
    const auto first = client.Receive();  // ACK 0 or the OACK
    ASSERT_TRUE(first);
    client.SendTo(first->from_port, EncodeTftpData(1, Pattern(c.block)));
    Expect(client, TftpOpcode::kAck, 1);
    client.SendTo(first->from_port, EncodeTftpData(2, Pattern(c.too_long)));
    Expect(client, TftpOpcode::kError, 4);
    ++failed;
    EXPECT_TRUE(WaitStats([&](const TftpStats& s) { return s.failed == failed; }));
    EXPECT_EQ(test::ReadWholeFile(root_ / name), Pattern(c.block));
  }
  EXPECT_EQ(server_.Stats().received, 0u);
}

TEST_F(TftpServerTest, WriteHoldsTheFileAlone) {
  StartServer();
  WriteFile(root_ / "shared.cfg", "old contents");
  UdpPeer writer, second_writer, reader;
  writer.SendTo(port_, Wrq("cfg/shared.cfg"));
  const auto ack0 = Expect(writer, TftpOpcode::kAck, 0);
  // The first writer holds it: a second writer and a reader are refused.
  second_writer.SendTo(port_, Wrq("shared.cfg"));
  Expect(second_writer, TftpOpcode::kError, 2);
  reader.SendTo(port_, Rrq("shared.cfg"));
  Expect(reader, TftpOpcode::kError, 2);
  writer.SendTo(ack0.from_port, EncodeTftpData(1, "new"));
  Expect(writer, TftpOpcode::kAck, 1);
  EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.received == 1; }));
  EXPECT_EQ(test::ReadWholeFile(root_ / "shared.cfg"), "new");

  // A reader shares it with readers, but a writer is refused and the
  // contents stay whole.
  UdpPeer other_reader;
  reader.SendTo(port_, Rrq("shared.cfg"));
  other_reader.SendTo(port_, Rrq("shared.cfg"));
  const auto r1 = Expect(reader, TftpOpcode::kData, 1);
  Expect(other_reader, TftpOpcode::kData, 1);
  writer.SendTo(port_, Wrq("shared.cfg"));
  Expect(writer, TftpOpcode::kError, 2);
  EXPECT_EQ(test::ReadWholeFile(root_ / "shared.cfg"), "new");
  EXPECT_EQ(Payload(r1), "new");
  EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.refused == 3; }));
}

TEST_F(TftpServerTest, OnlyRegularFilesOfTheRootAreServed) {
  StartServer();
  const auto outside = dir_.path() / "secret";
  WriteFile(outside, "secret");
  std::filesystem::create_symlink(outside, root_ / "link");
  std::filesystem::create_directory(root_ / "sub");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  const struct {
    std::string request;
    uint16_t error;
  } cases[] = {
      {Rrq("link"), 2},      {Wrq("link"), 2}, {Rrq("sub"), 2},     {Wrq("sub"), 2},
      {Rrq("fifo"), 2},      {Wrq("fifo"), 2}, {Rrq("missing"), 1}, {Wrq("dir/"), 2},
      {Rrq("../secret"), 1}, {Wrq("."), 2},    {Rrq("C:\\.."), 2},  {Rrq(""), 2},
  };
  UdpPeer client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(2, c.request.find('\0', 2) - 2));
    client.SendTo(port_, c.request);
    Expect(client, TftpOpcode::kError, c.error);
  }
  EXPECT_EQ(test::ReadWholeFile(outside), "secret");
  EXPECT_TRUE(std::filesystem::is_symlink(root_ / "link"));

  // A write of a path lands in the root, nowhere else.
  client.SendTo(port_, Wrq("..\\..\\boot.ini"));
  const auto ack0 = Expect(client, TftpOpcode::kAck, 0);
  client.SendTo(ack0.from_port, EncodeTftpData(1, "[boot]"));
  Expect(client, TftpOpcode::kAck, 1);
  EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.received == 1; }));
  EXPECT_EQ(test::ReadWholeFile(root_ / "boot.ini"), "[boot]");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "boot.ini"));
}

TEST_F(TftpServerTest, NetasciiConvertsLineEndsOnTheWire) {
  StartServer();
  WriteFile(root_ / "text.cfg", "a\nb\rc\n");
  UdpPeer client;
  client.SendTo(port_, Rrq("text.cfg", {{"tsize", "0"}}, "netascii"));
  const auto oack = client.Receive();
  ASSERT_TRUE(oack);
  EXPECT_EQ(oack->bytes, EncodeTftpOack({{"tsize", "9"}}));  // the size on the wire
  client.SendTo(oack->from_port, EncodeTftpAck(0));
  const auto d1 = Expect(client, TftpOpcode::kData, 1);
  client.SendTo(d1.from_port, EncodeTftpAck(1));
  EXPECT_EQ(Payload(d1), "a\r\nb\r\0c\r\n"s);

  // A write with a CR LF cut between two blocks of 8 bytes.
  client.SendTo(port_, Wrq("in.cfg", {{"blksize", "8"}}, "NetAscii"));
  const auto wack = client.Receive();
  ASSERT_TRUE(wack);
  client.SendTo(wack->from_port, EncodeTftpData(1, "1234567\r"));
  Expect(client, TftpOpcode::kAck, 1);
  client.SendTo(wack->from_port, EncodeTftpData(2, "\nx\r\0y"s));
  Expect(client, TftpOpcode::kAck, 2);
  EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.received == 1; }));
  EXPECT_EQ(test::ReadWholeFile(root_ / "in.cfg"), "1234567\nx\ry");
}

TEST_F(TftpServerTest, LostLastAckIsSentAgain) {
  StartServer();
  UdpPeer client;
  client.SendTo(port_, Wrq("w.bin"));
  const auto ack0 = Expect(client, TftpOpcode::kAck, 0);
  client.SendTo(ack0.from_port, EncodeTftpData(1, "end"));
  Expect(client, TftpOpcode::kAck, 1);
  client.SendTo(ack0.from_port, EncodeTftpData(1, "end"));  // as if ACK 1 were lost
  Expect(client, TftpOpcode::kAck, 1);
  EXPECT_EQ(server_.Stats().received, 1u);
}

TEST_F(TftpServerTest, AnswersOnlyBetweenStartAndStop) {
  const uint16_t port = test::FreePort(SOCK_DGRAM);
  TftpSettings settings;
  settings.root = root_.string();
  settings.bind_address = "127.0.0.1";
  settings.port = port;
  server_.Configure(settings);
  std::filesystem::create_directories(root_);
  WriteFile(root_ / "f", "f");

  EXPECT_TRUE(PortRefuses(port, Rrq("f")));
  ASSERT_TRUE(server_.Start()) << server_.last_error();
  ASSERT_TRUE(server_.Start());  // a second start changes nothing
  EXPECT_EQ(server_.Stats().port, port);
  EXPECT_TRUE(Answers(port, Rrq("missing")));
  server_.Stop();
  server_.Stop();
  EXPECT_FALSE(server_.Stats().running);
  EXPECT_TRUE(PortRefuses(port, Rrq("f")));

  // A port another program holds: the start fails and says why.
  const int busy = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = UdpPeer::Loopback(port);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  EXPECT_FALSE(server_.Start());
  EXPECT_NE(server_.last_error().find(std::to_string(port)), std::string::npos);
  EXPECT_FALSE(server_.Stats().running);
  ::close(busy);
  EXPECT_TRUE(server_.Start()) << server_.last_error();
}

TEST_F(TftpServerTest, StartAndStopFromSeveralThreads) {
  TftpSettings settings;
  settings.root = root_.string();
  settings.bind_address = "127.0.0.1";
  settings.port = test::FreePort(SOCK_DGRAM);
  server_.Configure(settings);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        if ((i + t) % 2 == 0) {
          if (!server_.Start()) ++failures;
        } else {
          server_.Stop();
        }
        (void)server_.Stats();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(server_.Start());
  EXPECT_TRUE(Answers(settings.port, Rrq("missing")));
}

TEST(TftpServerFiles, EveryFileAndSocketIsClosed) {
  test::TempDir dir("vd_tftp_fd");
  WriteFile(dir.path() / "f", Pattern(700));
  UdpPeer client;
  const int before = OpenFdCount();
  {
    TftpServer server;
    TftpSettings settings;
    settings.root = dir.str();
    settings.bind_address = "127.0.0.1";
    settings.port = 0;
    settings.timeout_ms = 5000;
    server.Configure(settings);
    ASSERT_TRUE(server.Start());
    const uint16_t port = server.Stats().port;
    client.SendTo(port, EncodeTftpRequest(TftpOpcode::kRrq, "f", "octet"));  // completed
    auto d = client.Receive();
    ASSERT_TRUE(d);
    client.SendTo(d->from_port, EncodeTftpAck(1));
    ASSERT_TRUE(client.Receive());
    client.SendTo(d->from_port, EncodeTftpAck(2));
    client.SendTo(port, EncodeTftpRequest(TftpOpcode::kRrq, "none", "octet"));  // refused
    ASSERT_TRUE(client.Receive());
    client.SendTo(port, EncodeTftpRequest(TftpOpcode::kWrq, "g", "octet"));  // left hanging
    ASSERT_TRUE(client.Receive());
    EXPECT_TRUE(test::WaitFor([&] { return server.Stats().sent == 1; }, 10s));
    // The close ends the hanging write: its client is told, its file released.
  }
  EXPECT_EQ(OpenFdCount(), before);
  const auto told = client.Receive();
  ASSERT_TRUE(told);
  const auto error = ParseTftpPacket(told->bytes);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->opcode, TftpOpcode::kError);
  EXPECT_EQ(error->message, "Server shutting down");
}

}  // namespace
}  // namespace vd
