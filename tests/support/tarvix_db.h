#pragma once

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "db/connection.h"
#include "db/db_session.h"
#include "db/schema.h"
#include "platform/main_loop.h"
#include "test_env.h"

namespace vd::test {

// Connects to the test server and selects the database "tarvix" with every
// table of the schema in place (existing tables and rows are kept).
inline void OpenTarvix(Connection& db) {
  db.Connect();
  db.Execute("CREATE DATABASE IF NOT EXISTS tarvix");
  db.Execute("USE tarvix");
  CreateTables(db);
}

// The same, with the listed tables emptied.
inline void PrepareTrapDatabase(Connection& db, std::initializer_list<const char*> empty_tables) {
  OpenTarvix(db);
  for (const char* table : empty_tables) db.Execute(std::string("DELETE FROM ") + table);
}

// `rows` rows in the traphistory table of the current database, made by
// doubling: large histories in a few statements (the keys have gaps).
inline void FillTrapHistory(Connection& db, int rows) {
  db.Execute(
      "INSERT INTO traphistory (dt, host, oid, params, flag) VALUES (\"2026-01-02 03:04:05\","
      " \"10.0.0.5\", \"1.3.6.1.6.3.1.1.5.3\", \"ifIndex=3\", 4)");
  for (int have = 1; have < rows; have *= 2) {
    db.Execute(
        "INSERT INTO traphistory (dt, host, oid, params, flag) SELECT dt, host, oid,"
        " CONCAT(params, n), flag FROM traphistory LIMIT " +
        std::to_string(std::min(have, rows - have)));
  }
}

// Triggers that make traphistory_buf of the current database refuse a
// statement, for the repair paths: the insert of a row at location
// 'bad insert', the update of a row at location 'bad update'.
inline void AddFaultTriggers(Connection& db) {
  db.Execute(
      "CREATE TRIGGER vd_test_no_insert BEFORE INSERT ON traphistory_buf FOR EACH ROW "
      "IF NEW.location = 'bad insert' THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no insert'; END IF");
  db.Execute(
      "CREATE TRIGGER vd_test_no_update BEFORE UPDATE ON traphistory_buf FOR EACH ROW "
      "IF OLD.location = 'bad update' THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no update'; END IF");
}

// CHECKSUM TABLE: equal for two tables of one definition holding the same
// rows, each as often.
inline std::string TableChecksum(Connection& db, const std::string& table) {
  return db.Query("CHECKSUM TABLE " + table).at(0).at(1);
}

// A database session on the test server's "tarvix" (or `database`),
// started: the loop is polled until it has connected. Throws DbError when it
// cannot.
inline std::unique_ptr<DbSession> StartTarvixSession(MainLoop& loop,
                                                     DbSessionSettings settings = {},
                                                     const std::string& database = "tarvix") {
  if (settings.hosts.empty()) {
    const DbSettings base = TestDbSettings();
    settings.hosts.push_back(DbHost{base.host, base.port});
    settings.connection.user = base.user;
  }
  if (!settings.connection.tcp_user_timeout_ms) settings.connection.tcp_user_timeout_ms = 10000;
  auto session = std::make_unique<DbSession>(loop, settings);
  session->UseDatabase(database);
  bool started = false;
  DbOutcome outcome;
  session->Start([&](const DbOutcome& o) {
    started = true;
    outcome = o;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!started && std::chrono::steady_clock::now() < deadline) {
    loop.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!started) throw DbError(0, "the database session did not start");
  if (!outcome.ok()) throw DbError(outcome.code, outcome.error);
  return session;
}

}  // namespace vd::test
