#include "db/connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>
#include <thread>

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

#ifndef NDEBUG
// Debug builds stop a use of the connection from a thread other than its
// creator's before it reaches the client library.
TEST(ConnectionDeathTest, UseOffTheOwningThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Connection db(test::TestDbSettings());
  db.Connect();
  EXPECT_DEATH(
      {
        std::thread other([&] { db.Execute("SELECT 1"); });
        other.join();
      },
      "Connection::Execute called off its owning thread");
  EXPECT_DEATH(
      {
        std::thread other([&] { db.EnsureConnected(); });
        other.join();
      },
      "Connection::EnsureConnected called off its owning thread");
  db.Execute("SELECT 1");  // the owner goes on
}
#endif

// A batch runs in order and stops at the first statement that fails, in one
// query (multi-statements on) and one statement at a time (off) alike.
TEST(Connection, ExecuteBatchRunsInOrderAndStopsAtTheFirstFailure) {
  Connection db(test::TestDbSettings());
  db.Connect();
  db.Execute("CREATE DATABASE IF NOT EXISTS vd_conn_batch");
  db.Execute("USE vd_conn_batch");
  const std::string bad = "INSERT INTO no_such_table VALUES (1);";
  struct Case {
    const char* name;
    std::vector<std::string> statements;  // "+v" inserts v, "bad" fails
    size_t succeeded;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"all succeed", {"+a", "+b", "+c"}, 3, {"a", "b", "c"}},
      {"one statement", {"+a"}, 1, {"a"}},
      {"first fails", {"bad", "+a", "+b"}, 0, {}},
      {"middle fails", {"+a", "+b", "bad", "+c", "+d"}, 2, {"a", "b"}},
      {"last fails", {"+a", "bad"}, 1, {"a"}},
      {"empty", {}, 0, {}},
  };
  for (bool multi : {true, false}) {
    db.SetMultiStatements(multi);
    EXPECT_EQ(db.multi_statements(), multi);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (multi ? ", one query" : ", one by one"));
      db.Execute("DROP TABLE IF EXISTS t");
      db.Execute("CREATE TABLE t (n INTEGER AUTO_INCREMENT PRIMARY KEY, a VARCHAR(20))");
      std::vector<std::string> statements;
      for (const auto& s : c.statements) {
        // Every other insert leaves out its ';'.
        statements.push_back(s == "bad" ? bad
                                        : "INSERT INTO t (a) VALUES (\"" + db.Escape(s.substr(1)) +
                                              "\")" + (statements.size() % 2 ? "" : ";"));
      }
      const Connection::BatchOutcome outcome = db.ExecuteBatch(statements);
      EXPECT_EQ(outcome.succeeded, c.succeeded);
      const bool fails = c.succeeded < c.statements.size();
      ASSERT_EQ(outcome.error.has_value(), fails);
      if (fails) {
        EXPECT_NE(std::string(outcome.error->what()).find("no_such_table"), std::string::npos)
            << outcome.error->what();
      } else {
        EXPECT_EQ(db.affected_rows(), c.succeeded);
      }
      // Every result was read: the connection takes the next statement.
      std::vector<std::string> rows;
      for (const auto& row : db.Query("SELECT a FROM t ORDER BY n")) rows.push_back(row[0]);
      EXPECT_EQ(rows, c.rows);
    }
  }
  // A statement that returns rows (REPAIR TABLE) is drained inside a batch.
  db.SetMultiStatements(true);
  const auto repaired = db.ExecuteBatch({"REPAIR TABLE t;", "INSERT INTO t (a) VALUES ('z');"});
  EXPECT_EQ(repaired.succeeded, 2u);
  EXPECT_FALSE(repaired.error.has_value());
  // While off, the server refuses two statements in one query.
  db.SetMultiStatements(false);
  EXPECT_THROW(db.Execute("SELECT 1; SELECT 2"), DbError);
  EXPECT_EQ(db.Query("SELECT COUNT(*) FROM t")[0][0], "1");
  db.Execute("DROP DATABASE vd_conn_batch");
}

TEST(Connection, MultiStatementsAreOffAfterAReconnect) {
  Connection db(test::TestDbSettings());
  db.Connect();
  db.Execute("CREATE DATABASE IF NOT EXISTS tarvix");
  db.SetMultiStatements(true);
  db.Execute("SELECT 1; SELECT 2");
  Connection killer(test::TestDbSettings());
  killer.Connect();
  killer.Execute("KILL " + std::to_string(db.thread_id()));
  db.EnsureConnected();
  EXPECT_FALSE(db.multi_statements());
  EXPECT_THROW(db.Execute("SELECT 1; SELECT 2"), DbError);
}

// A session killed mid-work is a connection error, so the trap store spools
// instead of repairing; once marked down, every user fails at once with the
// outage's error, and only Reconnect connects again.
TEST(Connection, AConnectionMarkedDownFailsAtOnceUntilReconnected) {
  Connection db(test::TestDbSettings());
  db.Connect();
  Connection killer(test::TestDbSettings());
  killer.Connect();
  killer.Execute("CREATE DATABASE IF NOT EXISTS tarvix");
  killer.Execute("KILL " + std::to_string(db.thread_id()));
  try {
    db.Execute("SELECT 1");
    FAIL() << "the killed session answered";
  } catch (const DbError& e) {
    EXPECT_TRUE(IsConnectionError(e)) << e.code() << " " << e.what();
    db.MarkDown(e);
  }
  EXPECT_TRUE(db.down());
  for (const auto& use : std::vector<std::function<void()>>{
           [&] { db.EnsureConnected(); }, [&] { db.Execute("SELECT 1"); },
           [&] { db.Query("SELECT 1"); }, [&] { db.Escape("x"); }}) {
    try {
      use();
      ADD_FAILURE() << "a use of the connection went through while it is down";
    } catch (const DbError& e) {
      EXPECT_TRUE(IsConnectionError(e)) << e.code() << " " << e.what();
    }
  }
  EXPECT_FALSE(IsConnectionError(DbError(1146, "Table doesn't exist")));
  EXPECT_FALSE(IsConnectionError(DbError(1644, "signalled by a trigger")));
  db.Reconnect();
  EXPECT_FALSE(db.down());
  EXPECT_EQ(db.Query("SELECT DATABASE()")[0][0], "tarvix");
}

}  // namespace
}  // namespace vd
