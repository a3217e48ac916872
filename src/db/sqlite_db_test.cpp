#include "db/sqlite_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "../../tests/support/test_env.h"

namespace vd {
namespace {

// Writes a fresh SQLite file with the given statements.
void MakeSqliteFile(const std::string& path, const std::string& script) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
  sqlite3_close(db);
}

TEST(SqliteDatabase, WalksRowsInOrderWithNullAsEmptyText) {
  test::TempDir dir("vd_sqlite");
  const std::string file = dir.str() + "/a.s3db";
  MakeSqliteFile(file,
                 "CREATE TABLE t (a INTEGER, b TEXT);"
                 "INSERT INTO t VALUES (3, 'x'), (1, NULL), (2, 'Привет');");
  SqliteDatabase db;
  db.Open(file);
  auto rows = db.Query("SELECT a, b FROM t ORDER BY rowid");
  std::vector<std::pair<std::string, std::string>> seen;
  std::vector<bool> nulls;
  for (; !rows.Eof(); rows.Next()) {
    seen.emplace_back(rows.FieldAsString(0), rows.FieldAsString(1));
    nulls.push_back(rows.FieldIsNull(1));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"3", "x"}, {"1", ""}, {"2", "Привет"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(nulls, (std::vector<bool>{false, true, false}));
  auto empty = db.Query("SELECT a FROM t WHERE a > 10");
  EXPECT_TRUE(empty.Eof());
}

TEST(SqliteDatabase, ErrorsRaiseWithTheirTexts) {
  test::TempDir dir("vd_sqlite");
  const std::string file = dir.str() + "/a.s3db";
  MakeSqliteFile(file, "CREATE TABLE t (a INTEGER);");
  SqliteDatabase db;
  const std::string missing = dir.str() + "/missing.s3db";
  try {
    db.Open(missing);
    FAIL() << "opened a missing file";
  } catch (const SqliteException& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open database \"" + missing + "\"");
  }
  EXPECT_FALSE(std::filesystem::exists(missing));  // never created
  db.Open(file);
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELECT a FROM no_table", "no such table: no_table"},
      // Compiles, fails on its first step.
      {"SELECT abs(-9223372036854775807 - 1)", "integer overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      db.Query(c.sql);
      FAIL() << "no error";
    } catch (const SqliteException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Error: ") + c.message + "\r\n\r\n" + c.sql);
    }
  }
  EXPECT_THROW(db.ExecSQL("INSERT INTO t VALUES (1"), SqliteException);
}

TEST(SqliteDatabase, StepErrorInTheMiddleOfAWalkRaises) {
  test::TempDir dir("vd_sqlite");
  const std::string file = dir.str() + "/a.s3db";
  MakeSqliteFile(file,
                 "CREATE TABLE t (a INTEGER);"
                 "INSERT INTO t VALUES (1), (-9223372036854775807 - 1);");
  SqliteDatabase db;
  db.Open(file);
  auto rows = db.Query("SELECT abs(a) FROM t ORDER BY rowid");
  ASSERT_FALSE(rows.Eof());
  EXPECT_EQ(rows.FieldAsString(0), "1");
  EXPECT_THROW(rows.Next(), SqliteException);
  EXPECT_TRUE(rows.Eof());
}

}  // namespace
}  // namespace vd
