#include "db/legacy_import.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "../../tests/support/test_env.h"
#include "db/schema.h"
#include "db/sqlite_db.h"

namespace vd {
namespace {

constexpr char kLegacySchema[] =
    "CREATE TABLE devices (n INTEGER PRIMARY KEY, name TEXT, alias TEXT, description TEXT, ip TEXT,"
    " port INTEGER, telport INTEGER, read_com TEXT, write_com TEXT, isgroup INTEGER,"
    " parentnum INTEGER, nmenufile INTEGER, protocol TEXT, gateip TEXT, settings TEXT,"
    " online INTEGER);"
    "CREATE TABLE settings (dev_level INTEGER, trap_req INTEGER, sound_on INTEGER, sound_ext TEXT,"
    " topo_map TEXT, topo_w INTEGER, topo_h INTEGER, ip_dev_if TEXT, refresh_time INTEGER);"
    "CREATE TABLE users (login TEXT, password TEXT, simpleuser INTEGER);";

// A MySQL database of its own with the fifteen tables, and a home folder
// holding the two legacy files.
class LegacyImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Connect();
    db_.Execute("DROP DATABASE IF EXISTS vd_legacy_test");
    db_.Execute("CREATE DATABASE vd_legacy_test");
    db_.Execute("USE vd_legacy_test");
    CreateTables(db_);
    std::filesystem::create_directories(home_.path() / "DB");
  }
  void TearDown() override { db_.Execute("DROP DATABASE IF EXISTS vd_legacy_test"); }

  // Writes both legacy files; `rows` fills the legacy snmp.s3db tables.
  void WriteLegacy(const std::string& rows) {
    for (const std::string& file : {LegacyDevicesFile(home_.str()), LegacyTrapFile(home_.str())}) {
      std::filesystem::remove(file);
      sqlite3* handle = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
      const std::string script = file == LegacyDevicesFile(home_.str()) ? kLegacySchema + rows : "";
      char* error = nullptr;
      ASSERT_EQ(sqlite3_exec(handle, script.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
      sqlite3_close(handle);
    }
  }

  Connection db_{test::TestDbSettings()};
  test::TempDir home_{"vd_legacy"};
};

TEST_F(LegacyImportTest, HostileAndCyrillicTextsArriveByteForByteAndNullStaysNull) {
  WriteLegacy(
      "INSERT INTO devices VALUES (7, 'Узел \"A\" \\ x\"); DROP TABLE devices; --', 'al''ias',"
      " 'Описание ✓', '10.0.0.1', NULL, 23, 'public', 'private', 0, 0, NULL, 'SNMP', NULL, '', "
      "129);"
      "INSERT INTO devices VALUES (3, 'Группа', NULL, NULL, NULL, 161, NULL, NULL, NULL, 1, 0, 2,"
      " NULL, NULL, NULL, 0);"
      "INSERT INTO users VALUES ('админ', 'p\"w\\', 0), ('guest', NULL, 1);");
  ImportLegacyData(db_, home_.str());

  auto devices = db_.Query(
      "SELECT n, name, alias, description, ip, port IS NULL, telport, nmenufile IS NULL, protocol,"
      " gateip, online, trap_en FROM devices ORDER BY n DESC");
  ASSERT_EQ(devices.size(), 2u);
  const std::vector<std::vector<std::string>> expected = {
      // cp1251: "Узел", a double quote, a backslash and the statement
      // fragment, intact; the check mark (not in cp1251) became '?'.
      {"7", "\xD3\xE7\xE5\xEB \"A\" \\ x\"); DROP TABLE devices; --", "al'ias",
       "\xCE\xEF\xE8\xF1\xE0\xED\xE8\xE5 ?", "10.0.0.1", "1", "23", "1", "SNMP", "", "129", "1"},
      {"3", "\xC3\xF0\xF3\xEF\xEF\xE0", "", "", "", "0", "", "0", "", "", "0", "1"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(devices[i], expected[i]);
  }
  // The users table now has the three legacy columns only.
  auto columns = db_.Query("SHOW COLUMNS FROM users");
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(
      db_.Query("SELECT login, password, simpleuser FROM users ORDER BY simpleuser"),
      (std::vector<Connection::Row>{{"\xE0\xE4\xEC\xE8\xED", "p\"w\\", "0"}, {"guest", "", "1"}}));
}

TEST_F(LegacyImportTest, SettingsRowReachesZeroOneOrSeveralMysqlRows) {
  struct Case {
    const char* existing;  // MySQL settings rows before the import
    std::vector<Connection::Row> expected;
  } cases[] = {
      {"", {{"5", "30", "1", "wav", "\xEA\xE0\xF0\xF2\xE0.gif", "800", "600", "10.1.1.1", "15"}}},
      {"(1, 99, 0, 'mp3', 'm', 1, 1, NULL, 99)",
       {{"5", "30", "1", "wav", "\xEA\xE0\xF0\xF2\xE0.gif", "800", "600", "10.1.1.1", "15"}}},
      {"(1, 99, 0, 'mp3', 'm', 1, 1, NULL, 99), (2, 98, 0, 'ogg', 'n', 2, 2, '', 98)",
       {{"1", "30", "1", "wav", "\xEA\xE0\xF0\xF2\xE0.gif", "800", "600", "10.1.1.1", "15"},
        {"2", "30", "1", "wav", "\xEA\xE0\xF0\xF2\xE0.gif", "800", "600", "10.1.1.1", "15"}}},
  };
  WriteLegacy(
      "INSERT INTO settings VALUES (5, 30, 1, 'wav', 'карта.gif', 800, 600, '10.1.1.1', 15);");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    db_.Execute("DELETE FROM settings");
    db_.Execute("DROP TABLE IF EXISTS users");
    db_.Execute(CreationStatements()[10]);
    if (*c.existing) db_.Execute(std::string("INSERT INTO settings VALUES ") + c.existing);
    ImportLegacyData(db_, home_.str());
    EXPECT_EQ(db_.Query("SELECT * FROM settings ORDER BY dev_level"), c.expected);
  }
}

TEST_F(LegacyImportTest, NonNumberInABareColumnAbortsNamingTableAndRow) {
  struct Case {
    const char* rows;
    const char* message;
    int devices_left;
  } cases[] = {
      {"INSERT INTO devices VALUES (1, 'a', '', '', '', 161, 23, '', '', 0, 0, 0, '', '', '', 0),"
       " (2, 'b', '', '', '', '1); DROP DATABASE vd_legacy_test; --', 23, '', '', 0, 0, 0, '', '',"
       " '', 0);",
       "Legacy import: table devices, row 2: column port is not a number: \"1); DROP DATABASE "
       "vd_legacy_test; --\"",
       1},
      {"INSERT INTO devices VALUES (1, 'a', '', '', '', 161, 23, '', '', 0, 0, 0, '', '', '', '');",
       "Legacy import: table devices, row 1: column online is not a number: \"\"", 0},
      {"INSERT INTO settings VALUES (1, 'x', 1, 'wav', 'm', 1, 1, '', 1);",
       "Legacy import: table settings, row 1: column trap_req is not a number: \"x\"", 0},
      {"INSERT INTO users VALUES ('a', 'b', 0), ('c', 'd', '0x1');",
       "Legacy import: table users, row 2: column simpleuser is not a number: \"0x1\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    db_.Execute("DELETE FROM devices");
    WriteLegacy(c.rows);
    try {
      ImportLegacyData(db_, home_.str());
      ADD_FAILURE() << "imported";
    } catch (const LegacyImportError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM devices")[0][0], std::to_string(c.devices_left));
  }
}

TEST_F(LegacyImportTest, BothFilesMustBePresent) {
  EXPECT_FALSE(LegacyFilesPresent(home_.str()));
  WriteLegacy("");
  EXPECT_TRUE(LegacyFilesPresent(home_.str()));
  std::filesystem::remove(LegacyTrapFile(home_.str()));
  EXPECT_FALSE(LegacyFilesPresent(home_.str()));
  // Opening the missing one fails with its name.
  EXPECT_THROW(ImportLegacyData(db_, home_.str()), SqliteException);
}

}  // namespace
}  // namespace vd
