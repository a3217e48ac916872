// Device code 28 through the classification pass: the read community from a
// real MariaDB, the port state asked of a real snmpd on loopback.

#include <gtest/gtest.h>

#include <string>

#include "../support/snmp_agent.h"
#include "../support/tarvix_db.h"
#include "../support/test_env.h"
#include "db/connection.h"
#include "snmp/snmp_client.h"
#include "traps/classify.h"
#include "traps/reference_tables.h"

namespace vd {
namespace {

constexpr char kDevice[] = "127.0.0.1";
constexpr char kCommunity[] = "pub28";

class Code28WithAgent : public testing::Test {
 protected:
  void SetUp() override {
    test::OpenTarvix(db_);
    Clean();
    db_.Execute(
        "INSERT INTO devices (name, ip, read_com, isgroup, parentnum) VALUES (\"vendor-28 agent\", "
        "\"" +
        std::string(kDevice) + "\", \"" + kCommunity + "\", 0, 0)");
    tables_.AddTrapDevice(28, "1.3.6.1.4.1.2828");
    tables_.AddDeviceGate(kDevice, 1, 0);
  }
  void TearDown() override { Clean(); }
  void Clean() { db_.Execute("DELETE FROM devices WHERE name LIKE \"vendor-28%\""); }

  static DecodedTrap PortTrap(const std::string& port_arc, const std::string& value) {
    DecodedTrap t;
    t.pdu_type = 7;
    t.oids = {"1.3.6.1.2.1.1.3.0", "1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.2828.10.20." + port_arc};
    t.values = {"100", "1.3.6.1.4.1.2828.0.1", value};
    return t;
  }

  test::TempDir dir_{"vendor28_agent"};
  Connection db_{test::TestDbSettings()};
  TrapReferenceTables tables_;
};

TEST_F(Code28WithAgent, FlagComparesTheTrapWithTheDevicesAnswer) {
  test::SnmpAgent agent(
      dir_.path(), kCommunity,
      {{"1.3.6.1.3.55.1.3.1.3.3", "integer", "0"}, {"1.3.6.1.3.55.1.3.1.3.4", "integer", "1"}});
  ASSERT_TRUE(agent.ready()) << agent.Log();
  const uint16_t no_agent = test::FreePort(SOCK_DGRAM);
  const struct {
    const char* name;
    const char* port_arc;
    const char* value;
    uint16_t agent_port;
    const char* loc;
    const char* flag;
  } cases[] = {
      {"device answers 0 to a port up", "3", "1", agent.port(), "port 4", "1"},
      {"device answers 1 to a port up", "4", "1", agent.port(), "port 5", "0"},
      {"device answers 1 to a port down", "4", "0", agent.port(), "port 5", "1"},
      {"device has no such port", "5", "1", agent.port(), "port 6", "0"},
      {"no agent", "3", "1", no_agent, "port 4", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrapPass pass(tables_, kDevice, PortTrap(c.port_arc, c.value), DispatchTableSteps(), &db_);
    ASSERT_EQ(pass.ClassifyTrap(), PassStatus::kAskDevice);
    const DeviceQuery& ask = pass.device_query();
    EXPECT_EQ(ask.host, kDevice);
    EXPECT_EQ(ask.community, kCommunity);
    EXPECT_EQ(ask.oid, std::string("1.3.6.1.3.55.1.3.1.3.") + c.port_arc);
    std::string polled;
    SnmpGetValue(ask.oid, ask.community, ask.host, &polled, c.agent_port);
    ASSERT_EQ(pass.Resume(polled), PassStatus::kStore);
    EXPECT_EQ(pass.row().location, c.loc);
    EXPECT_EQ(pass.row().flag, c.flag);
    EXPECT_EQ(pass.row().oid, "1.3.6.1.4.1.2828.10.");  // first 20 characters
    EXPECT_EQ(pass.row().params,
              std::string("1.3.6.1.4.1.2828.10.20.") + c.port_arc + "/" + c.flag + ";");
  }
}

}  // namespace
}  // namespace vd
