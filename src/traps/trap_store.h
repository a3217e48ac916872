#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/alarm_statements.h"
#include "db/db_session.h"
#include "platform/main_loop.h"
#include "traps/classify.h"
#include "traps/trap_counters.h"
#include "traps/trap_journal.h"

namespace vd {

class Connection;
class DbError;
class DbSession;

// A trap's row and its time stamp ("yyyy-mm-dd hh:nn:ss").
struct TimedTrapRow {
  TrapRow row;
  std::string dt;
};

// The statements that store one classified trap, in their order: the
// clears of a non-raising trap (its OID, then oid2) or the raise of a
// raising one, then the insert into traphistory_buf.
struct TrapStatements {
  std::vector<std::string> updates;
  std::string insert;
};

// Every text from the datagram goes through `escape`; numbers are written
// bare only when they are plain decimal numbers. `dt` is the row's time
// stamp, "yyyy-mm-dd hh:nn:ss".
TrapStatements BuildTrapStatements(const TrapRow& row, std::string_view dt,
                                   const SqlEscaper& escape);

// The insert of trap rows: this head, then one TrapInsertValues per row.
inline constexpr char kTrapInsertHead[] =
    "insert into traphistory_buf (dt, host, pdutype, trapid, device, oid, uptime, location, "
    "params, flag, ndevice) values ";
// The "(...)" of one row, its flag `flag_override` when given (the
// program's own number) instead of the row's.
std::string TrapInsertValues(const TrapRow& row, std::string_view dt, const SqlEscaper& escape,
                             const std::string* flag_override = nullptr);

enum class StoreResult {
  kStored,        // the row was inserted
  kInsertFailed,  // the insert failed; the table was repaired
  kUpdateFailed,  // an update (or the repair after a failed insert) failed; repaired
};

// Runs the statements on `db` (in one query when its multi-statements are
// on) with the repair paths: a failed insert logs
// "REPAIR TABLE traphistory_buf INSERT" and repairs; a failed update (or a
// failed repair after the insert) logs "REPAIR TABLE traphistory_buf HYst",
// repairs and logs "HySt!". A failure of that last repair propagates.
StoreResult StoreTrap(Connection& db, const TrapRow& row);

// Stores several traps, statements in order, with the same repair paths per
// trap; `on_result` hears each trap's result in order. While the
// connection's multi-statements are on, the statements go in one query; when
// one fails, its trap is repaired and the traps after it are sent again in
// the next query. A failure of a last repair propagates: the traps after it
// have no result then. Deadlocks, lock waits and a lost connection are
// thrown as they are, never repaired: the database session runs the
// transaction again or rides out the outage. `after`, when not empty, is a
// statement of the caller's that runs once after every trap's statements, in
// their query (sent again with the traps after a repair); when it fails, its
// error is thrown once every trap has its result. `ends_unit`: the caller
// runs nothing more once this returns (Connection::ExecuteBatch).
void StoreTraps(Connection& db, const std::vector<TrapStatements>& traps,
                const std::function<void(StoreResult)>& on_result, const std::string& after = {},
                bool ends_unit = false);

struct TrapStoreSettings {
  bool share_transactions = true;  // traps of a backlog share one
  // The rows of a unit in a few statements (trap_batch.h) when the table is
  // transactional; otherwise (and when false) one trap's statements after
  // the other's.
  bool batch_statements = true;
  std::chrono::milliseconds commit_interval{50};
  // Units of traps sent to the database and not yet answered, at most; the
  // trap port's queue (and the journal) wait meanwhile.
  size_t max_units_in_flight = 4;
};

// The table of the service's own beside the fifteen: where each journal
// (one per home folder, by its id) has been stored up to. Every transaction
// of trap rows writes its position in the same transaction, so after a crash
// or a lost connection the journal is replayed from exactly there.
inline constexpr char kJournalPositionTable[] =
    "CREATE TABLE IF NOT EXISTS vd_trap_journal (id CHAR(16) NOT NULL PRIMARY KEY, "
    "seq BIGINT UNSIGNED NOT NULL, pos BIGINT UNSIGNED NOT NULL) ENGINE=InnoDB;";
std::string JournalPositionStatement(const std::string& journal_id, const JournalPosition& at);
// Runs it; a missing table is made again first.
void WriteJournalPosition(Connection& db, const std::string& journal_id, const JournalPosition& at);
// The stored position of `journal_id`: none when the table or its row is
// missing (a fresh build of the schema drops the database). On a Galera node
// the read waits until the node has applied every earlier commit.
std::optional<JournalPosition> ReadJournalPosition(Connection& db, const std::string& journal_id);

// What became of the row of an inform waiting for its answer.
enum class InformOutcome {
  kStored,   // committed: the inform is answered
  kFailed,   // not stored (a statement failed): not answered, the sender repeats it
  kSpooled,  // the database went away: it waits in the journal (answered once on disk)
};

// Stores classified traps through the database session (main loop only).
// It owns the rows waiting to be sent, the transaction that the traps of a
// backlog share, and the journal position each transaction writes:
//
// - rows are sent in units of at most 100 traps; the units of a backlog
//   share one transaction, committed when the backlog is gone or every
//   `commit_interval`; `stored` counts a row once its commit succeeded;
// - when the connection is lost, the datagrams of the lost transaction stay
//   in the journal; once it is back, the store reads the position the
//   database holds (so an in-doubt COMMIT is settled), counts what landed,
//   and handling resumes there.
class TrapStore {
 public:
  TrapStore(MainLoop& loop, DbSession& db, TrapJournal& journal, TrapCounters& counters,
            TrapStoreSettings settings);
  ~TrapStore();
  TrapStore(const TrapStore&) = delete;
  TrapStore& operator=(const TrapStore&) = delete;

  // Handling starts after `committed` (start-up: the position the database or
  // the disk holds). `on_resume(position)` runs when handling may go on from
  // `position` after an outage.
  void Open(JournalPosition committed, std::function<void(JournalPosition)> on_resume);

  // The database is away (or the store is settling what it held): datagrams
  // stay in the journal.
  bool down() const { return down_ || resyncing_; }
  // Enough units wait for the database: the next datagram waits.
  bool busy() const { return in_flight_.size() >= settings_.max_units_in_flight; }
  // Called again when a unit comes back (the pump goes on).
  void SetOnIdle(std::function<void()> on_idle) { on_idle_ = std::move(on_idle); }
  // Hears what became of each row added with an inform ticket, once it is
  // settled (in the order the rows were added).
  void SetOnInform(std::function<void(uint64_t ticket, InformOutcome)> on_inform) {
    on_inform_ = std::move(on_inform);
  }

  // The pass decided to store `row`; its `dt` is the datagram's arrival.
  // `backlog`: more datagrams wait, so the trap may share a transaction.
  // `inform_ticket` (not 0): the row is an inform's, whose outcome is told.
  void Add(const ArrivedDatagram& datagram, const TrapRow& row, bool backlog,
           uint64_t inform_ticket = 0);
  // The datagram was handled without a row (dropped): its position is
  // written with the next unit.
  void Dropped(const ArrivedDatagram& datagram);
  // Replay after a lost transaction: a datagram dropped before the loss is
  // not handled (nor counted) again. True when `position` is one.
  bool SkipReplayed(const JournalPosition& position);
  // The handling of the datagram has ended.
  void EndDatagram(bool backlog);
  // Sends the rows waiting, and commits when `commit`.
  void Flush(bool commit);
  // The orderly end: sends and commits what is pending.
  void Close();

  // The outage (from the session): rows waiting stay in the journal.
  void OnLost();
  // The connection is back: settles the lost units, then resumes.
  void OnRestored();
  // Datagrams in the journal waiting for the database (for the log line).
  uint64_t spooled_waiting() const { return spooled_waiting_; }
  void AddSpooledWaiting(uint64_t n) { spooled_waiting_ += n; }
  JournalPosition committed() const { return committed_; }

 private:
  struct Entry {
    TimedTrapRow trap;
    bool journaled = false;
    uint64_t inform_ticket = 0;
  };
  struct Unit {
    size_t rows = 0;
    JournalPosition position;  // handled up to here when it commits
    bool commit = false;
    bool answered = false;
    bool ok = false;
    bool down = false;  // lost with the connection
    std::shared_ptr<std::vector<StoreResult>> results;
    std::string error;
    // Informs among the rows: ticket and row index.
    std::vector<std::pair<uint64_t, size_t>> informs;
  };
  void Done(uint64_t id, const DbOutcome& outcome);
  void TellInform(uint64_t ticket, InformOutcome outcome);
  void Settle();
  void Resync();

  MainLoop& loop_;
  DbSession& db_;
  TrapJournal& journal_;
  TrapCounters& counters_;
  TrapStoreSettings settings_;
  std::function<void(JournalPosition)> on_resume_;
  std::function<void()> on_idle_;
  std::function<void(uint64_t, InformOutcome)> on_inform_;

  std::vector<Entry> pending_;                       // classified, not sent yet
  JournalPosition handled_;                          // after the last datagram handled
  JournalPosition sent_;                             // the position of the last unit sent
  JournalPosition committed_;                        // the database holds everything before it
  std::deque<std::pair<uint64_t, Unit>> in_flight_;  // in the order sent
  uint64_t next_unit_ = 1;
  bool in_transaction_ = false;  // units sent since the last commit
  std::chrono::steady_clock::time_point transaction_start_;
  std::chrono::steady_clock::time_point last_position_only_;
  // Datagrams dropped after `committed_`, and those to skip in the replay.
  std::vector<JournalPosition> drops_;
  std::vector<JournalPosition> skip_;
  bool down_ = false;
  bool resyncing_ = false;
  uint64_t spooled_waiting_ = 0;
  // Database thread only: whether the connection's traphistory_buf takes a
  // batch (asked once per connection).
  struct BatchCheck {
    uint64_t connection_id = 0;
    bool transactional = false;
  };
  std::shared_ptr<BatchCheck> batch_check_ = std::make_shared<BatchCheck>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vd
