// The command port in process: real sockets on loopback, the service's own
// host of the running settings (a main loop on a thread, its timers, the
// gate table), net-snmp's snmpd as the SNMP device and a Q3 device stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "../support/q3_device.h"
#include "../support/tcp_client.h"
#include "../support/test_env.h"
#include "app/command_host.h"
#include "command/command_server.h"
#include "snmp/snmp_client.h"
#include "snmp/snmp_request.h"
#include "snmp_peer_env.h"

namespace vd {
namespace {

using namespace std::chrono_literals;
using test::TcpClient;

constexpr char kOk[] = "ANS0000";
constexpr char kErr[] = "ERR0000";

class CommandPortTest : public testing::Test {
 protected:
  void SetUp() override {
    tables_->AddDeviceGate("10.0.0.1", 1, 0);
    tables_->AddDeviceGate("10.0.0.2", 1, 3);
    tables_->AddDeviceGate("10.0.0.1", 0, 7);  // a second entry of the same address
    Start(silent_agent_.port());
  }
  void TearDown() override {
    server_->Stop();
    loop_.Post([this] { loop_.Stop(); });
    runner_.join();
  }

  void Start(uint16_t snmp_port) {
    CommandServerSettings settings;
    settings.port = 0;
    settings.snmp_port = snmp_port;
    settings.q3 = Q3Settings{2000, 300};
    server_ = std::make_unique<CommandServer>(host_, settings);
    server_->Open();
    runner_ = std::thread([this] { loop_.Run(); });
    // Until the loop runs, the test thread still counts as its main thread.
    std::promise<void> running;
    loop_.Post([&] { running.set_value(); });
    running.get_future().wait();
    loop_.RunOnMainAndWait([this] {
      timer_monitor_.SetInterval(10000);
      timer_trap_.SetInterval(180000);
      timer_monitor_.SetEnabled(true);
      timer_trap_.SetEnabled(true);
    });
  }

  // One request on a fresh connection; the whole answer.
  std::string Ask(const std::string& request, size_t answer_size = 7) {
    TcpClient client(server_->port());
    client.Send(request);
    return client.Read(answer_size);
  }

  std::pair<int64_t, int64_t> Periods() {
    // A posted change is applied by the loop; a job posted after it sees it.
    return loop_.RunOnMainAndWait(
        [this] { return std::make_pair(timer_monitor_.interval(), timer_trap_.interval()); });
  }

  test::UdpCatcher silent_agent_;  // takes SNMP requests, never answers
  MainLoop loop_;
  PeriodicTimer timer_monitor_{loop_, [] {}};
  PeriodicTimer timer_trap_{loop_, [] {}};
  std::shared_ptr<TrapReferenceTables> tables_ = std::make_shared<TrapReferenceTables>();
  TrapTablesInUse in_use_{tables_};
  SettingChangesDuringLoad setting_changes_;
  std::atomic<int32_t> ena_{1};
  std::atomic<int32_t> max_rows_{4000};
  TftpServer tftp_;
  ServiceCommandHost host_{in_use_,        setting_changes_, ena_, max_rows_,
                           timer_monitor_, timer_trap_,      tftp_};
  std::unique_ptr<CommandServer> server_;
  std::thread runner_;
};

TEST_F(CommandPortTest, TftStartsAndTfcStopsTheTftpService) {
  test::TempDir home("vd_cmd_tftp");
  TftpSettings settings;
  settings.root = (home.path() / "tftp").string();
  settings.bind_address = "127.0.0.1";
  settings.port = 0;
  tftp_.Configure(settings);
  EXPECT_FALSE(tftp_.Stats().running);
  for (int i = 0; i < 2; ++i) {  // a second "TFT" changes nothing
    EXPECT_EQ(Ask("TFT"), kOk);
    EXPECT_TRUE(tftp_.Stats().running);
  }
  for (int i = 0; i < 2; ++i) {  // nor does a second "TFC"
    EXPECT_EQ(Ask("TFC"), kOk);
    EXPECT_FALSE(tftp_.Stats().running);
  }

  // A port another socket holds: the connection ends without an answer.
  test::UdpCatcher holder;
  settings.port = holder.port();
  tftp_.Configure(settings);
  TcpClient client(server_->port());
  client.Send("TFT");
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_FALSE(tftp_.Stats().running);
}

TEST_F(CommandPortTest, FramingOverTheWire) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;  // sent one after another
    std::string answer;
  } cases[] = {
      {"TSTTST gives two answers", {"TSTTST"}, std::string(kOk) + kOk},
      {"unknown code then TST", {"XYZTST"}, kOk},
      {"one byte at a time", {"D", "B", "R", "T", "S", "T"}, std::string(kOk) + kOk},
      {"length field two seconds after its code", {"DBC", "0000"}, kErr},
      {"00a1 counts as 0", {"DBC00a1TST"}, std::string(kErr) + kOk},
      {"-001 counts as 0", {"DBC-001TST"}, std::string(kErr) + kOk},
      {"+999 counts as 0", {"DBC+999TST"}, std::string(kErr) + kOk},
      {"\" 12 \" counts as 0", {"DBC 12 TST"}, std::string(kErr) + kOk},
      {"Q3D reads a length and no body", {"Q3D0005TST"}, std::string(kErr) + kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpClient client(server_->port());
    for (const auto& piece : c.pieces) {
      client.Send(piece);
      const bool slow = std::string(c.name).find("two seconds") != std::string::npos;
      if (c.pieces.size() > 1) std::this_thread::sleep_for(slow ? 2s : 20ms);
    }
    EXPECT_EQ(client.Read(c.answer.size() + 1), c.answer);  // and nothing more
    client.Send("TST");                                     // the connection stays open
    EXPECT_EQ(client.Read(7), kOk);
  }
}

TEST_F(CommandPortTest, TwoRequestsAndHalfAThirdInOneWrite) {
  TcpClient client(server_->port());
  client.Send("TSTDBRATE0012");
  EXPECT_EQ(client.Read(15), std::string(kOk) + kOk);
  client.Send("10.9.9.9;0;0");
  EXPECT_EQ(client.Read(2), "A");
}

TEST_F(CommandPortTest, DbcAppliesItsFieldsInOrderUntilOneIsNotAnInteger) {
  const struct {
    std::string body;
    std::string answer;
    int64_t monitor_ms, trap_ms;
    int32_t max_rows, ena;
  } cases[] = {
      {"30;4000;60;0", kOk, 30000, 60000, 4000, 0},
      {"20;x;90;1", kErr, 20000, 60000, 4000, 0},
      {"15;500;x;1", kErr, 15000, 60000, 500, 0},
      {"0;$10;-5;0x1", kOk, 0, -5000, 16, 1},
      {"2147483647;1;1;", kErr, int64_t{2147483647} * 1000, 1000, 1, 1},
      {"", kErr, int64_t{2147483647} * 1000, 1000, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Ask("DBC" + LengthField(c.body.size()) + c.body), c.answer);
    EXPECT_EQ(Periods(), std::make_pair(c.monitor_ms, c.trap_ms));
    EXPECT_EQ(max_rows_.load(), c.max_rows);
    EXPECT_EQ(ena_.load(), c.ena);
  }
  // A period of 0 or less stops the timer; a positive one runs it again.
  EXPECT_EQ(Ask("DBC00071;1;0;1"), kOk);
  EXPECT_TRUE(loop_.RunOnMainAndWait([this] { return timer_monitor_.running(); }));
  EXPECT_FALSE(loop_.RunOnMainAndWait([this] { return timer_trap_.running(); }));
}

TEST_F(CommandPortTest, AteChangesEveryEntryOfItsAddressAndNothingElse) {
  const struct {
    std::string body;
    int changed_trap_en, changed_slots;
  } cases[] = {
      {"10.0.0.1;0;5", 0, 5},
      {"10.0.0.1;x;y", 1, 0},  // not integers: flag 1, slots 0
      {"10.0.0.1;0x0;$3", 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Ask("ATE" + LengthField(c.body.size()) + c.body, 1), "A");
    EXPECT_EQ(tables_->DeviceGateOf("10.0.0.1"), (DeviceGate{c.changed_trap_en, c.changed_slots}));
    EXPECT_EQ(tables_->DeviceGateOf("10.0.0.2"), (DeviceGate{1, 3}));
  }
  const size_t count = tables_->device_gate_count();
  EXPECT_EQ(Ask("ATE001210.9.9.9;0;0", 1), "A");
  EXPECT_EQ(tables_->device_gate_count(), count);
  EXPECT_EQ(tables_->DeviceGateOf("10.9.9.9"), std::nullopt);
  EXPECT_EQ(tables_->DeviceGateOf("10.0.0.2"), (DeviceGate{1, 3}));
}

TEST_F(CommandPortTest, FiftyFirstConnectionIsClosedAtOnceAndASlotIsGivenBack) {
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_unique<TcpClient>(server_->port()));
    clients.back()->Send("TST");
    ASSERT_EQ(clients.back()->Read(7), kOk) << i;
  }
  EXPECT_EQ(server_->connections(), 50);
  TcpClient extra(server_->port());
  EXPECT_TRUE(extra.ClosedByPeer());

  clients.front()->Close();
  ASSERT_TRUE(test::WaitFor([&] { return server_->connections() == 49; }, 5s));
  TcpClient next(server_->port());
  next.Send("TST");
  EXPECT_EQ(next.Read(7), kOk);
}

TEST_F(CommandPortTest, PeerThatResetsMidAnswerDoesNotEndTheService) {
  {
    TcpClient client(server_->port());
    std::string many;
    for (int i = 0; i < 200000; ++i) many += "TST";
    client.Send(many);
    client.Read(7);  // answers are flowing
    client.Reset();
  }
  ASSERT_TRUE(test::WaitFor([&] { return server_->connections() == 0; }, 10s));
  EXPECT_EQ(Ask("TST"), kOk);
}

TEST_F(CommandPortTest, StopEndsOpenConnections) {
  TcpClient idle(server_->port());
  idle.Send("TST");
  ASSERT_EQ(idle.Read(7), kOk);
  server_->Stop();
  EXPECT_EQ(server_->connections(), 0);
  EXPECT_TRUE(idle.ClosedByPeer());
}

TEST_F(CommandPortTest, Q3RelayThroughThePort) {
  test::Q3TestDevice device(24, [](int, const std::string& frame) {
    return frame[1] == 'L' ? test::Q3Reply(10000, std::string(10000, 'z'))
                           : test::Q3Reply(25, std::string(25, '\x01'));
  });
  std::string connect = "Q3C0010";
  connect += std::string("\x7F\x00\x00\x01\x7F\x00\x00\x01", 8);
  connect += static_cast<char>(device.port() >> 8);
  connect += static_cast<char>(device.port() & 0xFF);

  TcpClient client(server_->port());
  client.Send(connect);
  EXPECT_EQ(client.Read(7), kOk);
  std::string frame(24, '\0');
  frame[0] = '\x96';
  client.Send("Q3Q0024" + frame);
  EXPECT_EQ(client.Read(32), "ANS0025" + std::string(25, '\x01'));
  frame[1] = 'L';  // a reply body longer than four digits can announce
  client.Send("Q3Q0024" + frame);
  EXPECT_EQ(client.Read(8), kErr);
  client.Send("Q3D0000Q3D0000");
  EXPECT_EQ(client.Read(15), std::string(kOk) + kErr);
  client.Send("Q3Q0024" + frame);  // no Q3 connection any more
  EXPECT_EQ(client.Read(8), kErr);
}

class CommandPortSnmpTest : public CommandPortTest {
 protected:
  void SetUp() override {
    test::IsolateNetSnmp(dir_.path() / "netsnmp");
    agent_port_ = test::FreePort(SOCK_DGRAM);
    std::ofstream(dir_.path() / "snmpd.conf")
        << "rocommunity public 127.0.0.1\nsysDescr vd test agent\nsysName vdtest\n";
    agent_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{
            test::kSnmpd, "-f", "-Lo", "-C", "-c", (dir_.path() / "snmpd.conf").string(), "-p",
            (dir_.path() / "snmpd.pid").string(), "udp:127.0.0.1:" + std::to_string(agent_port_)},
        dir_.path(), "snmpd");
    ASSERT_TRUE(test::WaitFor(
        [&] {
          SnmpClient probe;
          probe.SetTargetPort(agent_port_);
          probe.SetTimeoutMs(200);
          PrepareGetRequest(&probe.query(), "1.3.6.1.2.1.1.5.0", "public");
          return probe.SendRequest();
        },
        10s));
    Start(agent_port_);
  }

  static std::string Request(const std::string& code, const std::string& body) {
    return code + LengthField(body.size()) + body;
  }

  test::TempDir dir_{"vd_cmd_snmpd"};
  std::unique_ptr<test::ChildProcess> agent_;
  uint16_t agent_port_ = 0;
};

TEST_F(CommandPortSnmpTest, GetAndGetNextAgainstSnmpd) {
  const std::string name = "1.3.6.1.2.1.1.5.0;vdtest;";
  EXPECT_EQ(Ask(Request("GTD", "127.0.0.1;public;1.3.6.1.2.1.1.5.0"), 100),
            "ANS00" + std::to_string(name.size()) + name);
  const std::string next = "1.3.6.1.2.1.1.1.0;vd test agent;";
  EXPECT_EQ(Ask(Request("SGN", "127.0.0.1;public;1.3.6.1.2.1.1"), 100),
            "ANS00" + std::to_string(next.size()) + next);
}

TEST_F(CommandPortTest, SilentAgentGivesAnError) {
  const std::string get = "127.0.0.1;public;1.3.6.1.2.1.1.5.0";
  EXPECT_EQ(Ask("GTD" + LengthField(get.size()) + get, 8), kErr);
  EXPECT_FALSE(silent_agent_.Catch(0).empty());  // the request did go out
}

}  // namespace
}  // namespace vd
