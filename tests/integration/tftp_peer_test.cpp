// The TFTP server in process against real clients on loopback: tftp-hpa's
// tftp and curl's TFTP client.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "../support/child_process.h"
#include "../support/test_env.h"
#include "../support/udp_peer.h"
#include "tftp/tftp_packet.h"
#include "tftp/tftp_server.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

struct ClientRun {
  int status = -1;
  std::string output;  // stdout and stderr
};

class TftpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(local_);
    StartServer({});
  }

  // (Re)starts the server with the service's defaults, changed by `change`.
  void StartServer(const std::function<void(TftpSettings&)>& change) {
    server_.Stop();
    TftpSettings settings;
    settings.root = root_.string();
    settings.bind_address = "127.0.0.1";
    settings.port = 0;
    if (change) change(settings);
    server_.Configure(settings);
    ASSERT_TRUE(server_.Start()) << server_.last_error();
    port_ = server_.Stats().port;
  }

  ClientRun Run(const std::vector<std::string>& argv) {
    test::ChildProcess child(argv, dir_.path(), "client" + std::to_string(runs_++));
    const auto status = child.WaitExit(120s);
    return ClientRun{status.value_or(-1), child.Stdout() + child.Stderr()};
  }

  // tftp-hpa, literal names (no host:file parsing), one command.
  ClientRun Tftp(const std::string& mode, const std::string& command, const std::string& remote,
                 const std::string& local) {
    const bool get = command == "get";
    return Run({"/usr/bin/tftp", "-4", "-l", "-m", mode, "127.0.0.1", std::to_string(port_), "-c",
                command, get ? remote : local, get ? local : remote});
  }

  ClientRun Curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "--silent", "--show-error", "--max-time",
                                     "120"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
  }

  std::string Url(const std::string& name) {
    return "tftp://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

  static void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  bool WaitStats(const std::function<bool(const TftpStats&)>& done) {
    return test::WaitFor([&] { return done(server_.Stats()); }, 10s);
  }

  test::TempDir dir_{"vd_tftp_peer"};
  std::filesystem::path root_ = dir_.path() / "home" / "tftp";
  std::filesystem::path local_ = dir_.path() / "client";
  TftpServer server_;
  uint16_t port_ = 0;
  int runs_ = 0;
};

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

TEST_F(TftpPeerTest, TftpHpaFetchesAndStoresThroughTheFlatRoot) {
  WriteFile(root_ / "c.bin", Pattern(3000, 1));
  auto run = Tftp("binary", "get", "a/b/c.bin", (local_ / "c.bin").string());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(test::ReadWholeFile(local_ / "c.bin"), Pattern(3000, 1));

  // A write of a path lands in the root, nowhere else.
  WriteFile(local_ / "boot.ini", "[boot loader]\n");
  run = Tftp("binary", "put", "..\\..\\boot.ini", (local_ / "boot.ini").string());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(test::ReadWholeFile(root_ / "boot.ini"), "[boot loader]\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "home" / "boot.ini"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "boot.ini"));

  // A write replaces what was there, longer or not.
  WriteFile(root_ / "dev1.cfg", std::string(5000, 'o'));
  WriteFile(local_ / "dev1.cfg", "new config\n");
  run = Tftp("binary", "put", "C:\\x\\dev1.cfg", (local_ / "dev1.cfg").string());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(test::ReadWholeFile(root_ / "dev1.cfg"), "new config\n");
  EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.sent == 1 && s.received == 2; }));
}

TEST_F(TftpPeerTest, TftpHpaIsRefusedWhatTheRootDoesNotServe) {
  WriteFile(dir_.path() / "secret", "secret");
  std::filesystem::create_symlink(dir_.path() / "secret", root_ / "link");
  WriteFile(local_ / "up", "data");
  const struct {
    const char* what;
    const char* command;
    const char* remote;
    const char* error;
  } cases[] = {
      {"missing file", "get", "missing.bin", "Error code 1"},
      {"name that reduces to nothing", "put", "dir/", "Error code 2"},
      {"symbolic link read", "get", "link", "Error code 2"},
      {"symbolic link write", "put", "link", "Error code 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ClientRun run = Tftp("binary", c.command, c.remote, (local_ / "out").string());
    EXPECT_NE(run.output.find(c.error), std::string::npos) << run.output;
  }
  EXPECT_EQ(test::ReadWholeFile(dir_.path() / "secret"), "secret");
  EXPECT_FALSE(std::filesystem::exists(root_ / "dir"));
  EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.refused == 4; }));
  EXPECT_EQ(server_.Stats().sent + server_.Stats().received, 0u);
}

// 40 MiB is 81,920 blocks of 512 bytes: block numbers wrap past 65,535.
TEST_F(TftpPeerTest, FirmwareImageOf40MiBArrivesWhole) {
  const std::string image = Pattern(40u << 20, 7);
  WriteFile(root_ / "fw.img", image);
  auto run = Tftp("binary", "get", "fw.img", (local_ / "fw-hpa.img").string());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(test::ReadWholeFile(local_ / "fw-hpa.img") == image);

  run = Curl({"--tftp-blksize", "1428", "-o", (local_ / "fw-curl.img").string(), Url("fw.img")});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(test::ReadWholeFile(local_ / "fw-curl.img") == image);

  // And the other way: curl stores it at the default block size.
  run = Curl({"-T", (local_ / "fw-curl.img").string(), Url("fw-up.img")});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(test::ReadWholeFile(root_ / "fw-up.img") == image);
}

TEST_F(TftpPeerTest, NetasciiConvertsLineEnds) {
  const std::string text = "line one\nline two\r\nbare cr\rend\n";
  WriteFile(root_ / "text.cfg", text);
  // tftp-hpa converts back to local line ends: the file arrives as stored.
  auto run = Tftp("netascii", "get", "text.cfg", (local_ / "text.cfg").string());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(test::ReadWholeFile(local_ / "text.cfg"), text);
  run = Tftp("netascii", "put", "back.cfg", (local_ / "text.cfg").string());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(test::ReadWholeFile(root_ / "back.cfg"), text);

  // curl keeps the wire form: CR LF for a line end, CR NUL for a bare CR.
  run = Curl({"-o", (local_ / "wire.cfg").string(), Url("text.cfg;mode=netascii")});
  EXPECT_EQ(run.status, 0) << run.output;
  using namespace std::string_literals;
  EXPECT_EQ(test::ReadWholeFile(local_ / "wire.cfg"),
            "line one\r\nline two\r\0\r\nbare cr\r\0end\r\n"s);
}

// One host floods the service with requests that ask for the longest
// time-out and then stays silent: it gets its share of the slots, the time-out
// it asked for is declined, and a device on another address still fetches
// and stores its files; the silent transfers end within seconds.
TEST_F(TftpPeerTest, SilentFloodOfOneHostLeavesOthersTheirTransfers) {
  StartServer([](TftpSettings& s) {
    s.max_transfers = 4;
    s.max_per_client = 2;
  });
  WriteFile(root_ / "dev.cfg", Pattern(1500, 3));
  std::vector<std::unique_ptr<test::UdpPeer>> flood;
  int held = 0, refused = 0;
  for (int i = 0; i < 4; ++i) {
    flood.push_back(std::make_unique<test::UdpPeer>("127.0.0.2"));
    flood.back()->SendTo(port_, EncodeTftpRequest(TftpOpcode::kRrq, "dev.cfg", "octet",
                                                  {{"timeout", "255"}}));
    const auto answer = flood.back()->Receive();
    ASSERT_TRUE(answer);
    const auto packet = ParseTftpPacket(answer->bytes);
    ASSERT_TRUE(packet) << "an OACK: the time-out was taken";
    if (packet->opcode == TftpOpcode::kData) ++held;
    if (packet->opcode == TftpOpcode::kError) {
      ++refused;
      EXPECT_EQ(packet->message, "Too many transfers from your address, try again later");
    }
  }
  EXPECT_EQ(held, 2);
  EXPECT_EQ(refused, 2);

  auto run = Tftp("binary", "get", "dev.cfg", (local_ / "dev.cfg").string());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(test::ReadWholeFile(local_ / "dev.cfg"), Pattern(1500, 3));
  // Given 1000 s to connect, curl asks for a time-out of 20 s: declined,
  // the transfer runs at the server's own.
  run = Run({"/usr/bin/curl", "--silent", "--show-error", "--verbose", "--connect-timeout",
             "1000", "--max-time", "1000", "-T", (local_ / "dev.cfg").string(), Url("up.cfg")});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("got option=(tsize) value=(1500)"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("got option=(timeout)"), std::string::npos) << run.output;
  EXPECT_EQ(test::ReadWholeFile(root_ / "up.cfg"), Pattern(1500, 3));

  // The flood's transfers: five retransmissions at the default 1 s, then
  // abandoned.
  EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.abandoned == 2 && s.transfers == 0; }));
  const TftpStats stats = server_.Stats();
  EXPECT_EQ(stats.refused_per_client, 2u);
  EXPECT_EQ(stats.sent, 1u);
  EXPECT_EQ(stats.received, 1u);
}

TEST_F(TftpPeerTest, SecondWriterOfOneNameIsRefused) {
  test::UdpPeer first;
  first.SendTo(port_, EncodeTftpRequest(TftpOpcode::kWrq, "same.cfg", "octet"));
  const auto ack0 = first.Receive();
  ASSERT_TRUE(ack0);  // the first writer holds the file now
  WriteFile(local_ / "same.cfg", "second");
  auto run = Tftp("binary", "put", "same.cfg", (local_ / "same.cfg").string());
  EXPECT_NE(run.output.find("Error code 2"), std::string::npos) << run.output;
  run = Curl({"-T", (local_ / "same.cfg").string(), Url("same.cfg")});
  EXPECT_NE(run.status, 0) << run.output;

  first.SendTo(ack0->from_port, EncodeTftpData(1, "first"));
  ASSERT_TRUE(first.Receive());
  EXPECT_TRUE(WaitStats([](const TftpStats& s) { return s.received == 1 && s.refused == 2; }));
  EXPECT_EQ(test::ReadWholeFile(root_ / "same.cfg"), "first");
}

}  // namespace
}  // namespace vd
