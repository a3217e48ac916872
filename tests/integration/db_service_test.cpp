// The database side of the service binary end to end: first-run
// preparation by the run script, schema build at start, an upgrade killed
// and resumed, start-up aborts with the database's own error text.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>

#include "../support/child_process.h"
#include "../support/notify_socket.h"
#include "../support/tarvix_db.h"
#include "../support/test_env.h"
#include "app/config.h"
#include "db/schema.h"

namespace vd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;

class DbServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    db_.Connect();
    std::ofstream(home_.path() / kIniFileName, std::ios::binary)
        << "[Trap-server]\r\nCommand_port = " << test::FreePort()
        << "\r\nTrap_port = " << test::FreePort(SOCK_DGRAM)
        << "\r\nMetrics_listen =\r\n[MySQL]\r\nMYSQL_HOST = 127.0.0.1\r\nMYSQL_PORT = " << port_
        << "\r\n";
  }

  std::vector<std::string> Service() {
    return {(test::BinaryDir() / "vadara_dezeva").string(), "--home", home_.str()};
  }
  std::vector<std::string> PrepareDb() {
    return {"/bin/bash", (test::SourceDir() / "scripts" / "prepare-db.sh").string(),
            std::to_string(port_), home_.str()};
  }
  fs::path Uses(const std::string& name) { return home_.path() / "uses" / name; }

  int port_ = test::TestDbSettings().port;
  Connection db_{test::TestDbSettings()};
  test::TempDir home_{"vd_db_service"};
  test::TempDir out_{"vd_db_service_out"};
};

TEST_F(DbServiceTest, FirstRunPreparesTheSchemaAndTheServiceBuildsItsTables) {
  db_.Execute("DROP DATABASE IF EXISTS tarvix");
  {
    ChildProcess prepare(PrepareDb(), out_.path(), "prepare");
    ASSERT_EQ(prepare.WaitExit(30s), 0) << prepare.Stderr();
  }
  ASSERT_TRUE(fs::exists(Uses(".need_update_db")));

  ChildProcess service(Service(), out_.path(), "service");
  ASSERT_TRUE(test::WaitFor(
      [&] { return service.Stdout().find("Initialization... OK") != std::string::npos; }, 60s))
      << service.Stderr();
  // The fifteen, and the service's own table of the trap journal's position.
  EXPECT_EQ(db_.Query("SHOW TABLES FROM tarvix").size(), 16u);
  EXPECT_EQ(db_.Query("SHOW TABLES FROM tarvix LIKE 'vd_trap_journal'").size(), 1u);
  EXPECT_EQ(db_.Query("SELECT n, name, value FROM tarvix.settings2 ORDER BY n"),
            (std::vector<Connection::Row>{
                {"1", "ping_time", "60"}, {"2", "trap_recov", "0"}, {"3", "trap_remov", "0"}}));
  EXPECT_FALSE(fs::exists(Uses(".need_update_db")));
  EXPECT_EQ(test::ReadWholeFile(Uses(".mysql_uses")), "MySQL4=127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(test::ReadWholeFile(Uses("ver")), "1.6");
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(10s), 0);

  // The schema exists now: a second preparation leaves everything alone.
  ChildProcess again(PrepareDb(), out_.path(), "again");
  ASSERT_EQ(again.WaitExit(30s), 0) << again.Stderr();
  EXPECT_FALSE(fs::exists(Uses(".need_update_db")));
  EXPECT_EQ(db_.Query("SHOW TABLES FROM tarvix").size(), 16u);
}

// Under a service manager (a notify socket of the test's own) a long upgrade
// extends the start time-out and shows its step; killed in the middle of
// the copy of traphistory, the next start goes on under the same stamp and
// every row is there once.
TEST_F(DbServiceTest, UpgradeKilledInTheCopyGoesOnAtTheNextStart) {
  constexpr int kRows = 300000;
  db_.Execute("DROP DATABASE IF EXISTS tarvix");
  test::OpenTarvix(db_);
  db_.Execute(
      "INSERT INTO devices (n, name, isgroup, parentnum, ip) VALUES (5, \"d5\", 0, 0,"
      " \"10.0.0.5\")");
  test::FillTrapHistory(db_, kRows);
  // Tables copied after traphistory.
  db_.Execute(
      "INSERT INTO traphistory_buf (host, oid, flag) VALUES (\"10.0.0.5\", \"1.3.6.1\", 4)");
  db_.Execute("INSERT INTO users VALUES (\"admin\", \"pw\", 0, \"\", 0)");
  const std::string checksum = test::TableChecksum(db_, "traphistory");
  const std::vector<std::string> kept = {"devices", "traphistory_buf", "users"};
  std::vector<std::vector<Connection::Row>> kept_rows;
  for (const std::string& table : kept) kept_rows.push_back(db_.Query("SELECT * FROM " + table));
  fs::create_directories(home_.path() / "uses");
  std::ofstream(Uses(".need_update_db"));
  std::ofstream(Uses(".mysql_uses")) << "MySQL4=127.0.0.1:" << port_;
  test::NotifySocket manager(out_.path());
  auto stamped_history = [&] {
    const auto rows = db_.Query("SHOW TABLES FROM tarvix LIKE 'traphistory\\_%'");
    std::vector<std::string> names;
    for (const auto& row : rows) {
      if (std::regex_match(row[0], std::regex("traphistory_\\d{12}"))) names.push_back(row[0]);
    }
    return names;
  };
  auto copied = [&] {
    return std::stoi(db_.Query("SELECT COUNT(*) FROM tarvix.traphistory")[0][0]);
  };

  uint64_t copied_before_kill = 0;
  {
    ChildProcess service(Service(), out_.path(), "first");
    // The kill comes once rows of traphistory are copied, or 2 s into its
    // copy (devices, copied first, holds its row again).
    std::optional<std::chrono::steady_clock::time_point> copy_started;
    ASSERT_TRUE(test::WaitFor(
        [&] {
          if (stamped_history().empty()) return false;
          try {
            if (db_.Query("SELECT COUNT(*) FROM tarvix.devices")[0][0] == "0") return false;
            const auto now = std::chrono::steady_clock::now();
            if (!copy_started) copy_started = now;
            const int n = copied();
            return (n > 0 && n < kRows) || now - *copy_started > 2s;
          } catch (const DbError&) {
            return false;  // moved aside, not yet created again
          }
        },
        120s))
        << service.Stderr();
    service.Signal(SIGKILL);
    EXPECT_EQ(service.WaitExit(10s), 128 + SIGKILL);
    copied_before_kill = copied();
  }
  EXPECT_LT(copied_before_kill, static_cast<uint64_t>(kRows));
  const auto first_lines = manager.lines();
  EXPECT_EQ(std::count(first_lines.begin(), first_lines.end(), "READY=1"), 0);
  EXPECT_FALSE(manager.Values("EXTEND_TIMEOUT_USEC=").empty());
  for (const std::string& value : manager.Values("EXTEND_TIMEOUT_USEC=")) {
    EXPECT_EQ(value, "30000000");
  }
  const auto statuses = manager.Values("STATUS=");
  EXPECT_TRUE(!statuses.empty() && statuses.front().starts_with("Schema maintenance: "))
      << testing::PrintToString(statuses);
  EXPECT_TRUE(fs::exists(Uses(".upgrade_stamp")));
  const std::vector<std::string> stamped = stamped_history();
  ASSERT_EQ(stamped.size(), 1u);

  manager.Clear();
  ChildProcess again(Service(), out_.path(), "again");
  ASSERT_TRUE(manager.WaitFor(
      [](const auto& lines) {
        return std::find(lines.begin(), lines.end(), "READY=1") != lines.end();
      },
      300s))
      << again.Stderr();
  EXPECT_EQ(stamped_history(), stamped);
  EXPECT_EQ(copied(), kRows);
  EXPECT_EQ(test::TableChecksum(db_, "tarvix.traphistory"), checksum);
  EXPECT_EQ(test::TableChecksum(db_, "tarvix." + stamped[0]), checksum);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(db_.Query("SELECT * FROM tarvix." + kept[i]), kept_rows[i]) << kept[i];
  }
  EXPECT_FALSE(fs::exists(Uses(".upgrade_stamp")));
  EXPECT_FALSE(fs::exists(Uses(".need_update_db")));
  // Both starts fall in one minute or two; the latest log is the second's.
  std::string log;
  for (const auto& entry : fs::directory_iterator(home_.path() / "logs")) {
    const std::string text = test::ReadWholeFile(entry.path());
    if (text.find("Schema: resuming the upgrade") != std::string::npos) log = text;
  }
  EXPECT_NE(log.find("Schema: resuming the upgrade of the database tarvix under the suffix _" +
                     stamped[0].substr(12)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Upgrade: traphistory: copy resumed after key "), std::string::npos);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.WaitExit(10s), 0);
}

TEST_F(DbServiceTest, StartAbortsWithTheDatabaseErrorText) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
    bool marker_stays;
  } cases[] = {
      {"maintenance without a schema to drop",
       [&] {
         db_.Execute("DROP DATABASE IF EXISTS tarvix");
         fs::create_directories(home_.path() / "uses");
         std::ofstream(Uses(".need_update_db"));
       },
       "Can't drop database 'tarvix'; database doesn't exist", true},
      {"default settings2 row on a taken key",
       [&] {
         db_.Execute("DROP DATABASE IF EXISTS tarvix");
         db_.Execute("CREATE DATABASE tarvix");
         db_.Execute("USE tarvix");
         CreateTables(db_);
         db_.Execute("INSERT INTO settings2 (n, name, value) VALUES (1, \"other\", 0)");
       },
       "Duplicate entry '1'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / "uses");
    c.arrange();
    ChildProcess service(Service(), out_.path(), "service");
    EXPECT_EQ(service.WaitExit(30s), 1);
    EXPECT_NE(service.Stderr().find(c.error), std::string::npos) << service.Stderr();
    EXPECT_EQ(service.Stdout().find("Initialization... OK"), std::string::npos);
    EXPECT_EQ(fs::exists(Uses(".need_update_db")), c.marker_stays);
  }
}

}  // namespace
}  // namespace vd
