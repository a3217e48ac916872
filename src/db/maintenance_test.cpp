#include "db/maintenance.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "../../tests/support/child_process.h"
#include "../../tests/support/notify_socket.h"
#include "../../tests/support/tarvix_db.h"
#include "../../tests/support/test_env.h"
#include "base/log.h"
#include "db/legacy_import.h"
#include "db/schema.h"

namespace vd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Works on the database "tarvix" of the test server (the statements name
// it), with a home folder of its own.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Connect();
    db_.Execute("DROP DATABASE IF EXISTS tarvix");
    db_.Execute("CREATE DATABASE tarvix");
    db_.Execute("USE tarvix");
    fs::create_directories(home_.path() / "uses");
    Touch(".need_update_db");
    settings_.home_dir = home_.str();
    settings_.mysql_host = "127.0.0.1";
    settings_.mysql_port = 3322;
    settings_.wait_ms = 0;
  }

  void Touch(const std::string& name) { std::ofstream(UsesFile(home_.str(), name)); }
  bool Exists(const std::string& name) { return fs::exists(UsesFile(home_.str(), name)); }
  std::string Read(const std::string& name) {
    return test::ReadWholeFile(UsesFile(home_.str(), name));
  }
  void WriteDump(const std::vector<std::string>& lines) {
    std::ofstream out(UsesFile(home_.str(), "db_tarvix.sql"), std::ios::binary);
    for (const std::string& line : lines) out << line << "\r\n";
  }
  std::vector<std::string> Tables() {
    std::vector<std::string> names;
    for (const auto& row : db_.Query("SHOW TABLES FROM tarvix")) names.push_back(row[0]);
    std::sort(names.begin(), names.end());
    return names;
  }
  bool HasTable(const std::string& name) {
    const auto t = Tables();
    return std::find(t.begin(), t.end(), name) != t.end();
  }
  // The stamp that the upgrade appended to the devices table.
  std::string Stamp() {
    for (const std::string& t : Tables()) {
      if (t.rfind("devices_", 0) == 0) return t.substr(8);
    }
    return "";
  }
  // The session is as the service set it up: cp1251, its sql_mode, tarvix.
  void ExpectServiceSession() {
    const std::string cyrillic = "\xC0\xE1\xFF\"\\";
    auto row = db_.Query("SELECT \"" + db_.Escape(cyrillic) +
                         "\", @@SESSION.sql_mode, DATABASE(), @@character_set_client")[0];
    EXPECT_EQ(row, (Connection::Row{cyrillic, "NO_ENGINE_SUBSTITUTION", "tarvix", "cp1251"}));
  }

  // The state an upgrade under kCutStamp leaves when it is cut: the first
  // `count` tables of its list moved aside; rows of a stamped table copied
  // back (`tail`: ORDER BY and LIMIT, or nothing); every table moved aside,
  // created, and the copies before `table` done. The last returns the
  // record it leaves.
  static constexpr char kCutStamp[] = "200102030405";
  void MoveAside(size_t count) {
    const std::vector<std::string>& renamed = UpgradeRenamedTables();
    for (size_t i = 0; i < count && i < renamed.size(); ++i) {
      if (HasTable(renamed[i])) {
        db_.Execute("RENAME TABLE " + renamed[i] + " TO " + renamed[i] + "_" + kCutStamp);
      }
    }
  }
  void CopyBackRows(const std::string& table, const std::string& tail) {
    db_.Execute("INSERT INTO " + table + " SELECT * FROM " + table + "_" + kCutStamp + tail);
  }
  std::string CopiedUpTo(const std::string& table) {
    std::string record = std::string(kCutStamp) + "\nrenamed\n";
    MoveAside(UpgradeRenamedTables().size());
    CreateTables(db_);
    for (const std::string& t : UpgradeCopiedTables()) {
      if (t == table) break;
      if (HasTable(t + "_" + kCutStamp)) CopyBackRows(t, "");
      record += "copied " + t + "\n";
    }
    return record;
  }

  Connection db_{test::TestDbSettings()};
  test::TempDir home_{"vd_maint"};
  MaintenanceSettings settings_;
};

TEST_F(MaintenanceTest, FreshBuildEndsTheDumpAtItsFirstFailingLineAndStillFinishes) {
  db_.Execute("CREATE TABLE stale (n INTEGER)");
  WriteDump({
      "CREATE TABLE menufiles (n INTEGER PRIMARY KEY, name NVARCHAR(50));",  // 1
      "",                                                                    // 2 skipped
      "  abc ",                                                              // 3 skipped
      "USE tarvix;",                                                         // 4
      "/*!40101 SET NAMES utf8 */;",                                         // 5
      "SET SESSION sql_mode='ANSI_QUOTES,NO_BACKSLASH_ESCAPES';",            // 6
      "CREATE TABLE trapdevices (devcode INTEGER NOT NULL PRIMARY KEY, devname NVARCHAR(50) NULL,"
      " devoid NVARCHAR(50) NULL, extra INTEGER NULL);",  // 7
      "INSERT INTO menufiles VALUES (1, 'a');",           // 8
      "\t INSERT INTO menufiles VALUES (2, 'b'); \t",     // 9
      "INSERT INTO no_such_table VALUES (1);",            // 10 fails
      "CREATE TABLE after_failure (n INTEGER);",          // 11
      "INSERT INTO menufiles VALUES (3, 'c');",           // 12
  });
  // Legacy files: one device, and a trap file with nothing in it.
  fs::create_directories(home_.path() / "DB");
  sqlite3* legacy = nullptr;
  ASSERT_EQ(sqlite3_open(LegacyDevicesFile(home_.str()).c_str(), &legacy), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(legacy,
                   "CREATE TABLE devices (n, name, alias, description, ip, port, telport,"
                   " read_com, write_com, isgroup, parentnum, nmenufile, protocol, gateip,"
                   " settings, online); CREATE TABLE settings (dev_level, trap_req, sound_on,"
                   " sound_ext, topo_map, topo_w, topo_h, ip_dev_if, refresh_time);"
                   " CREATE TABLE users (login, password, simpleuser);"
                   " INSERT INTO devices VALUES (4, 'd', '', '', '10.0.0.4', 161, 23, 'public',"
                   " '', 0, 0, NULL, '', '', '', 0);",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(legacy);
  sqlite3_open(LegacyTrapFile(home_.str()).c_str(), &legacy);
  sqlite3_close(legacy);

  RunSchemaMaintenance(db_, settings_);

  std::vector<std::string> expected = CreationTables();
  expected.push_back("menufiles");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Tables(), expected);  // stale dropped, after_failure never made
  EXPECT_EQ(db_.Query("SELECT n FROM menufiles ORDER BY n"),
            (std::vector<Connection::Row>{{"1"}, {"2"}}));
  EXPECT_EQ(db_.Query("SHOW COLUMNS FROM trapdevices").size(), 4u);  // the dump's own table stands
  EXPECT_EQ(db_.Query("SELECT n, ip, trap_en FROM devices"),
            (std::vector<Connection::Row>{{"4", "10.0.0.4", "1"}}));
  EXPECT_EQ(db_.Query("SHOW COLUMNS FROM users").size(), 3u);
  EXPECT_EQ(Read("ver"), "1.6");
  EXPECT_EQ(Read(".mysql_uses"), "MySQL4=127.0.0.1:3322");
  EXPECT_FALSE(Exists(".need_update_db"));
  ExpectServiceSession();
}

TEST_F(MaintenanceTest, FreshBuildWithoutDumpOrLegacyFilesCreatesTheFifteenTables) {
  settings_.mysql_host = " 10.0.0.7:3390, 10.0.0.8";  // the marker names the first host
  RunSchemaMaintenance(db_, settings_);
  std::vector<std::string> expected = CreationTables();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Tables(), expected);
  EXPECT_EQ(db_.Query("SHOW COLUMNS FROM users").size(), 5u);
  EXPECT_FALSE(Exists(".need_update_db"));
  EXPECT_EQ(Read(".mysql_uses"), "MySQL4=10.0.0.7:3390");
  ExpectServiceSession();
}

TEST_F(MaintenanceTest, HostListThatCannotBeReadFailsBeforeAnythingIsDropped) {
  db_.Execute("CREATE TABLE kept (a INTEGER)");
  settings_.mysql_host = "10.0.0.7:0";
  EXPECT_THROW(RunSchemaMaintenance(db_, settings_), MaintenanceError);
  EXPECT_TRUE(HasTable("kept"));
  EXPECT_TRUE(Exists(".need_update_db"));
}

TEST_F(MaintenanceTest, FailuresKeepTheMarker) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      // The first statement, "DROP DATABASE tarvix;", needs the database.
      {"database missing", [&] { db_.Execute("DROP DATABASE tarvix"); }},
      // ".mysql_uses" cannot be written: without it the next maintenance
      // would drop the database again.
      {"marker not writable",
       [&] {
         fs::create_symlink(home_.path() / "no_dir" / "x", UsesFile(home_.str(), ".mysql_uses"));
       }},
      {"legacy import fails",
       [&] {
         fs::create_directories(home_.path() / "DB");
         std::ofstream(LegacyDevicesFile(home_.str())) << "not a database, just text";
         std::ofstream(LegacyTrapFile(home_.str())) << "";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Execute("CREATE DATABASE IF NOT EXISTS tarvix");
    fs::remove_all(home_.path() / "DB");
    fs::remove(UsesFile(home_.str(), ".mysql_uses"));
    c.arrange();
    EXPECT_ANY_THROW(RunSchemaMaintenance(db_, settings_));
    EXPECT_TRUE(Exists(".need_update_db"));
    EXPECT_FALSE(fs::exists(UsesFile(home_.str(), ".mysql_uses")));
  }
}

TEST_F(MaintenanceTest, UpgradeOfACurrentSchemaKeepsEveryRowAndAppliesTheDump) {
  CreateTables(db_);
  db_.Execute(
      "INSERT INTO devices (n, name, isgroup, parentnum, ip, online, mac_dev, ser_num, trap_en,"
      " slots) VALUES (5, \"\xC4\", 0, 0, \"10.0.0.5\", 129, \"mac\", \"sn\", 0, \"3\"),"
      " (6, \"g\", 1, 0, NULL, 0, NULL, NULL, 1, NULL)");
  db_.Execute("INSERT INTO users VALUES (\"admin\", \"pw\", 0, \"10.0.0.1\", 1)");
  db_.Execute("INSERT INTO settings2 (n, name, value) VALUES (1, \"ping_time\", 30)");
  db_.Execute(
      "INSERT INTO traphistory_buf (host, oid, flag) VALUES (\"10.0.0.5\", \"1.3.6.1\", 4)");
  db_.Execute("CREATE TABLE menufiles (n INTEGER)");
  const auto devices_before = db_.Query("SELECT * FROM devices ORDER BY n");
  const auto buf_before = db_.Query("SELECT * FROM traphistory_buf");
  Touch(".mysql_uses");
  WriteDump({"INSERT INTO no_such_table VALUES (1);",
             "INSERT INTO settings2 (n, name, value) VALUES (9, \"need_close\", 1);"});

  RunSchemaMaintenance(db_, settings_);

  const std::string stamp = Stamp();
  ASSERT_EQ(stamp.size(), 12u);
  EXPECT_EQ(db_.Query("SELECT * FROM devices ORDER BY n"), devices_before);
  EXPECT_EQ(db_.Query("SELECT * FROM devices_" + stamp + " ORDER BY n"), devices_before);
  EXPECT_EQ(db_.Query("SELECT * FROM traphistory_buf"), buf_before);
  EXPECT_EQ(db_.Query("SELECT * FROM users"),
            (std::vector<Connection::Row>{{"admin", "pw", "0", "10.0.0.1", "1"}}));
  EXPECT_EQ(db_.Query("SELECT n, name, value FROM settings2 ORDER BY n"),
            (std::vector<Connection::Row>{{"1", "ping_time", "30"}, {"9", "need_close", "1"}}));
  // menufiles is moved aside and not copied back; the stamped copies stay.
  EXPECT_FALSE(HasTable("menufiles"));
  EXPECT_TRUE(HasTable("menufiles_" + stamp));
  EXPECT_EQ(Tables().size(), 15u + 16u);
  EXPECT_FALSE(Exists(".need_update_db"));
  EXPECT_FALSE(Exists("ver"));
  ExpectServiceSession();
}

TEST_F(MaintenanceTest, UpgradeOfAnOlderSchemaCopiesByColumnName) {
  // An older devices table: ser_num before mac_dev, no trap_en, no slots;
  // the three-column users table of the legacy import; no settings2.
  db_.Execute(
      "CREATE TABLE devices (n INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL, name NVARCHAR(50)"
      " NOT NULL, alias NVARCHAR(30) NULL, description NVARCHAR(512) NULL, ip NVARCHAR(16) NULL,"
      " port INTEGER NULL, telport INTEGER NULL, read_com NVARCHAR(20) NULL, write_com"
      " NVARCHAR(20) NULL, isgroup INTEGER NOT NULL, parentnum INTEGER NOT NULL, nmenufile"
      " INTEGER NULL, protocol NVARCHAR(10) NULL, gateip NVARCHAR(16) NULL, settings"
      " NVARCHAR(512) NULL, online INTEGER DEFAULT '0' NOT NULL, gateip2 NVARCHAR(16) NULL,"
      " ser_num NVARCHAR(15) NULL, mac_dev NVARCHAR(15) NULL)");
  db_.Execute(
      "INSERT INTO devices (n, name, ip, isgroup, parentnum, online, ser_num, mac_dev) VALUES"
      " (1, \"a\", \"10.0.0.1\", 0, 0, 129, \"SN-1\", \"00aa\"),"
      " (2, \"b\", \"10.0.0.2\", 0, 1, 130, \"SN-2\", \"00bb\")");
  db_.Execute(kLegacyUsersStatement);
  db_.Execute("INSERT INTO users VALUES (\"admin\", \"pw\", 0)");
  Touch(".mysql_uses");

  RunSchemaMaintenance(db_, settings_);

  EXPECT_EQ(db_.Query("SELECT n, name, ip, online, ser_num, mac_dev, trap_en, slots FROM devices"
                      " ORDER BY n"),
            (std::vector<Connection::Row>{{"1", "a", "10.0.0.1", "129", "SN-1", "00aa", "1", ""},
                                          {"2", "b", "10.0.0.2", "130", "SN-2", "00bb", "1", ""}}));
  EXPECT_EQ(db_.Query("SELECT login, password, simpleuser, ip_us, online FROM users"),
            (std::vector<Connection::Row>{{"admin", "pw", "0", "", "0"}}));
  EXPECT_TRUE(HasTable("settings2"));
  EXPECT_FALSE(HasTable("settings2_" + Stamp()));
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM settings2")[0][0], "0");
  EXPECT_FALSE(Exists(".need_update_db"));
}

// A long copy is reported (log and STATUS=) and extends the manager's start
// time-out while the rows grow.
TEST_F(MaintenanceTest, LongUpgradeReportsTheCopyAndExtendsTheStartTimeout) {
  CreateTables(db_);
  constexpr int kRows = 131072;
  test::FillTrapHistory(db_, kRows);
  const std::string checksum = test::TableChecksum(db_, "traphistory");
  Touch(".mysql_uses");
  SetLogLevel(1);
  OpenServiceLog((home_.path() / "logs").string(), "T");
  test::NotifySocket manager(home_.path());
  settings_.progress.period = 100ms;

  RunSchemaMaintenance(db_, settings_);

  EXPECT_EQ(test::TableChecksum(db_, "traphistory"), checksum);
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM traphistory")[0][0], std::to_string(kRows));
  ASSERT_TRUE(manager.WaitFor(
      [](const auto& lines) { return !lines.empty() && lines.back() == "STATUS="; }, 5s));
  const auto extensions = manager.Values("EXTEND_TIMEOUT_USEC=");
  ASSERT_FALSE(extensions.empty());
  for (const std::string& value : extensions) EXPECT_EQ(value, "300000");
  // The copy's lines, in the log as well, with the rows growing.
  const std::regex copy_line("Schema upgrade: traphistory (\\d+) of 131072 rows");
  const std::string log = test::ReadWholeFile(ServiceLogPath());
  std::vector<uint64_t> copied;
  for (const std::string& status : manager.Values("STATUS=")) {
    std::smatch m;
    if (!std::regex_match(status, m, copy_line)) continue;
    copied.push_back(std::stoull(m[1]));
    EXPECT_NE(log.find("   " + status + "\r\n"), std::string::npos) << status;
  }
  ASSERT_GE(copied.size(), 2u) << ::testing::PrintToString(manager.lines());
  EXPECT_TRUE(std::is_sorted(copied.begin(), copied.end()));
  EXPECT_TRUE(
      std::any_of(copied.begin(), copied.end(), [](uint64_t n) { return n > 0 && n < kRows; }));
}

// Each point where a kill can stop the upgrade, as the state it leaves; the
// next run goes on under the recorded stamp (or, after the record is gone,
// runs a whole new upgrade) and every row is there once.
TEST_F(MaintenanceTest, InterruptedUpgradeGoesOnUnderItsStamp) {
  const std::string stamp = kCutStamp;
  // Cut in the copy of `table` after `rows` rows in the order of `key`.
  auto cut_in = [&](const std::string& table, const std::string& key, int rows) {
    return [=, this] {
      const std::string record = CopiedUpTo(table);
      CopyBackRows(table, " ORDER BY " + key + " LIMIT " + std::to_string(rows));
      return record;
    };
  };
  auto dump_ran = [&] {
    db_.Execute("CREATE TABLE menufiles (n INTEGER, name NVARCHAR(50))");
    db_.Execute("INSERT INTO menufiles VALUES (1, 'dump')");
  };
  struct Case {
    const char* name;
    std::function<std::string()> arrange;  // the record it leaves; empty: none
    bool new_stamp;
  } cases[] = {
      {"stamp written, nothing moved", [&] { return stamp + "\n"; }, false},
      {"half the tables moved",
       [&] {
         MoveAside(8);
         return stamp + "\n";
       },
       false},
      {"all moved, none created",
       [&] {
         MoveAside(UpgradeRenamedTables().size());
         return stamp + "\nrenamed\n";
       },
       false},
      {"cut in the copy of traphistory", cut_in("traphistory", "n", 12345), false},
      {"cut in the copy of users, which has no integer key", cut_in("users", "login", 1), false},
      {"copies done, the last one not recorded",
       [&] {
         std::string record = CopiedUpTo("");
         return record.substr(0, record.rfind("copied "));
       },
       false},
      {"cut in the dump",
       [&] {
         const std::string record = CopiedUpTo("");
         dump_ran();
         return record;
       },
       false},
      {"record deleted, marker not",
       [&] {
         CopiedUpTo("");
         dump_ran();
         return std::string();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Execute("DROP DATABASE IF EXISTS tarvix");
    db_.Execute("CREATE DATABASE tarvix");
    db_.Execute("USE tarvix");
    CreateTables(db_);
    db_.Execute(
        "INSERT INTO devices (n, name, isgroup, parentnum, ip) VALUES (5, \"d5\", 0, 0,"
        " \"10.0.0.5\"), (6, \"d6\", 0, 0, \"10.0.0.6\")");
    db_.Execute(
        "INSERT INTO users VALUES (\"admin\", \"pw\", 0, \"\", 0),"
        " (\"viewer\", \"pw2\", 1, \"\", 0)");
    db_.Execute("INSERT INTO settings2 (n, name, value) VALUES (1, \"ping_time\", 30)");
    test::FillTrapHistory(db_, 25000);
    db_.Execute("CREATE TABLE menufiles (n INTEGER, name NVARCHAR(50))");
    db_.Execute("INSERT INTO menufiles VALUES (7, 'original')");
    const auto devices = db_.Query("SELECT * FROM devices ORDER BY n");
    const auto users = db_.Query("SELECT * FROM users ORDER BY login");
    const auto settings2 = db_.Query("SELECT * FROM settings2 ORDER BY n");
    const std::string history = test::TableChecksum(db_, "traphistory");
    Touch(".need_update_db");
    Touch(".mysql_uses");
    WriteDump({"CREATE TABLE menufiles (n INTEGER, name NVARCHAR(50));",
               "INSERT INTO menufiles VALUES (1, 'dump');"});
    fs::remove(UsesFile(home_.str(), ".upgrade_stamp"));
    const std::string record = c.arrange();
    if (!record.empty()) std::ofstream(UsesFile(home_.str(), ".upgrade_stamp")) << record;

    RunSchemaMaintenance(db_, settings_);

    EXPECT_EQ(db_.Query("SELECT * FROM devices ORDER BY n"), devices);
    EXPECT_EQ(db_.Query("SELECT * FROM users ORDER BY login"), users);
    EXPECT_EQ(db_.Query("SELECT * FROM settings2 ORDER BY n"), settings2);
    EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM traphistory")[0][0], "25000");
    EXPECT_EQ(test::TableChecksum(db_, "traphistory"), history);
    // The dump's table once, the original under the stamp.
    EXPECT_EQ(db_.Query("SELECT * FROM menufiles"), (std::vector<Connection::Row>{{"1", "dump"}}));
    const std::string original = "menufiles_" + stamp;
    EXPECT_EQ(HasTable(original) ? db_.Query("SELECT * FROM " + original)
                                 : std::vector<Connection::Row>{},
              (std::vector<Connection::Row>{{"7", "original"}}));
    std::set<std::string> stamps;
    for (const std::string& t : Tables()) {
      std::smatch m;
      if (std::regex_match(t, m, std::regex(".*_(\\d{12})"))) stamps.insert(m[1]);
    }
    EXPECT_EQ(stamps.size(), c.new_stamp ? 2u : 1u);
    EXPECT_TRUE(stamps.count(stamp));
    EXPECT_FALSE(Exists(".upgrade_stamp"));
    EXPECT_FALSE(Exists(".need_update_db"));
  }
}

// The last chunk of a killed run may still be open on the server when the
// next run goes on (a server without the lock of the maintenance: a Galera
// node). Its rows commit while the new chunk waits for them: the copy goes
// on after them and every row is there once.
TEST_F(MaintenanceTest, ResumedCopyGoesOnAfterAChunkCommittedMeanwhile) {
  CreateTables(db_);
  test::FillTrapHistory(db_, 25000);
  const std::string history = test::TableChecksum(db_, "traphistory");
  Touch(".mysql_uses");
  SetLogLevel(1);
  OpenServiceLog((home_.path() / "logs").string(), "T");
  std::ofstream(UsesFile(home_.str(), ".upgrade_stamp")) << CopiedUpTo("traphistory");
  CopyBackRows("traphistory", " ORDER BY n LIMIT 5000");

  std::promise<void> chunk_open;
  std::thread killed_run([&] {
    Connection other(test::TestDbSettings());
    other.Connect();
    other.Execute("USE tarvix");
    other.Execute("BEGIN");
    other.Execute("INSERT INTO traphistory SELECT * FROM traphistory_" + std::string(kCutStamp) +
                  " WHERE n > (SELECT MAX(n) FROM traphistory) ORDER BY n LIMIT 10000");
    chunk_open.set_value();
    // Commits once the next run's chunk is on its way: it read the highest
    // key before these rows were in and must wait for them.
    EXPECT_TRUE(test::WaitFor(
        [&] {
          return other.Query(
                     "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE"
                     " INFO LIKE 'INSERT INTO `traphistory`%'")[0][0] != "0";
        },
        60s));
    other.Execute("COMMIT");
  });
  chunk_open.get_future().wait();
  RunSchemaMaintenance(db_, settings_);
  killed_run.join();

  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM traphistory")[0][0], "25000");
  EXPECT_EQ(test::TableChecksum(db_, "traphistory"), history);
  EXPECT_NE(test::ReadWholeFile(ServiceLogPath())
                .find("Upgrade: traphistory: rows copied meanwhile by another session, 15000 of"
                      " 25000 rows now, going on after key "),
            std::string::npos);
  EXPECT_FALSE(Exists(".upgrade_stamp"));
}

// A record that cannot be read stops the upgrade before anything moves.
TEST_F(MaintenanceTest, UnreadableUpgradeRecordChangesNothing) {
  CreateTables(db_);
  Touch(".mysql_uses");
  std::ofstream(UsesFile(home_.str(), ".upgrade_stamp")) << "2001020304\n";
  const auto tables = Tables();
  EXPECT_THROW(RunSchemaMaintenance(db_, settings_), MaintenanceError);
  EXPECT_EQ(Tables(), tables);
  EXPECT_TRUE(Exists(".need_update_db"));
  EXPECT_TRUE(Exists(".upgrade_stamp"));
}

TEST_F(MaintenanceTest, DumpLinesAreTrimmedAndShortOnesSkipped) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // nothing: no dump file
    DumpMode mode;
    int executed;
  } cases[] = {
      // "abcd" would fail and end the dump if it were executed.
      {"four characters skipped, five executed",
       {"abcd", " \t DO 1; \t", "USE tarvix;"},
       DumpMode::kStopAtFirstFailure,
       2},
      {"first failure ends the dump",
       {"DO 1;", "DO x;", "DO 2;"},
       DumpMode::kStopAtFirstFailure,
       1},
      {"tolerant dump goes on", {"DO 1;", "DO x;", "DO 2;"}, DumpMode::kTolerant, 2},
      {"no dump file", {}, DumpMode::kTolerant, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(UsesFile(home_.str(), "db_tarvix.sql"));
    if (!c.lines.empty()) WriteDump(c.lines);
    EXPECT_EQ(ApplyDump(db_, home_.str(), c.mode), c.executed);
    ExpectServiceSession();
  }
}

TEST(UpgradeStamp, TwoDigitsPerField) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 3;
  t.tm_hour = 21;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(UpgradeStamp(t), "261203210405");
}

}  // namespace
}  // namespace vd
