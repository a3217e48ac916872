// The database side of the service binary end to end: first-run
// preparation by the run script, schema build at start, start-up aborts
// with the database's own error text.
#include <gtest/gtest.h>

#include <functional>

#include "../support/child_process.h"
#include "../support/test_env.h"
#include "db/schema.h"
#include "app/config.h"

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
