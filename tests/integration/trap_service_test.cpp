// Traps end to end: the service binary, a real MariaDB and net-snmp's
// snmptrap sending to the trap port on loopback.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <map>
#include <sstream>

#include "../support/tcp_client.h"
#include "trap_service_fixture.h"
#include "traps/trap_store.h"
#include "traps/vendor.h"

namespace vd {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

TEST_F(TrapServiceTest, ClearingTrapClearsTheActiveRowsOfBothOidsAndStoresFlagZero) {
  Device(kLoopback, 1, 0);
  Row("", kRaisingTrap, 1);
  Row("", kClearingTrap, 7);
  Row("", kRaisingTrap, 9);
  Row("elsewhere", kRaisingTrap, 1);  // another location: untouched
  Row("", kRaisingTrap, 17);          // reset by the operator: not active
  StartService();
  ASSERT_EQ(SendTrap({"", kClearingTrap}), 0);
  EXPECT_EQ(WaitHandled(1)["stored"], 1u);

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<std::string> flags = {"5", "5", "13", "1", "17", "0"};
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][2], flags[i]) << i;
  const auto stored = db_.Query(
      "SELECT host, pdutype, device, oid, uptime, location, ndevice, params FROM traphistory_buf "
      "ORDER BY n DESC "
      "LIMIT 1");
  EXPECT_EQ(stored[0], (Connection::Row{kLoopback, "7", "50", kClearingTrap, "0", "", "-1", ""}));
}

TEST_F(TrapServiceTest, RaiseRaiseAndClearGiveTheAlarmFlags) {
  Device(kLoopback, 1, 0);
  StartService();
  const struct {
    const char* trap_oid;
    std::vector<std::string> flags;  // of the rows of both OIDs, oldest first
  } steps[] = {
      {kRaisingTrap, {"1"}},
      {kRaisingTrap, {"7", "1"}},
      {kClearingTrap, {"5", "5", "0"}},
  };
  uint64_t sent = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(sent);
    ASSERT_EQ(SendTrap({"", step.trap_oid}), 0);
    WaitHandled(++sent);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), step.flags.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][2], step.flags[i]) << i;
  }
  EXPECT_EQ(Rows().back()[1], kClearingTrap);
}

TEST_F(TrapServiceTest, SnmpV1TrapsOfTheKnownAndOfAnotherEnterprise) {
  Device(kLoopback, 1, 0);
  Family(60, "1.3.6.1.4.1.27514");
  StartService();
  ASSERT_EQ(SendTrap({"1.3.6.1.4.1.27514.1", kLoopback, "6", "5", "1234",
                      "1.3.6.1.4.1.27514.1.2.4.0", "s", "state"},
                     "1"),
            0);
  ASSERT_EQ(
      SendTrap({"1.3.6.1.4.1.9", kLoopback, "2", "0", "99", "1.3.6.1.2.1.2.2.1.1.3", "i", "3"},
               "1"),
      0);
  EXPECT_EQ(WaitHandled(2)["stored"], 2u);

  const auto rows = db_.Query(
      "SELECT pdutype, trapid, device, oid, uptime, location, flag, params FROM traphistory_buf "
      "ORDER BY n");
  ASSERT_EQ(rows.size(), 2u);
  // The known enterprise: its own trap OID (the family gives a code), and
  // the uptime of the second copy of the bindings.
  EXPECT_EQ(rows[0],
            (Connection::Row{"4", "0", "60", "1.3.6.1.4.1.27514.1.5", "1234", "#0", "0",
                             "1.3.6.1.4.1.27514.1.2.4.0/state;1.3.6.1.4.1.27514.1.2.4.0/state;"}));
  // Any other enterprise: no bindings at all.
  EXPECT_EQ(rows[1], (Connection::Row{"4", "0", "-1", "", "0", "", "0", ""}));
}

TEST_F(TrapServiceTest, GatesDropTrapsWithTheirLogLine) {
  const struct {
    const char* name;
    int trap_en;  // -1: the host is not in the device table
    int slots;
    const char* line;  // empty: stored
    const char* counter;
  } cases[] = {
      {"traps off, no slot mask", 0, 0, "trap dropped, ena=0", "dropped_device_gate"},
      {"unknown host", -1, 0, "trap dropped, ena=0", "dropped_device_gate"},
      {"slot mask 101, no slot: first character", 0, 5, "trap dropped, ena=0slot= 0",
       "dropped_slot_gate"},
      {"slot mask 01, no slot: first character", 0, 2, "", "stored"},
      {"traps on", 1, 5, "", "stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Execute("DELETE FROM devices");
    db_.Execute("DELETE FROM traphistory_buf");
    if (c.trap_en >= 0) Device(kLoopback, c.trap_en, c.slots);
    StartService();
    ASSERT_EQ(SendTrap({"", kRaisingTrap, "1.3.6.1.4.1.99.1.2", "s", "x"}), 0);
    EXPECT_EQ(WaitHandled(1)[c.counter], 1u);
    EXPECT_EQ(Rows().size(), *c.line ? 0u : 1u);
    if (*c.line) {
      EXPECT_NE(ServiceLog().find(std::string("   ") + c.line + "\r\n"), std::string::npos)
          << ServiceLog();
    }
    TearDown();
    service_.reset();
  }
}

TEST_F(TrapServiceTest, SlotGateTakesTheSlotFromTheVendorStep) {
  if (InterfaceName(0x01084000) != "s.2 if.eth-4")
    GTEST_SKIP() << "the vendor parsers are not linked in";
  // Device code 1: a binding under 1.3.6.1.4.1.8886.2.1.5. gives the slot
  // in its last component.
  Family(1, "1.3.6.1.4.1.8886.2");
  Device(kLoopback, 0, 5);  // slots 1 and 3 excluded
  StartService();
  uint64_t sent = 0;
  for (int slot : {1, 2, 3}) {
    SCOPED_TRACE(slot);
    ASSERT_EQ(SendTrap({"", "1.3.6.1.4.1.8886.2.0.1",
                        "1.3.6.1.4.1.8886.2.1.5.3." + std::to_string(slot), "i", "2"}),
              0);
    WaitHandled(++sent);
  }
  const auto stats = Stats();
  EXPECT_EQ(stats.at("stored"), 1u);
  EXPECT_EQ(stats.at("dropped_slot_gate"), 2u);
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("   trap dropped, ena=0slot= 1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("   trap dropped, ena=0slot= 3\r\n"), std::string::npos) << log;
}

TEST_F(TrapServiceTest, QuotesBackslashesAndStatementsInValuesAreStoredByteForByte) {
  Device(kLoopback, 1, 0);
  StartService();
  const std::string value = "a\"b\\c'\"); DROP TABLE traphistory_buf; -- \xC0\xE1";
  ASSERT_EQ(SendTrap({"", kRaisingTrap, "1.3.6.1.4.1.99.1.2", "s", value}), 0);
  EXPECT_EQ(WaitHandled(1)["stored"], 1u);
  const auto rows = db_.Query("SELECT params FROM traphistory_buf");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1.3.6.1.4.1.99.1.2/" + value + ";");
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM traplist")[0][0], "2");
}

TEST_F(TrapServiceTest, NeedCloseSwitchesTrapHandlingOff) {
  Device(kLoopback, 1, 0);
  for (int need_close : {1, 0}) {
    SCOPED_TRACE(need_close);
    db_.Execute("DELETE FROM settings2");
    db_.Execute("INSERT INTO settings2 (n, name, value) VALUES (4, 'need_close', " +
                std::to_string(need_close) + ")");
    StartService();
    ASSERT_EQ(SendTrap({"", kRaisingTrap, "1.3.6.1.4.1.99.1.2", "s", "x"}), 0);
    auto stats = WaitHandled(1);
    EXPECT_EQ(stats["ignored_off"], need_close ? 1u : 0u);
    EXPECT_EQ(stats["decoded"], need_close ? 0u : 1u);
    EXPECT_EQ(Rows().size(), need_close ? 0u : 1u);
    TearDown();
    service_.reset();
  }
}

TEST_F(TrapServiceTest, StatsCountEveryOutcome) {
  Device(kLoopback, 1, 0);
  StartService();
  ASSERT_EQ(SendTrap({"", kRaisingTrap}), 0);
  {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    socket.send_to(asio::buffer(std::string("not snmp")),
                   asio::ip::udp::endpoint(asio::ip::make_address(kLoopback), trap_port_));
  }
  auto stats = WaitHandled(2);
  EXPECT_EQ(stats["received"], 2u);
  EXPECT_EQ(stats["decoded"], 1u);
  EXPECT_EQ(stats["dropped_not_decodable"], 1u);
  EXPECT_EQ(stats["stored"], 1u);
  EXPECT_EQ(stats["store_failed"], 0u);
}

TEST_F(TrapServiceTest, TheLogLineKeepsPort162WhenThePortMoves) {
  Device(kLoopback, 1, 0);
  StartService();
  EXPECT_NE(ServiceLog().find("   Trap port 162 open to listen... OK\r\n"), std::string::npos)
      << ServiceLog();
}

TEST_F(TrapServiceTest, StartCreatesTheAlarmIndexOnceDropsTheOldOneAndLeavesTheColumns) {
  db_.Execute(std::string("DROP INDEX IF EXISTS ") + kTrapBufferIndexName + " ON traphistory_buf");
  db_.Execute("CREATE INDEX IF NOT EXISTS vd_host_oid ON traphistory_buf (host, oid)");
  const char* kColumns =
      "SELECT column_name, column_type, is_nullable, column_default, extra FROM "
      "information_schema.columns "
      "WHERE table_schema = 'tarvix' AND table_name = 'traphistory_buf' ORDER BY ordinal_position";
  const auto columns = db_.Query(kColumns);
  ASSERT_EQ(columns.size(), 13u);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    StartService();
    const auto index = db_.Query(
        "SELECT index_name, column_name FROM information_schema.statistics WHERE table_schema = "
        "'tarvix' AND table_name = 'traphistory_buf' AND index_name <> 'PRIMARY' ORDER BY "
        "index_name, seq_in_index");
    ASSERT_EQ(index.size(), 4u);
    const char* order[] = {"host", "oid", "location", "flag"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(index[i][0], kTrapBufferIndexName);
      EXPECT_EQ(index[i][1], order[i]);
    }
    EXPECT_EQ(db_.Query(kColumns), columns);
    TearDown();
    service_.reset();
  }
}

TEST_F(TrapServiceTest, ABusyTrapPortEndsTheProgram) {
  asio::io_context io;
  asio::ip::udp::socket busy(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const uint16_t port = busy.local_endpoint().port();
  trap_port_ = port;
  std::ofstream(home_.path() / kIniFileName, std::ios::binary)
      << "[Trap-server]\r\nCommand_port = " << test::FreePort() << "\r\nTrap_port = " << port
      << "\r\nMetrics_listen =\r\n[MySQL]\r\nMYSQL_HOST = 127.0.0.1\r\nMYSQL_PORT = "
      << test::TestDbSettings().port << "\r\n";
  ChildProcess service({(test::BinaryDir() / "vadara_dezeva").string(), "--home", home_.str()},
                       out_.path());
  EXPECT_EQ(service.WaitExit(20s), 1);
  EXPECT_NE(service.Stderr().find("SNMP-Trap port занят!"), std::string::npos) << service.Stderr();
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("   Trap port 162 open to listen... Failure\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Initialization... OK"), std::string::npos);
}

// The command port of the running service, through `vadara_dezeva cmd`.
TEST_F(CommandServiceTest, AteClosesAndOpensTheDeviceGateOfTheRunningService) {
  Device(kLoopback, 1, 0);
  StartService();
  const struct {
    std::vector<std::string> request;  // empty: none before this trap
    const char* counter;               // what becomes of the trap after it
  } steps[] = {
      {{}, "stored"},
      {{"ATE", "127.0.0.1;0;0"}, "dropped_device_gate"},
      {{"ATE", "10.9.9.9;1;0"}, "dropped_device_gate"},  // an unknown address changes nothing
      {{"ATE", "127.0.0.1;1;0"}, "stored"},
  };
  std::map<std::string, uint64_t> before;
  uint64_t sent = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.counter + std::to_string(sent));
    if (!step.request.empty()) {
      EXPECT_EQ(Cmd(step.request), std::make_pair(0, std::string("A\n0\n\n")));
    }
    ASSERT_EQ(SendTrap({"", kRaisingTrap}), 0);
    const auto after = WaitHandled(++sent);
    EXPECT_EQ(after.at(step.counter), before[step.counter] + 1);
    before = after;
  }
  EXPECT_NE(ServiceLog().find("trap dropped, ena=0"), std::string::npos);
}

TEST_F(CommandServiceTest, ClientAnswersAndOrderlyCloseWithAnOpenConnection) {
  StartService();
  const struct {
    std::vector<std::string> request;
    int status;
    std::string output;
  } cases[] = {
      {{"TST"}, 0, "ANS0000\n0\n\n"},
      {{"DBR"}, 0, "ANS0000\n0\n\n"},
      {{"TFT"}, 0, "ANS0000\n0\n\n"},
      {{"TFC"}, 0, "ANS0000\n0\n\n"},
      {{"DBC", "30;x;60;0"}, 1, "ERR0000\n0\n\n"},
      {{"Q3D"}, 1, "ERR0000\n0\n\n"},
      {{"--hex", "Q3C", "7F000001 7F000001 0001"}, 1, "ERR0000\n0\n\n"},
      {{"--wait", "1000", "XYZ"}, 2, ""},  // no answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.front());
    EXPECT_EQ(Cmd(c.request), std::make_pair(c.status, c.output));
  }
  // A connection that stays open does not hold the close up.
  const auto ini = IniFile::Load((home_dir_ / kIniFileName).string());
  test::TcpClient idle(ReadConfig(ini).COMMAND_PORT);
  idle.Send("TST");
  ASSERT_EQ(idle.Read(7), "ANS0000");
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->WaitExit(15s), 0);
  service_.reset();
  EXPECT_TRUE(idle.ClosedByPeer());
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("   TCP: connected host 127.0.0.1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("   TCP: disconnected host 127.0.0.1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("   Q3: Connect 127.0.0.1 Failed\r\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace vd
