// The command port of the service binary driving other subsystems: "TFT"
// and "TFC" start and stop the TFTP service (tftp-hpa's tftp as the
// device), "DBC" changes the trap job's period (a recording HTTP server as
// the web application).
#include <filesystem>
#include <fstream>

#include "../support/http_recorder.h"
#include "../support/udp_peer.h"
#include "trap_service_fixture.h"

namespace vd {
namespace {

const std::string kOk = "ANS0000\n0\n\n";

// A read request for `name` in octet mode, as a device sends it.
std::string ReadRequest(const std::string& name) {
  return std::string("\0\1", 2) + name + '\0' + "octet" + '\0';
}

class TftpCommandTest : public CommandServiceTest {
 protected:
  void SetUp() override {
    CommandServiceTest::SetUp();
    tftp_port_ = test::FreePort(SOCK_DGRAM);
    StartService("TFTP_port = " + std::to_string(tftp_port_) + "\r\n");
    root_ = home_dir_ / "tftp";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(local_);
  }

  // Whether a read request to the TFTP port gets any answer (a running
  // service refuses the missing file at once).
  bool Answered() {
    test::UdpPeer device;
    device.SendTo(tftp_port_, ReadRequest("missing.bin"));
    return device.Receive(1500ms).has_value();
  }

  // tftp-hpa, literal names (no host:file parsing), one command.
  int Tftp(const std::string& command, const std::string& first, const std::string& second) {
    ChildProcess tftp({"/usr/bin/tftp", "-4", "-l", "-m", "binary", "127.0.0.1",
                       std::to_string(tftp_port_), "-c", command, first, second},
                      out_.path(), "tftp");
    const int status = tftp.WaitExit(30s).value_or(-1);
    EXPECT_EQ(status, 0) << tftp.Stdout() << tftp.Stderr();
    return status;
  }

  uint16_t tftp_port_ = 0;
  std::filesystem::path root_;
  std::filesystem::path local_ = out_.path() / "device";
};

TEST_F(TftpCommandTest, TftAndTfcStartAndStopTheServiceForRealClients) {
  const std::string image(3000, '\x5a');  // six blocks, the last one short
  std::ofstream(root_ / "c.bin", std::ios::binary) << image;
  std::ofstream(local_ / "boot.ini", std::ios::binary) << "[boot loader]\r\n";

  EXPECT_FALSE(Answered());
  EXPECT_EQ(Stats("tftp")["running"], 0u);

  ASSERT_EQ(Cmd({"TFT"}), std::make_pair(0, kOk));
  EXPECT_EQ(Cmd({"TFT"}), std::make_pair(0, kOk));  // already running: nothing changes
  EXPECT_EQ(Stats("tftp")["running"], 1u);
  EXPECT_TRUE(Answered());
  Tftp("get", "a/b/c.bin", (local_ / "c.bin").string());
  EXPECT_EQ(test::ReadWholeFile(local_ / "c.bin"), image);
  Tftp("put", (local_ / "boot.ini").string(), "..\\..\\boot.ini");
  EXPECT_EQ(test::ReadWholeFile(root_ / "boot.ini"), "[boot loader]\r\n");
  for (const auto& outside : {home_dir_, home_.path(), out_.path()}) {
    EXPECT_FALSE(std::filesystem::exists(outside / "boot.ini")) << outside;
  }
  std::map<std::string, uint64_t> tftp;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        tftp = Stats("tftp");
        return tftp["sent"] == 1 && tftp["received"] == 1;
      },
      10s))
      << tftp["sent"] << " sent, " << tftp["received"] << " received";

  ASSERT_EQ(Cmd({"TFC"}), std::make_pair(0, kOk));
  EXPECT_EQ(Cmd({"TFC"}), std::make_pair(0, kOk));  // already stopped: nothing changes
  EXPECT_FALSE(Answered());
  tftp = Stats("tftp");
  EXPECT_EQ(tftp["running"], 0u);
  EXPECT_EQ(tftp["sent"], 1u);
  EXPECT_EQ(tftp["refused"], 1u);
}

TEST_F(CommandServiceTest, DbcChangesThePeriodOfTheTrapJob) {
  const std::string kUdpTrap = "/utilsrv.php?srv=udp_trap";
  test::HttpRecorder web;
  // A trap job every ten minutes at start: no request during the test
  // unless the period changes.
  db_.Execute("DELETE FROM settings");
  db_.Execute(
      "INSERT INTO settings (dev_level, trap_req, sound_on, sound_ext, topo_map, topo_w, "
      "topo_h, refresh_time) VALUES (1, 600, 0, '', '', 0, 0, 0)");
  ini_tail_ = "[Web]\r\nURL = " + web.url() + "\r\n";
  StartService();

  ASSERT_EQ(Cmd({"DBC", "0;4000;1;0"}), std::make_pair(0, kOk));
  EXPECT_TRUE(test::WaitFor([&] { return web.Paths().size() >= 3; }, 10s));

  // Back to ten minutes: at most a request already on its way follows.
  ASSERT_EQ(Cmd({"DBC", "0;4000;600;0"}), std::make_pair(0, kOk));
  const size_t after_change = web.Paths().size();
  EXPECT_FALSE(test::WaitFor([&] { return web.Paths().size() > after_change + 1; }, 3s));

  const std::vector<std::string> paths = web.Paths();
  EXPECT_GE(paths.size(), 3u);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), kUdpTrap), std::ssize(paths));
  std::map<std::string, uint64_t> jobs;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        jobs = Stats("jobs");
        return jobs["trap_requests_sent"] == paths.size();
      },
      10s))
      << jobs["trap_requests_sent"] << " sent, " << paths.size() << " received";
  EXPECT_EQ(jobs["trap_requests_failed"], 0u);
  EXPECT_EQ(jobs["trap_last_status"], 200u);
  EXPECT_EQ(jobs["shed_requests_sent"], 0u);
}

}  // namespace
}  // namespace vd
