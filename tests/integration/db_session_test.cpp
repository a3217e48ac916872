// The database session against the test server: the order of units, the
// shared transaction, deadlocks and lock waits forced by a second
// connection, and a lost connection.
#include "db/db_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/tarvix_db.h"
#include "../support/test_env.h"
#include "platform/main_loop.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

class DbSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    test::PrepareTrapDatabase(check_, {"traphistory_buf"});
    check_.Execute("DELETE FROM devices WHERE name LIKE 'vd-session-%'");
    check_.Execute("CREATE TABLE IF NOT EXISTS vd_test_weight (n INTEGER) ENGINE=InnoDB");
    check_.Execute("DELETE FROM vd_test_weight");
    session_ = test::StartTarvixSession(loop_);
  }
  void TearDown() override {
    if (session_) session_->Close(10s);
    session_.reset();
    check_.Execute("DELETE FROM devices WHERE name LIKE 'vd-session-%'");
    check_.Execute("DROP TABLE IF EXISTS vd_test_weight");
  }

  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      loop_.Poll();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // A unit of one statement; its outcome lands in `out`. With `riders`, the
  // session's START TRANSACTION and COMMIT go in the statement's query.
  DbUnit Statement(std::string sql, int transaction, bool commit,
                   std::shared_ptr<std::vector<DbOutcome>> out, bool riders = false) {
    DbUnit unit;
    unit.transaction = transaction;
    unit.commit = commit;
    unit.riders = unit.multi_statements = riders;
    unit.run = [sql, riders](Connection& db) {
      if (!riders) {
        db.Execute(sql);
        return;
      }
      const auto outcome = db.ExecuteBatch({sql}, true);
      if (outcome.error) throw *outcome.error;
    };
    unit.done = [out](const DbOutcome& o) { out->push_back(o); };
    return unit;
  }

  // Three units share a transaction: nothing is seen until a unit of another
  // key commits it, then everything, answered in order.
  void SharedTransactionThenAnotherKey(bool riders);

  Connection check_{test::TestDbSettings()};
  MainLoop loop_;
  std::unique_ptr<DbSession> session_;
};

TEST_F(DbSessionTest, AUnitOfAnotherKeyCommitsTheSharedTransactionFirstAndAnswersComeInOrder) {
  for (const bool riders : {false, true}) {
    SCOPED_TRACE(riders ? "START TRANSACTION in the first unit's query" : "round trips");
    check_.Execute("DELETE FROM traphistory_buf");
    SharedTransactionThenAnotherKey(riders);
  }
}

// With riders, a unit that commits sends its COMMIT in its query: the rows
// are there for every connection once it is answered.
TEST_F(DbSessionTest, ACommitInTheUnitsQueryEndsTheTransaction) {
  auto out = std::make_shared<std::vector<DbOutcome>>();
  for (int i = 0; i < 2; ++i) {
    session_->Submit(Statement(
        "INSERT INTO traphistory_buf (host, flag) VALUES ('rider', " + std::to_string(i) + ")", 1,
        i == 1, out, true));
  }
  ASSERT_TRUE(RunUntil([&] { return out->size() == 2; }));
  for (const auto& o : *out) EXPECT_TRUE(o.ok()) << o.error;
  EXPECT_EQ(check_.Query("SELECT count(*) FROM traphistory_buf WHERE host='rider'")[0][0], "2");
  // A failing statement: no COMMIT rode, the session commits what ran.
  out->clear();
  DbUnit failing = Statement("INSERT INTO traphistory_buf (host, flag) VALUES ('rider', 2)", 1,
                             false, out, true);
  session_->Submit(std::move(failing));
  session_->Submit(Statement("INSERT INTO vd_no_such_table VALUES (1)", 1, true, out, true));
  ASSERT_TRUE(RunUntil([&] { return out->size() == 2; }));
  EXPECT_TRUE((*out)[0].ok()) << (*out)[0].error;
  EXPECT_EQ((*out)[1].status, DbStatus::kFailed);
  EXPECT_EQ(check_.Query("SELECT count(*) FROM traphistory_buf WHERE host='rider'")[0][0], "3");
}

void DbSessionTest::SharedTransactionThenAnotherKey(bool riders) {
  auto out = std::make_shared<std::vector<DbOutcome>>();
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    DbUnit unit = Statement(
        "INSERT INTO traphistory_buf (host, flag) VALUES ('shared', " + std::to_string(i) + ")", 1,
        false, out, riders);
    unit.done = [out, &order, i](const DbOutcome& o) {
      out->push_back(o);
      order.push_back(i);
    };
    session_->Submit(std::move(unit));
  }
  // Still open: another connection sees none of the three rows.
  ASSERT_TRUE(RunUntil([&] {
    return check_.Query("SELECT count(*) FROM traphistory_buf")[0][0] == "0" &&
           session_->Stats().up;
  }));
  EXPECT_TRUE(out->empty());  // answered only when their transaction ends
  DbUnit other =
      Statement("INSERT INTO traphistory_buf (host, flag) VALUES ('other', 9)", 2, true, out);
  other.done = [out, &order](const DbOutcome& o) {
    out->push_back(o);
    order.push_back(3);
  };
  session_->Submit(std::move(other));
  ASSERT_TRUE(RunUntil([&] { return out->size() == 4; }));
  for (const auto& o : *out) EXPECT_TRUE(o.ok()) << o.error;
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(check_.Query("SELECT host, flag FROM traphistory_buf ORDER BY n"),
            (std::vector<Connection::Row>{
                {"shared", "0"}, {"shared", "1"}, {"shared", "2"}, {"other", "9"}}));
}

// A second connection makes the session's transaction wait on a row it
// holds: either a deadlock (it then asks for a row the session holds, and
// InnoDB rolls back the session's lighter transaction) or a lock-wait
// time-out. The whole transaction runs again: the row the first unit
// inserted is there exactly once.
TEST_F(DbSessionTest, DeadlocksAndLockWaitsRunTheWholeTransactionAgain) {
  struct Case {
    const char* name;
    const char* table;
    bool deadlock;
    bool riders;  // the first unit's query begins the transaction
  };
  const Case cases[] = {
      {"deadlock on devices", "devices", true, false},
      {"deadlock on traphistory_buf", "traphistory_buf", true, false},
      {"lock wait on devices", "devices", false, false},
      {"deadlock on traphistory_buf, riders", "traphistory_buf", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = c.table;
    check_.Execute("DELETE FROM traphistory_buf");
    check_.Execute("DELETE FROM devices WHERE name LIKE 'vd-session-%'");
    std::string first, second;
    if (table == "devices") {
      check_.Execute(
          "INSERT INTO devices (name, isgroup, parentnum) VALUES ('vd-session-1', 0, 0), "
          "('vd-session-2', 0, 0)");
      const auto ids =
          check_.Query("SELECT n FROM devices WHERE name LIKE 'vd-session-%' ORDER BY name");
      first = ids[0][0];
      second = ids[1][0];
    } else {
      check_.Execute("INSERT INTO traphistory_buf (host, flag) VALUES ('r1', 1), ('r2', 1)");
      const auto ids = check_.Query("SELECT n FROM traphistory_buf ORDER BY n");
      first = ids[0][0];
      second = ids[1][0];
    }
    const std::string column = table == "devices" ? "online" : "flag";
    const auto update = [&](const std::string& n, int value) {
      return "UPDATE " + table + " SET " + column + "=" + std::to_string(value) + " WHERE n=" + n;
    };

    // The second connection holds the first row, in a transaction made
    // heavier than the session's so that InnoDB picks the session's.
    check_.Execute("START TRANSACTION");
    check_.Execute("INSERT INTO vd_test_weight (n) SELECT seq FROM seq_1_to_200");
    check_.Execute(update(first, 50));

    auto out = std::make_shared<std::vector<DbOutcome>>();
    session_->Submit(Statement("INSERT INTO traphistory_buf (host, flag) VALUES ('kept', 3)", 1,
                               false, out, c.riders));
    std::atomic<int> runs{0};
    DbUnit held;
    held.transaction = 1;
    held.commit = true;
    held.run = [&, deadlock = c.deadlock](Connection& db) {
      ++runs;
      if (!deadlock) db.Execute("SET SESSION innodb_lock_wait_timeout=1");
      db.Execute(update(second, 60));
      db.Execute(update(first, 60));  // waits for the second connection
    };
    held.done = [out](const DbOutcome& o) { out->push_back(o); };
    session_->Submit(std::move(held));
    ASSERT_TRUE(RunUntil([&] { return runs.load() == 1; }));
    std::this_thread::sleep_for(300ms);  // the session waits on the row
    if (c.deadlock) {
      // The cycle: InnoDB rolls the session's transaction back at once, and
      // this statement goes through.
      check_.Execute(update(second, 50));
    } else {
      std::this_thread::sleep_for(1500ms);  // past the session's lock wait
    }
    check_.Execute("COMMIT");
    ASSERT_TRUE(RunUntil([&] { return out->size() == 2; }));
    for (const auto& o : *out) EXPECT_TRUE(o.ok()) << o.error;
    EXPECT_GE(runs.load(), 2);
    EXPECT_EQ(check_.Query("SELECT count(*) FROM traphistory_buf WHERE host='kept'")[0][0], "1");
    EXPECT_EQ(check_.Query("SELECT " + column + " FROM " + table + " WHERE n IN (" + first + ", " +
                           second + ") ORDER BY n"),
              (std::vector<Connection::Row>{{"60"}, {"60"}}));
    check_.Execute("DELETE FROM vd_test_weight");
  }
  const DbSessionStats stats = session_->Stats();
  EXPECT_GE(stats.deadlock_retries, 4u);
  EXPECT_EQ(stats.failed_deadlock + stats.failed_statement + stats.failed_down, 0u);
}

TEST_F(DbSessionTest, AKilledConnectionIsAnOutageAndTheSessionComesBack) {
  int lost = 0, restored = 0;
  session_->SetHandlers(
      DbSession::Handlers{[&] { ++lost; }, [] { return uint64_t{7}; }, [&] { ++restored; }});
  const uint64_t id = session_->Stats().connection_id;
  ASSERT_NE(id, 0u);
  check_.Execute("KILL " + std::to_string(id));
  auto out = std::make_shared<std::vector<DbOutcome>>();
  session_->Submit(Statement("INSERT INTO traphistory_buf (host) VALUES ('lost')", 0, false, out));
  ASSERT_TRUE(RunUntil([&] { return out->size() == 1; }));
  EXPECT_EQ(out->front().status, DbStatus::kDown);
  ASSERT_TRUE(RunUntil([&] { return restored == 1; }, 10s));
  EXPECT_EQ(lost, 1);
  const DbSessionStats stats = session_->Stats();
  EXPECT_TRUE(stats.up);
  EXPECT_EQ(stats.outages, 1u);
  EXPECT_NE(stats.connection_id, id);
  // Set up as at the first connect: the service's database is selected.
  session_->Submit(Statement("INSERT INTO traphistory_buf (host) VALUES ('back')", 0, false, out));
  ASSERT_TRUE(RunUntil([&] { return out->size() == 2; }));
  EXPECT_TRUE(out->back().ok()) << out->back().error;
  EXPECT_EQ(check_.Query("SELECT host FROM traphistory_buf"),
            (std::vector<Connection::Row>{{"back"}}));
}

}  // namespace
}  // namespace vd
