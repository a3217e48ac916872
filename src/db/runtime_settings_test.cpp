#include "db/runtime_settings.h"

#include <gtest/gtest.h>

#include "../../tests/support/test_env.h"
#include "db/schema.h"

namespace vd {
namespace {

class RuntimeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Connect();
    db_.Execute("DROP DATABASE IF EXISTS vd_runtime_test");
    db_.Execute("CREATE DATABASE vd_runtime_test");
    db_.Execute("USE vd_runtime_test");
  }
  void TearDown() override { db_.Execute("DROP DATABASE IF EXISTS vd_runtime_test"); }

  void FreshTables(bool text_values) {
    db_.Execute("DROP TABLE IF EXISTS settings2, settings");
    db_.Execute(CreationStatements()[5]);  // settings2
    db_.Execute(CreationStatements()[6]);  // settings
    if (text_values) {
      // As a web application might have left them: values that are not integers.
      db_.Execute("ALTER TABLE settings2 MODIFY value NVARCHAR(20) NOT NULL");
      db_.Execute("ALTER TABLE settings MODIFY trap_req NVARCHAR(20) NOT NULL");
    }
  }

  Connection db_{test::TestDbSettings()};
};

TEST_F(RuntimeSettingsTest, ValuesAndFallbacks) {
  struct Case {
    const char* name;
    bool text_values;
    std::string settings2_rows;  // VALUES list, or empty
    std::vector<std::string> trap_reqs;
    std::optional<int64_t> monitor_ms;
    int64_t trap_ms;
    std::optional<int32_t> ena;
    std::optional<int32_t> max_rows;
    bool defaults_inserted;
  } cases[] = {
      // clang-format off
      {"empty tables", false, "", {}, std::nullopt, 60000, std::nullopt, std::nullopt, true},
      {"all present", false,
       "(1,'ping_time',30),(4,'need_close',1),(5,'cnt_bkp',500),(6,'other',7)", {"120"}, 30000,
       120000, 1, 500, false},
      {"ping_time 0 stops the monitor", false, "(1,'ping_time',0)", {"0"}, 0, 0, std::nullopt,
       std::nullopt, false},
      {"cnt_bkp alone marks the table initialised", false, "(7,'cnt_bkp',100)", {},
       std::nullopt, 60000, std::nullopt, 100, false},
      {"names compare with letter case", false, "(10,'Ping_Time',5)", {}, std::nullopt, 60000,
       std::nullopt, std::nullopt, true},
      {"first settings row", false, "(1,'need_close',0)", {"45", "90"}, std::nullopt, 45000, 0,
       std::nullopt, false},
      {"not integers", true, "(1,'ping_time','abc'),(2,'need_close','x'),(3,'cnt_bkp','')",
       {"'zz'"}, 60000, 60000, 0, 4000, false},
      {"blanks and sign", true, "(1,'ping_time',' 15 '),(2,'cnt_bkp','+9')", {"'1.5'"}, 15000,
       60000, std::nullopt, 9, false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTables(c.text_values);
    if (!c.settings2_rows.empty()) {
      db_.Execute("INSERT INTO settings2 (n, name, value) VALUES " + c.settings2_rows);
    }
    for (size_t i = 0; i < c.trap_reqs.size(); ++i) {
      db_.Execute("INSERT INTO settings VALUES (" + std::to_string(i) + ", " + c.trap_reqs[i] +
                  ", 0, 'wav', 'map', 1, 1, NULL, 5)");
    }
    // The reload's read first: the same values, nothing written.
    const auto rows_before = db_.Query("SELECT n, name, value FROM settings2 ORDER BY n");
    const RuntimeSettings r = ReadRuntimeSettingsOnly(db_);
    EXPECT_EQ(db_.Query("SELECT n, name, value FROM settings2 ORDER BY n"), rows_before);
    EXPECT_EQ(r.monitor_interval_ms, c.monitor_ms);
    EXPECT_EQ(r.trap_interval_ms, c.trap_ms);
    EXPECT_EQ(r.ena_snmp_trap_db, c.ena);
    EXPECT_EQ(r.max_rows_traps, c.max_rows);
    EXPECT_FALSE(r.defaults_inserted);

    const RuntimeSettings s = ReadRuntimeSettings(db_);
    EXPECT_EQ(s.monitor_interval_ms, c.monitor_ms);
    EXPECT_EQ(s.trap_interval_ms, c.trap_ms);
    EXPECT_EQ(s.ena_snmp_trap_db, c.ena);
    EXPECT_EQ(s.max_rows_traps, c.max_rows);
    EXPECT_EQ(s.defaults_inserted, c.defaults_inserted);
    const auto defaults = db_.Query(
        "SELECT n, name, value FROM settings2 WHERE n IN (1, 2, 3) AND name IN"
        " ('ping_time', 'trap_recov', 'trap_remov') ORDER BY n");
    if (c.defaults_inserted) {
      EXPECT_EQ(defaults,
                (std::vector<Connection::Row>{
                    {"1", "ping_time", "60"}, {"2", "trap_recov", "0"}, {"3", "trap_remov", "0"}}));
    }
  }
}

TEST_F(RuntimeSettingsTest, DefaultRowOnATakenKeyRaisesTheDatabaseError) {
  FreshTables(false);
  db_.Execute("INSERT INTO settings2 (n, name, value) VALUES (2, 'something', 5)");
  try {
    ReadRuntimeSettings(db_);
    FAIL() << "no error";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("Duplicate entry '2'"), std::string::npos) << e.what();
  }
  // What ran before the collision stays.
  EXPECT_EQ(db_.Query("SELECT n, name FROM settings2 ORDER BY n"),
            (std::vector<Connection::Row>{{"1", "ping_time"}, {"2", "something"}}));
}

TEST(ParseSettingValue, BlanksAroundThenWholeTextOnly) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {{"60", 60},
               {"-5", -5},
               {" 7\t", 7},
               {"+3", 3},
               {"", std::nullopt},
               {"1.5", std::nullopt},
               {"12abc", std::nullopt},
               {"2147483647", 2147483647},
               {"2147483648", std::nullopt},
               {"--1", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSettingValue(c.text), c.value);
  }
}

}  // namespace
}  // namespace vd
