#include "db/schema.h"

#include <gtest/gtest.h>

#include "../../tests/support/test_env.h"

namespace vd {
namespace {

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Connect();
    db_.Execute("DROP DATABASE IF EXISTS vd_schema_test");
    db_.Execute("CREATE DATABASE vd_schema_test");
    db_.Execute("USE vd_schema_test");
  }
  void TearDown() override { db_.Execute("DROP DATABASE IF EXISTS vd_schema_test"); }

  std::string ShowCreateAll() {
    std::string all;
    for (const std::string& table : CreationTables()) {
      all += db_.Query("SHOW CREATE TABLE " + table)[0][1] + "\n";
    }
    return all;
  }

  Connection db_{test::TestDbSettings()};
};

TEST_F(SchemaTest, FifteenTablesInOrderAndASecondRunChangesNothing) {
  ASSERT_EQ(CreationStatements().size(), 15u);
  ASSERT_EQ(CreationTables().size(), 15u);
  for (size_t i = 0; i < CreationStatements().size(); ++i) {
    SCOPED_TRACE(CreationTables()[i]);
    EXPECT_EQ(CreationStatements()[i].rfind("CREATE TABLE IF NOT EXISTS " + CreationTables()[i], 0), 0u);
  }
  CreateTables(db_);
  EXPECT_EQ(db_.Query("SHOW TABLES").size(), 15u);
  db_.Execute("INSERT INTO traplist (oid, devcode, level) VALUES (\"1.3.6\", 7, 2)");
  const std::string before = ShowCreateAll();
  CreateTables(db_);
  EXPECT_EQ(ShowCreateAll(), before);
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM traplist")[0][0], "1");
}

TEST_F(SchemaTest, DefaultsHoldIncludingTheDoubleQuotedOnes) {
  CreateTables(db_);
  db_.Execute("INSERT INTO traplist (oid, devcode, level) VALUES (\"1.3.6\", 7, 2)");
  db_.Execute("INSERT INTO devices (name, isgroup, parentnum) VALUES (\"d\", 0, 0)");
  db_.Execute("INSERT INTO traphistory_buf (host) VALUES (\"127.0.0.1\")");
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  } cases[] = {
      {"SELECT level2, param, ena, id FROM traplist", {"-1", "0", "1", "1"}},
      {"SELECT online, trap_en FROM devices", {"0", "1"}},
      {"SELECT device, ndevice, permit FROM traphistory_buf", {"0", "-1", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto rows = db_.Query(c.query);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], c.expected);
  }
}

TEST_F(SchemaTest, LegacyUsersTableHasThreeColumns) {
  db_.Execute(kLegacyUsersStatement);
  auto cols = db_.Query("SHOW COLUMNS FROM users");
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[0][0], "login");
  EXPECT_EQ(cols[2][0], "simpleuser");
}

}  // namespace
}  // namespace vd
