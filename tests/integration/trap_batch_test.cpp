// The trap store's batched statements against one trap's statements after
// the other: the same replay through the store and the database session,
// once each way into a database of its own on the test server, must leave
// traphistory_buf and devices the same, every row and every column.
#include "traps/trap_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../support/tarvix_db.h"
#include "base/log.h"
#include "monitor/monitor_statements.h"
#include "traps/trap_journal.h"
#include "traps/trap_store.h"
#include "traps/vendor.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

constexpr char kLinkDown[] = "1.3.6.1.6.3.1.1.5.3";
constexpr char kLinkUp[] = "1.3.6.1.6.3.1.1.5.4";
// The OID of the monitor's link-down rows.
constexpr char kMonitorDown[] = "1.3.6.1.6.3.1.1.5.0";
constexpr char kHost[] = "10.0.0.1";
constexpr char kOtherHost[] = "10.0.0.2";
// The storm's switch: its rows never meet those of the cases.
constexpr char kStormHost[] = "10.0.0.3";

// One step of a replay, as the trap listener and the device monitor drive
// the store and the session.
struct Step {
  enum Kind {
    kTrap,     // a classified trap, more datagrams waiting
    kQuiet,    // the queue ran empty: what is pending is sent and committed
    kLookup,   // device code 28: the community read from devices mid-pass
    kMonitor,  // a monitor write-back of device n=1 (kHost)
  } kind;
  TrapRow row;
  MonitorResult result = MonitorResult::mrUnknown;
};

Step Trap(const std::string& location, const std::string& oid, const std::string& flag,
          const std::string& oid2 = "", const std::string& host = kHost) {
  Step step{Step::kTrap, {}};
  step.row.host = host;
  step.row.location = location;
  step.row.oid = oid;
  step.row.oid2 = oid2;
  step.row.flag = flag;
  step.row.pdu_type = 7;
  step.row.request_id = 1;
  step.row.device = "70";
  step.row.params = location + "/" + flag + ";";
  return step;
}

Step Monitor(MonitorResult result) {
  Step step{Step::kMonitor, {}};
  step.result = result;
  return step;
}

// The cases one by one: supersedes and clears of rows of the same batch,
// flags outside 0..255 and texts the server converts, keys the server takes
// as equal although their texts differ, a key longer than its column, the
// monitor's rows, the lookup of device code 28.
std::vector<Step> CaseSteps() {
  const std::string wide(30, 'x');
  return {
      Trap("if.1", kLinkDown, "1"),
      Trap("if.1", kLinkDown, "1"),           // supersedes the row before
      Trap("if.1", kLinkUp, "0", kLinkDown),  // oid2 clears both
      Trap("if.1", kLinkDown, "1"),           // raised again after the clear
      Trap("if.2", kLinkDown, "257"),         // active by the bit test
      Trap("if.2", kLinkDown, "-255"),        // active: the server tests 64 bits
      Trap("if.2", kLinkDown, "300"),         // not active
      Trap("if.2", kLinkDown, "9"),           // raise supersedes 9 and 1 only
      Trap("if.2", kLinkDown, "1"),
      Trap("if.2", kLinkDown, "0"),  // clears 257, -255, 7 (ex 9), 1
      Trap("if.6", kLinkDown, "15"),
      Trap("if.6", kLinkDown, "9"),
      Trap("if.6", kLinkUp, "0", kLinkDown),   // clears both, keeping bit 8: 13
      Trap("if.3", kLinkDown, "99999999999"),  // stored as 2147483647
      Trap("if.3", kLinkDown, "-2147483641"),  // active, 32-bit end
      Trap("if.3", kLinkDown, "0"),
      Trap("if.3", kLinkDown, ""),
      Trap("if.7", kLinkDown, "abc"),  // texts the server converts: 0
      Trap("if.7", kLinkDown, "15x"),  // 15: active
      Trap("if.7", kLinkDown, " 7"),   // 7: active
      Trap("if.7", kLinkDown, "0"),
      Trap("if.8", kLinkDown, "9.2"),  // 9: raised to 7 by the next
      Trap("if.8", kLinkDown, "1"),
      Trap("IF.4", kLinkDown, "1"),
      Trap("if.4", kLinkDown, "1"),                // the server's comparison ignores case
      Trap("if.4 ", kLinkDown, "0"),               // ... and trailing blanks
      Trap("\xcf\xee\xf0\xf2 1", kLinkDown, "1"),  // cp1251 "Port 1", upper and lower case
      Trap("\xef\xee\xf0\xf2 1", kLinkDown, "1"),
      Trap("\x98", kLinkDown, "1"),          // refused (0x98 is undefined in cp1251): repaired
      Trap("\x98", kLinkDown, "7"),          // no raise: stored as '?'
      Trap("?", kLinkDown, "0"),             // clears it
      Trap(wide + "yyyyy", kLinkDown, "1"),  // stored cut to its first 30 characters
      Trap(wide, kLinkDown, "1"),
      Trap(wide + "yyyyy", kLinkDown, "0"),
      Monitor(MonitorResult::mrError),  // the monitor's link-down row of kHost
      Trap("", kMonitorDown, "1"),      // supersedes it
      Trap("", kMonitorDown, "1"),
      Monitor(MonitorResult::mrOK),  // clears them, renaming the OID
      Trap("", kMonitorDown, "0", kLinkDown),
      Trap("if.5", kLinkDown, "1", "", kOtherHost),
      {Step::kLookup, {}},
      Trap("if.5", kLinkDown, "1", "", kOtherHost),
      Trap("if.5", kLinkUp, "0", kLinkDown, kOtherHost),
      {Step::kQuiet, {}},
      Trap("if.5", kLinkDown, "7", "", kOtherHost),
      Trap("if.5", kLinkDown, "0", "", kOtherHost),
  };
}

// A storm as a few switches send it: four ports of a switch report each of 48
// interfaces down, then up (the up clears the down by its oid2); the
// monitor, a lookup and quiet moments in between.
std::vector<Step> StormSteps() {
  std::vector<Step> steps;
  for (int round = 0; round < 6; ++round) {
    for (int k = 0; k < 4 * 48; ++k) {
      const std::string location = "if." + std::to_string(1 + k / 4);
      steps.push_back(round % 2 ? Trap(location, kLinkUp, "0", kLinkDown, kStormHost)
                                : Trap(location, kLinkDown, "1", "", kStormHost));
      const size_t n = steps.size();
      if (n % 173 == 0)
        steps.push_back(Monitor(n % 2 ? MonitorResult::mrError : MonitorResult::mrOK));
      if (n % 251 == 0) steps.push_back({Step::kLookup, {}});
      if (n % 97 == 0) steps.push_back({Step::kQuiet, {}});
    }
  }
  return steps;
}

// The rows that were there before: every flag the statements tell apart,
// on the alarms the replay touches.
void Prefill(Connection& db) {
  std::string insert =
      "INSERT INTO traphistory_buf (dt, host, location, oid, flag, params) VALUES ";
  bool first = true;
  for (const char* host : {kHost, kStormHost}) {
    for (const char* location : {"if.1", "if.2", "IF.3", "if.4", "if.5", "if.7", "", "?"}) {
      for (const char* oid : {kLinkDown, kLinkUp, kMonitorDown}) {
        for (const char* flag : {"1", "9", "7", "15", "5", "13", "0", "257", "-255", "NULL"}) {
          if (!first) insert += ", ";
          first = false;
          insert += std::string("('2026-01-02 03:04:05', '") + host + "', '" + location + "', '" +
                    oid + "', " + flag + ", 'before')";
        }
      }
    }
  }
  db.Execute(insert);
  db.Execute(
      "INSERT INTO devices (name, ip, read_com, isgroup, parentnum, online) VALUES ('sw1', '" +
      std::string(kHost) + "', 'secret', 0, 0, 129), ('sw2', '" + kOtherHost +
      "', 'other', 0, 0, 0)");
}

// Every column of every row of a table (but n when `numbers` is false),
// NULL told apart from empty text, in the order of n.
std::vector<Connection::Row> Dump(Connection& db, const std::string& database,
                                  const std::string& table, bool numbers) {
  std::string columns;
  for (const auto& column :
       db.Query("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" +
                database + "' AND TABLE_NAME = '" + table + "' ORDER BY ORDINAL_POSITION")) {
    if (!numbers && column[0] == "n") continue;
    columns += (columns.empty() ? "QUOTE(`" : ", QUOTE(`") + column[0] + "`)";
  }
  return db.Query("SELECT " + columns + " FROM " + database + "." + table + " ORDER BY n");
}

struct Outcome {
  uint64_t stored = 0;
  uint64_t store_failed = 0;
  uint64_t inserts = 0;  // INSERT statements the session's connection ran
  uint64_t updates = 0;
};

class TrapBatchTest : public testing::Test {
 protected:
  void SetUp() override {
    SetLogLevel(1);
    OpenServiceLog(logs_.str(), "test");
    // The lookup of device code 28 reads tarvix.devices.
    test::OpenTarvix(db_);
    for (const char* database : {kOld, kNew}) {
      db_.Execute(std::string("DROP DATABASE IF EXISTS ") + database);
      db_.Execute(std::string("CREATE DATABASE ") + database);
      db_.Execute(std::string("USE ") + database);
      CreateTables(db_);
      EnsureTrapBufferIndex(db_);
      Prefill(db_);
    }
  }
  void TearDown() override {
    for (const char* database : {kOld, kNew})
      db_.Execute(std::string("DROP DATABASE IF EXISTS ") + database);
  }

  // Runs the steps through a store on a session of `database`.
  Outcome Replay(const char* database, bool batch, const std::vector<Step>& steps) {
    MainLoop loop;
    auto session = test::StartTarvixSession(loop, {}, database);
    test::TempDir spool("vd_batch_spool");
    TrapJournal journal(spool.str(), 0);
    TrapCounters counters;
    TrapStoreSettings settings;
    settings.batch_statements = batch;
    settings.commit_interval = 1h;  // commits where the steps say, not by the clock
    TrapStore store(loop, *session, journal, counters, settings);
    store.Open(JournalPosition{}, nullptr);
    const auto wait = [&](const std::function<bool()>& done) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        loop.Poll();
        std::this_thread::sleep_for(200us);
      }
      return done();
    };
    // Submits a unit of another user and waits for its answer.
    const auto run_alone = [&](int transaction, std::function<void(Connection&)> run) {
      bool answered = false;
      DbUnit unit;
      unit.transaction = transaction;
      unit.commit = transaction != 0;
      unit.multi_statements = transaction != 0;
      unit.run = std::move(run);
      unit.done = [&](const DbOutcome& outcome) {
        EXPECT_TRUE(outcome.ok()) << outcome.error;
        answered = true;
      };
      session->Submit(std::move(unit));
      EXPECT_TRUE(wait([&] { return answered; }));
    };
    int64_t arrival_us = int64_t{1'780'000'000} * 1'000'000;
    uint64_t traps = 0;
    for (const Step& step : steps) {
      EXPECT_TRUE(wait([&] { return !store.busy(); }));
      switch (step.kind) {
        case Step::kTrap: {
          ArrivedDatagram datagram;
          datagram.arrival_us = arrival_us += 1'000'000;
          store.Add(datagram, step.row, true);
          store.EndDatagram(true);
          ++traps;
          break;
        }
        case Step::kQuiet:
          store.EndDatagram(false);
          break;
        case Step::kLookup:
          // As the listener does: the rows before it first, then the lookup
          // alone (the pass waits for it).
          store.Flush(true);
          run_alone(0, [](Connection& db) {
            db.Query(Code28CommunityStatement(
                kHost, [&db](std::string_view text) { return db.Escape(text); }));
          });
          break;
        case Step::kMonitor:
          // Another user's unit: the session commits the trap rows sent
          // before it; the rows still pending follow it.
          store.Flush(false);
          run_alone(2, [result = step.result](Connection& db) {
            const auto escape = [&db](std::string_view text) { return db.Escape(text); };
            db.ExecuteBatch(ApplyResultStatements(1, kHost, result, "2026-05-06 07:08:09", escape));
          });
          break;
      }
    }
    store.Flush(true);
    EXPECT_TRUE(wait([&] { return counters.stored + counters.store_failed >= traps; }));
    Outcome outcome;
    outcome.stored = counters.stored;
    outcome.store_failed = counters.store_failed;
    run_alone(0, [&outcome](Connection& db) {
      for (const auto& row : db.Query("SHOW SESSION STATUS WHERE Variable_name IN "
                                      "('Com_insert', 'Com_update')")) {
        (row[0] == "Com_insert" ? outcome.inserts : outcome.updates) = std::stoull(row[1]);
      }
    });
    session->Close(10s);
    return outcome;
  }

  // Replays the steps both ways and compares the two databases.
  // `numbers`: n compared too (a failed insert leaves a gap in the numbers
  // the server hands out, batched).
  std::pair<Outcome, Outcome> ReplayBothAndCompare(const std::vector<Step>& steps,
                                                   bool numbers = true) {
    const Outcome old_way = Replay(kOld, false, steps);
    const Outcome new_way = Replay(kNew, true, steps);
    EXPECT_EQ(new_way.stored, old_way.stored);
    EXPECT_EQ(new_way.store_failed, old_way.store_failed);
    for (const char* table : {"traphistory_buf", "devices"}) {
      SCOPED_TRACE(table);
      const auto old_rows = Dump(db_, kOld, table, numbers);
      const auto new_rows = Dump(db_, kNew, table, numbers);
      EXPECT_EQ(new_rows.size(), old_rows.size());
      for (size_t i = 0; i < std::min(old_rows.size(), new_rows.size()); ++i) {
        if (old_rows[i] == new_rows[i]) continue;
        std::string old_text, new_text;
        for (const auto& field : old_rows[i]) old_text += field + " ";
        for (const auto& field : new_rows[i]) new_text += field + " ";
        ADD_FAILURE() << "row " << i << " differs:\n  one by one: " << old_text
                      << "\n  batched:    " << new_text;
        break;
      }
    }
    return {old_way, new_way};
  }

  static constexpr char kOld[] = "vd_batch_test_singly";
  static constexpr char kNew[] = "vd_batch_test_batched";
  Connection db_{test::TestDbSettings()};
  test::TempDir logs_{"vd_batch_logs"};
};

TEST_F(TrapBatchTest, TheCasesAndAStormGiveTheRowsOfOneTrapAfterTheOther) {
  std::vector<Step> steps = CaseSteps();
  const std::vector<Step> storm = StormSteps();
  steps.insert(steps.end(), storm.begin(), storm.end());
  const auto [old_way, new_way] = ReplayBothAndCompare(steps);
  EXPECT_EQ(new_way.store_failed, 1u);  // the raise of "\x98"
  EXPECT_GT(new_way.stored, 1000u);
  // It was the batch that ran: far fewer statements than traps.
  EXPECT_GT(old_way.inserts, old_way.stored);
  EXPECT_LT(new_way.inserts * 10, old_way.inserts);
  EXPECT_LT(new_way.updates * 5, old_way.updates);
}

// A statement of a batch that fails is undone and the traps go one by one,
// each failure taking its repair path: the rows, their order and the counts
// as before. The numbers n may differ: the server does not take back those
// it handed to the multi-row insert it rolled back. (The failing update
// meets a row that was there before: the rows a batch inserts and changes
// are computed in memory, so an update trigger never sees them.)
TEST_F(TrapBatchTest, AFailingStatementFallsBackToOneTrapAfterTheOther) {
  for (const char* database : {kOld, kNew}) {
    db_.Execute(std::string("USE ") + database);
    db_.Execute("INSERT INTO traphistory_buf (host, location, oid, flag) VALUES ('" +
                std::string(kHost) + "', 'bad update', '" + kLinkDown + "', 1)");
    test::AddFaultTriggers(db_);
  }
  std::vector<Step> steps;
  for (int i = 0; i < 3; ++i) {
    // The second round fails only in its insert.
    const bool updates_fail = i != 1;
    for (const Step& step :
         {Trap("if.1", kLinkDown, "1"), Trap(updates_fail ? "bad update" : "if.3", kLinkDown, "1"),
          Trap("bad insert", kLinkDown, "1"), Trap("if.1", kLinkUp, "0", kLinkDown),
          Trap(updates_fail ? "bad update" : "if.3", kLinkDown, "0"),
          Trap("if.2", kLinkDown, "1")}) {
      steps.push_back(step);
    }
    for (int k = 0; k < 150; ++k)
      steps.push_back(Trap("if." + std::to_string(k % 7), kLinkDown, k % 3 ? "1" : "0"));
  }
  const auto [old_way, new_way] = ReplayBothAndCompare(steps, false);
  // Two updates and one insert fail in the first and last rounds, the
  // insert alone in the second.
  EXPECT_EQ(new_way.store_failed, 7u);
}

}  // namespace
}  // namespace vd
