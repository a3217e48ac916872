// StoreTrap on the test database: the repair paths and their log lines.
#include <gtest/gtest.h>

#include "../support/child_process.h"
#include "../support/tarvix_db.h"
#include "../support/test_env.h"
#include "base/log.h"
#include "traps/trap_store.h"

namespace vd {
namespace {

class StoreTrapTest : public testing::Test {
 protected:
  void SetUp() override {
    test::PrepareTrapDatabase(db_, {});
    DropTriggers();
    db_.Execute("DELETE FROM traphistory_buf");
    SetLogLevel(1);
    OpenServiceLog(logs_.str(), "test");
  }
  void TearDown() override { DropTriggers(); }

  void DropTriggers() {
    db_.Execute("DROP TRIGGER IF EXISTS vd_test_no_insert");
    db_.Execute("DROP TRIGGER IF EXISTS vd_test_no_update");
  }

  TrapRow Raising() {
    TrapRow row;
    row.host = "10.0.0.1";
    row.location = "s.1";
    row.oid = "1.3.6.1.4.1.99.0.3";
    row.flag = "1";
    row.pdu_type = 7;
    row.device = "50";
    return row;
  }

  std::vector<std::string> Flags() {
    std::vector<std::string> flags;
    for (const auto& row : db_.Query("SELECT flag FROM traphistory_buf ORDER BY n"))
      flags.push_back(row[0]);
    return flags;
  }

  std::string Log() { return test::ReadWholeFile(ServiceLogPath()); }

  Connection db_{test::TestDbSettings()};
  test::TempDir logs_{"vd_store_logs"};
};

TEST_F(StoreTrapTest, AFailedInsertRepairsTheTableAndIsNotRetried) {
  ASSERT_EQ(StoreTrap(db_, Raising()), StoreResult::kStored);
  db_.Execute(
      "CREATE TRIGGER vd_test_no_insert BEFORE INSERT ON traphistory_buf FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no insert'");
  EXPECT_EQ(StoreTrap(db_, Raising()), StoreResult::kInsertFailed);
  // The raise ran before the insert failed.
  EXPECT_EQ(Flags(), (std::vector<std::string>{"7"}));
  const std::string log = Log();
  EXPECT_NE(log.find("   REPAIR TABLE traphistory_buf INSERT\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("HYst"), std::string::npos) << log;
}

TEST_F(StoreTrapTest, AFailedUpdateRepairsAndSkipsTheInsert) {
  ASSERT_EQ(StoreTrap(db_, Raising()), StoreResult::kStored);
  db_.Execute(
      "CREATE TRIGGER vd_test_no_update BEFORE UPDATE ON traphistory_buf FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no update'");
  EXPECT_EQ(StoreTrap(db_, Raising()), StoreResult::kUpdateFailed);
  EXPECT_EQ(Flags(), (std::vector<std::string>{"1"}));
  const std::string log = Log();
  const size_t hyst = log.find("   REPAIR TABLE traphistory_buf HYst\r\n");
  ASSERT_NE(hyst, std::string::npos) << log;
  EXPECT_NE(log.find("   HySt!\r\n", hyst), std::string::npos) << log;
  // The connection is usable afterwards.
  DropTriggers();
  EXPECT_EQ(StoreTrap(db_, Raising()), StoreResult::kStored);
  EXPECT_EQ(Flags(), (std::vector<std::string>{"7", "1"}));
}

// Several traps in one query: the failing statement is charged to its trap,
// that trap is repaired, and the traps after it are sent again.
TEST_F(StoreTrapTest, ABatchChargesAFailureToItsTrapAndRunsTheRest) {
  test::AddFaultTriggers(db_);
  db_.Execute(
      "INSERT INTO traphistory_buf (host, location, oid, flag) VALUES ('10.0.0.1', 'bad update', "
      "'1.3.6.1.4.1.99.0.3', 1)");
  struct Case {
    const char* location;
    const char* flag;
    StoreResult result;
  };
  const std::vector<Case> traps = {
      {"a", "1", StoreResult::kStored},
      {"bad insert", "1", StoreResult::kInsertFailed},
      {"b", "0", StoreResult::kStored},
      {"bad update", "0", StoreResult::kUpdateFailed},  // its clear meets row 1
      {"c", "1", StoreResult::kStored},
  };
  std::vector<TrapStatements> statements;
  for (const auto& trap : traps) {
    TrapRow row = Raising();
    row.location = trap.location;
    row.flag = trap.flag;
    statements.push_back(BuildTrapStatements(
        row, "2026-12-13 01:02:03", [this](std::string_view text) { return db_.Escape(text); }));
  }
  for (bool multi : {true, false}) {
    SCOPED_TRACE(multi ? "one query" : "one by one");
    db_.Execute("DELETE FROM traphistory_buf WHERE location <> 'bad update'");
    db_.SetMultiStatements(multi);
    std::vector<StoreResult> results;
    StoreTraps(db_, statements, [&results](StoreResult r) { results.push_back(r); });
    ASSERT_EQ(results.size(), traps.size());
    for (size_t i = 0; i < traps.size(); ++i) EXPECT_EQ(results[i], traps[i].result) << i;
    std::vector<std::string> stored;
    for (const auto& row : db_.Query("SELECT location, flag FROM traphistory_buf ORDER BY n"))
      stored.push_back(row[0] + "=" + row[1]);
    EXPECT_EQ(stored, (std::vector<std::string>{"bad update=1", "a=1", "b=0", "c=1"}));
  }
  const std::string log = Log();
  const size_t insert = log.find("   REPAIR TABLE traphistory_buf INSERT\r\n");
  const size_t hyst = log.find("   REPAIR TABLE traphistory_buf HYst\r\n", insert);
  ASSERT_NE(hyst, std::string::npos) << log;
  EXPECT_NE(log.find("   HySt!\r\n", hyst), std::string::npos) << log;
}

// A statement of the caller's after the traps (the journal position): in
// their query, run once also when a trap in front of it is repaired and the
// rest sent again; when it fails, the traps keep their results and the
// caller hears the error.
TEST_F(StoreTrapTest, AStatementAfterTheTrapsRunsOnceAndItsFailureIsThrown) {
  db_.Execute(kJournalPositionTable);
  test::AddFaultTriggers(db_);
  std::vector<TrapStatements> statements;
  for (const char* location : {"a", "bad insert", "c"}) {
    TrapRow row = Raising();
    row.location = location;
    statements.push_back(BuildTrapStatements(
        row, "2026-12-13 01:02:03", [this](std::string_view text) { return db_.Escape(text); }));
  }
  const std::string count_runs =
      "INSERT INTO vd_trap_journal (id, seq, pos) VALUES (\"ffffffffffffffff\", 1, 1) ON "
      "DUPLICATE KEY UPDATE pos=pos+1;";
  const std::vector<StoreResult> expected = {StoreResult::kStored, StoreResult::kInsertFailed,
                                             StoreResult::kStored};
  for (bool multi : {true, false}) {
    SCOPED_TRACE(multi ? "one query" : "one by one");
    db_.SetMultiStatements(multi);
    db_.Execute("DELETE FROM traphistory_buf");
    db_.Execute("DELETE FROM vd_trap_journal WHERE id = \"ffffffffffffffff\"");
    std::vector<StoreResult> results;
    StoreTraps(
        db_, statements, [&results](StoreResult r) { results.push_back(r); }, count_runs);
    EXPECT_EQ(results, expected);
    EXPECT_EQ(db_.Query("SELECT pos FROM vd_trap_journal WHERE id = \"ffffffffffffffff\""),
              (std::vector<Connection::Row>{{"1"}}));

    db_.Execute("DELETE FROM traphistory_buf");
    results.clear();
    EXPECT_THROW(StoreTraps(
                     db_, statements, [&results](StoreResult r) { results.push_back(r); },
                     "INSERT INTO vd_no_such_table VALUES (1);"),
                 DbError);
    EXPECT_EQ(results, expected);
    EXPECT_EQ(db_.Query("SELECT location FROM traphistory_buf ORDER BY n"),
              (std::vector<Connection::Row>{{"a"}, {"c"}}));
  }
}

TEST_F(StoreTrapTest, ClearKeepsBit8AndRaiseSupersedesOnly1And9) {
  for (int flag : {1, 7, 9, 15, 5, 13, 17, 23, 129, 0, 4}) {
    db_.Execute(
        "INSERT INTO traphistory_buf (host, location, oid, flag) VALUES ('10.0.0.1', 's.1', "
        "'1.3.6.1.4.1.99.0.3', " +
        std::to_string(flag) + ")");
  }
  TrapRow raise = Raising();
  ASSERT_EQ(StoreTrap(db_, raise), StoreResult::kStored);
  EXPECT_EQ(Flags(), (std::vector<std::string>{"7", "7", "7", "15", "5", "13", "17", "23", "129",
                                               "0", "4", "1"}));
  TrapRow clear = Raising();
  clear.flag = "0";
  ASSERT_EQ(StoreTrap(db_, clear), StoreResult::kStored);
  EXPECT_EQ(Flags(), (std::vector<std::string>{"5", "5", "5", "13", "5", "13", "17", "23", "129",
                                               "0", "4", "5", "0"}));
}

// The clear statement as sent changes the same rows, to the same flags, as
// its plain form "((flag & 151)=1 or (flag & 151)=7)" for every flag value,
// and never a row of another location.
TEST_F(StoreTrapTest, TheIndexServedClearChangesTheRowsOfThePlainForm) {
  EnsureTrapBufferIndex(db_);
  std::vector<std::string> flags = {"NULL", "-2147483648", "-2147483647", "2147483646",
                                    "2147483647"};
  for (int flag = -1000; flag <= 1000; ++flag) flags.push_back(std::to_string(flag));
  const auto fill = [&] {
    db_.Execute("DELETE FROM traphistory_buf");
    for (const char* location : {"s.1", "s.2"}) {
      std::string insert = "INSERT INTO traphistory_buf (host, location, oid, flag) VALUES ";
      for (size_t i = 0; i < flags.size(); ++i) {
        insert += std::string(i ? "," : "") + "('10.0.0.1', '" + location +
                  "', '1.3.6.1.4.1.99.0.3', " + flags[i] + ")";
      }
      db_.Execute(insert);
    }
  };
  const auto result = [&] {
    return db_.Query("SELECT location, flag FROM traphistory_buf ORDER BY n");
  };
  const auto escape = [this](std::string_view text) { return db_.Escape(text); };
  const std::string sent = ClearStatement("10.0.0.1", "s.1", "1.3.6.1.4.1.99.0.3", escape);
  ASSERT_NE(sent.find(" and ((flag IN (1,7,9,15) or flag BETWEEN 33 AND 111 or "),
            std::string::npos)
      << sent;

  fill();
  db_.Execute(
      "update traphistory_buf set flag=((flag & 8) | 5) where host=\"10.0.0.1\" and "
      "location=\"s.1\" and oid=\"1.3.6.1.4.1.99.0.3\" and ((flag & 151)=1 or (flag & 151)=7);");
  const auto plain = result();
  size_t changed = 0;
  for (size_t i = 0; i < flags.size(); ++i)
    changed += plain[i][1] != (flags[i] == "NULL" ? "" : flags[i]);
  EXPECT_GT(changed, 16u);  // the values of 0..255 and many beyond

  fill();
  db_.Execute(sent);
  EXPECT_EQ(result(), plain);

  // With the rows of a storm (many cleared rows of one alarm, a few active)
  // the server reads it through the index, by ranges of flag.
  db_.Execute("DELETE FROM traphistory_buf");
  std::string insert = "INSERT INTO traphistory_buf (host, location, oid, flag) VALUES ";
  for (int i = 0; i < 3000; ++i) {
    insert += std::string(i ? "," : "") + "('10.0.0.2', 's.1', '1.3.6.1.4.1.99.0.3', " +
              (i % 1000 == 999 ? "1" : (i % 2 ? "5" : "0")) + ")";
  }
  db_.Execute(insert);
  db_.Execute("ANALYZE TABLE traphistory_buf");
  // (Another host: the rows deleted above may still be in the index.)
  const auto plan =
      db_.Query("EXPLAIN " + ClearStatement("10.0.0.2", "s.1", "1.3.6.1.4.1.99.0.3", escape));
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0][5], kTrapBufferIndexName);
  EXPECT_EQ(plan[0][3], "range");

  // The statements of several alarms, as many as one takes, over the rows of
  // a long storm of 64 alarms: read by ranges too, not by a scan.
  db_.Execute("DELETE FROM traphistory_buf");
  std::vector<AlarmKey> keys;
  for (int k = 0; k < 64; ++k)
    keys.push_back({"10.0.0.3", "s." + std::to_string(k), "1.3.6.1.4.1.99.0.3"});
  for (int chunk = 0; chunk < 8; ++chunk) {
    std::string rows = "INSERT INTO traphistory_buf (host, location, oid, flag) VALUES ";
    for (int i = 0; i < 2000; ++i) {
      rows += std::string(i ? "," : "") + "('10.0.0.3', 's." +
              std::to_string((chunk * 2000 + i) % 64) + "', '1.3.6.1.4.1.99.0.3', " +
              (i % 500 == 7 ? "1" : (i % 3 ? "5" : "13")) + ")";
    }
    db_.Execute(rows);
  }
  db_.Execute("ANALYZE TABLE traphistory_buf");
  const auto first = [&](size_t n) {
    return std::vector<AlarmKey>(keys.begin(), keys.begin() + n);
  };
  for (const std::string& statement :
       {ClearStatement(first(kClearKeysPerStatement), escape),
        RaiseThenClearStatement(first(kClearKeysPerStatement), escape),
        RaiseStatement(first(kRaiseKeysPerStatement), escape)}) {
    SCOPED_TRACE(statement.substr(0, 60));
    const auto several = db_.Query("EXPLAIN " + statement);
    ASSERT_EQ(several.size(), 1u);
    EXPECT_EQ(several[0][5], kTrapBufferIndexName);
    EXPECT_EQ(several[0][3], "range");
  }
}

}  // namespace
}  // namespace vd
