#include "db/connection.h"

#include <gtest/gtest.h>

#include "../../tests/support/test_env.h"

namespace vd {
namespace {

TEST(Connection, StatementsQueriesAndEscapingRoundTripCp1251) {
  Connection db(test::TestDbSettings());
  db.Connect();
  db.Execute("CREATE DATABASE IF NOT EXISTS vd_conn_test");
  db.Execute("USE vd_conn_test");
  db.Execute("DROP TABLE IF EXISTS t");
  db.Execute("CREATE TABLE t (a NVARCHAR(50), b INTEGER)");
  // Cyrillic cp1251, a double quote, a backslash and a statement fragment.
  const std::string value = "\xCF\xF0\xE8\xE2\xE5\xF2 \"x\\\"); DROP TABLE t; --";
  db.Execute("INSERT INTO t (a, b) VALUES (\"" + db.Escape(value) + "\", NULL)");
  EXPECT_EQ(db.affected_rows(), 1u);
  auto rows = db.Query("SELECT a, b FROM t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], value);
  EXPECT_EQ(rows[0][1], "");  // NULL reads as empty text
  // Non-strict session mode: an empty text into an integer column is taken.
  db.Execute("INSERT INTO t (a, b) VALUES (\"\", \"\")");
  // A statement that returns rows through Execute is drained.
  db.Execute("REPAIR TABLE t");
  db.Execute("SELECT 1");
  EXPECT_EQ(db.Query("SELECT @@SESSION.sql_mode")[0][0], "NO_ENGINE_SUBSTITUTION");
  EXPECT_THROW(db.Execute("SELECT * FROM no_such_table"), DbError);
  db.Execute("DROP DATABASE vd_conn_test");
}

TEST(Connection, EnsureConnectedReconnectsAfterTheSessionIsKilled) {
  Connection db(test::TestDbSettings());
  db.Connect();
  db.Execute("CREATE DATABASE IF NOT EXISTS tarvix");
  Connection killer(test::TestDbSettings());
  killer.Connect();
  killer.Execute("KILL " + std::to_string(db.thread_id()));
  db.EnsureConnected();
  const std::string cyrillic = "\xC0\xC1\xC2\xFF";
  auto rows = db.Query("SELECT \"" + db.Escape(cyrillic) + "\", DATABASE(), @@SESSION.sql_mode");
  EXPECT_EQ(rows[0][0], cyrillic);
  EXPECT_EQ(rows[0][1], "tarvix");
  EXPECT_EQ(rows[0][2], "NO_ENGINE_SUBSTITUTION");
}

TEST(Connection, UnreachableServerRaises) {
  DbSettings s = test::TestDbSettings();
  s.port = 1;  // nothing listens on port 1 of loopback
  Connection db(s);
  EXPECT_THROW(db.Connect(), DbError);
  EXPECT_FALSE(db.connected());
  // The reconnect of EnsureConnected raises to its caller as well.
  EXPECT_THROW(db.EnsureConnected(), DbError);
  EXPECT_FALSE(db.connected());
  EXPECT_THROW(db.Execute("SELECT 1"), DbError);
}

}  // namespace
}  // namespace vd
