// The device monitor in the service: the monitor timer's period from
// settings2, the cycle over the devices marked for monitoring, `ctl monitor`
// and the orderly close. Loopback addresses only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "../support/child_process.h"
#include "../support/tarvix_db.h"
#include "../support/test_env.h"
#include "app/config.h"
#include "base/numbers.h"

namespace vd {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

class MonitorServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    test::PrepareTrapDatabase(db_, {"traphistory_buf", "devices", "settings2"});
    db_.Execute("INSERT INTO settings2 (n, name, value) VALUES (1, \"ping_time\", 1)");
  }
  void TearDown() override {
    if (service_ && service_->running()) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->WaitExit(10s), 0);
    }
  }

  void Device(int n, const std::string& ip, int online, const std::string& protocol = "Q3") {
    db_.Execute("INSERT INTO devices (n, name, ip, isgroup, parentnum, protocol, online) VALUES (" +
                std::to_string(n) + ", 'd', '" + ip + "', 0, 0, '" + protocol + "', " +
                std::to_string(online) + ")");
  }

  void StartService() {
    std::ofstream(home_.path() / kIniFileName, std::ios::binary)
        << "[Trap-server]\r\nCommand_port = " << test::FreePort()
        << "\r\nTrap_port = " << test::FreePort(SOCK_DGRAM)
        << "\r\nMetrics_listen =\r\n[Ping-service]\r\nPING_TIMEOUT = 500\r\nSNMP_port = "
        << test::FreePort(SOCK_DGRAM)
        << "\r\n[MySQL]\r\nMYSQL_HOST = 127.0.0.1\r\nMYSQL_PORT = " << test::TestDbSettings().port
        << "\r\n";
    service_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{(test::BinaryDir() / "vadara_dezeva").string(), "--home",
                                 home_.str()},
        out_.path(), "service");
    ASSERT_TRUE(test::WaitFor(
        [&] { return service_->Stdout().find("Initialization... OK") != std::string::npos; }, 30s))
        << service_->Stderr();
  }

  // `ctl monitor` as name -> value; empty when the item failed.
  std::map<std::string, std::string> MonitorView(int* status = nullptr) {
    ChildProcess ctl(
        {(test::BinaryDir() / "vadara_dezeva").string(), "ctl", "--home", home_.str(), "monitor"},
        out_.path(), "ctl");
    const auto exit = ctl.WaitExit(10s);
    if (status) *status = exit.value_or(-1);
    std::map<std::string, std::string> view;
    if (exit != 0) return view;
    std::istringstream lines(ctl.Stdout());
    std::string line;
    while (std::getline(lines, line)) {
      const auto blank = line.find(' ');
      if (blank != std::string::npos) view[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return view;
  }

  std::string ServiceLog() {
    for (const auto& e : std::filesystem::directory_iterator(home_.path() / "logs"))
      return test::ReadWholeFile(e.path());
    return {};
  }

  Connection db_{test::TestDbSettings()};
  test::TempDir home_{"vd_monitor_home"};
  test::TempDir out_{"vd_monitor_out"};
  std::unique_ptr<ChildProcess> service_;
};

TEST_F(MonitorServiceTest, MarkedDevicesAreCheckedEveryPingTimeAndShownByCtlMonitor) {
  Device(1, "127.0.0.1", 130);
  Device(2, "127.0.0.2", 129);
  Device(3, "127.7.8.9", 131);
  Device(4, "127.0.0.4", 0);            // not monitored
  Device(5, "127.0.0.5", 129, "SNMP");  // no agent at SNMP_port: down
  StartService();

  std::map<std::string, std::string> view;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        view = MonitorView();
        return IntegerOf(view["cycles"]) >= 2;
      },
      20s))
      << service_->Stderr();
  EXPECT_EQ(view["devices"], "4");
  EXPECT_EQ(view["up"], "3");
  EXPECT_EQ(view["down"], "1");
  EXPECT_NE(view["start"], "-");
  EXPECT_GE(IntegerOf(view["threads_max"]), 1);
  for (const char* name : {"duration_ms", "ticks_skipped", "running", "threads_failed"})
    EXPECT_TRUE(view.count(name)) << name;

  std::map<int, int> online;
  for (const auto& row : db_.Query("SELECT n, online FROM devices"))
    online[IntegerOf(row[0])] = IntegerOf(row[1]);
  EXPECT_EQ(online, (std::map<int, int>{{1, 129}, {2, 129}, {3, 129}, {4, 0}, {5, 130}}));
  EXPECT_GE(IntegerOf(db_.Query("SELECT count(*) FROM traphistory_buf WHERE oid="
                                "\"1.3.6.1.6.3.1.1.5.0.1\" AND flag=4")[0][0]),
            6);

  const std::string log = ServiceLog();
  EXPECT_NE(log.find("ICMP echo: "), std::string::npos);
  EXPECT_NE(log.find("SELECT n,ip,port,read_com,protocol,gateip,online FROM devices WHERE "
                     "(online>128) and (isgroup=0) LIMIT 0, 50;"),
            std::string::npos);

  // The orderly close ends the process while cycles keep coming.
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->WaitExit(10s), 0);
}

TEST_F(MonitorServiceTest, CtlMonitorBeforeAnyCycleShowsZeroes) {
  db_.Execute("UPDATE settings2 SET value=0 WHERE name=\"ping_time\"");  // the timer stays off
  StartService();
  int status = -1;
  auto view = MonitorView(&status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(view["cycles"], "0");
  EXPECT_EQ(view["start"], "-");
}

}  // namespace
}  // namespace vd
