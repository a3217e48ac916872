#include "traps/trap_store.h"

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "base/numbers.h"
#include "db/connection.h"
#include "db/db_session.h"
#include "traps/trap_batch.h"

namespace vd {
namespace {

// A text that is a plain decimal integer goes into the statement bare, as
// the program's own number; anything else is quoted and escaped, so it can
// never change what the statement does.
std::string NumberOrQuoted(std::string_view text, const SqlEscaper& escape) {
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  bool plain = i < text.size() && text.size() - i <= 18;
  for (size_t k = i; plain && k < text.size(); ++k) plain = text[k] >= '0' && text[k] <= '9';
  if (plain) return std::string(text);
  std::string quoted(1, '"');
  quoted += escape(text);
  quoted += '"';
  return quoted;
}

}  // namespace

std::string TrapInsertValues(const TrapRow& row, std::string_view dt, const SqlEscaper& escape,
                             const std::string* flag_override) {
  const std::string flag = row.flag.empty() ? "0" : row.flag;
  return "(\"" + escape(dt) + "\", \"" + escape(row.host) + "\", " + std::to_string(row.pdu_type) +
         ", " + std::to_string(row.request_id) + ", " + NumberOrQuoted(row.device, escape) +
         ", \"" + escape(row.oid) + "\", \"" + escape(row.uptime) + "\", \"" +
         escape(row.location) + "\", \"" + escape(row.params) + "\", " +
         (flag_override ? *flag_override : NumberOrQuoted(flag, escape)) + ", -1)";
}

TrapStatements BuildTrapStatements(const TrapRow& row, std::string_view dt,
                                   const SqlEscaper& escape) {
  TrapStatements s;
  if (row.flag == "0") {
    s.updates.push_back(ClearStatement(row.host, row.location, row.oid, escape));
    if (!row.oid2.empty())
      s.updates.push_back(ClearStatement(row.host, row.location, row.oid2, escape));
  }
  if (row.flag == "1") s.updates.push_back(RaiseStatement(row.host, row.location, row.oid, escape));
  s.insert = kTrapInsertHead + TrapInsertValues(row, dt, escape) + ";";
  return s;
}

namespace {

// The repair after a failed statement of one trap.
StoreResult Repair(Connection& db, bool insert_failed) {
  if (insert_failed) {
    WriteLog("REPAIR TABLE traphistory_buf INSERT");
    try {
      db.Execute(kRepairStatement);
      return StoreResult::kInsertFailed;
    } catch (const DbError&) {
      // Repaired the other way below.
    }
  }
  WriteLog("REPAIR TABLE traphistory_buf HYst");
  db.Execute(kRepairStatement);
  WriteLog("HySt!");
  return StoreResult::kUpdateFailed;
}

}  // namespace

void StoreTraps(Connection& db, const std::vector<TrapStatements>& traps,
                const std::function<void(StoreResult)>& on_result, const std::string& after,
                bool ends_unit) {
  size_t next = 0;  // the first trap not decided yet
  // Every round either ends, throws, or decides a trap.
  while (next < traps.size() || !after.empty()) {
    std::vector<std::string> statements;
    std::vector<size_t> owner;  // the trap of each statement; traps.size() for `after`
    for (size_t t = next; t < traps.size(); ++t) {
      for (const auto& update : traps[t].updates) {
        statements.push_back(update);
        owner.push_back(t);
      }
      statements.push_back(traps[t].insert);
      owner.push_back(t);
    }
    if (!after.empty()) {
      statements.push_back(after);
      owner.push_back(traps.size());
    }
    // One round trip while the connection takes several statements per
    // query (a shared transaction), else one statement after the other; the
    // server stops at the first that fails either way.
    // Every trap not decided yet and `after` are in it: when it all
    // succeeds, nothing more runs.
    const Connection::BatchOutcome outcome = db.ExecuteBatch(statements, ends_unit);
    // (An error reported past the last statement is charged to the last.)
    const size_t k = std::min(outcome.succeeded, statements.size() - 1);
    const size_t failed = outcome.error ? owner[k] : traps.size();
    for (; next < failed; ++next) on_result(StoreResult::kStored);
    if (!outcome.error) return;
    // A lost connection, a deadlock or a lock wait is no fault of the table:
    // no repair; the session decides what runs again.
    RethrowSessionError(*outcome.error);
    // `after` failed: every trap has its result; the caller hears the error.
    if (failed == traps.size()) throw *outcome.error;
    // The insert is a trap's last statement; what follows the failed trap
    // did not run and goes in the next round.
    const bool insert_failed = k + 1 == statements.size() || owner[k + 1] != failed;
    ++next;
    on_result(Repair(db, insert_failed));
  }
}

StoreResult StoreTrap(Connection& db, const TrapRow& row) {
  const TrapStatements statements = BuildTrapStatements(
      row, LocalTimestamp(), [&db](std::string_view text) { return db.Escape(text); });
  StoreResult result = StoreResult::kStored;
  StoreTraps(db, {statements}, [&result](StoreResult r) { result = r; });
  return result;
}

std::string JournalPositionStatement(const std::string& journal_id, const JournalPosition& at) {
  // The id is the journal's own hexadecimal text; the numbers are the
  // program's.
  return "INSERT INTO vd_trap_journal (id, seq, pos) VALUES (\"" + journal_id + "\", " +
         std::to_string(at.file) + ", " + std::to_string(at.offset) +
         ") ON DUPLICATE KEY UPDATE seq=VALUES(seq), pos=VALUES(pos);";
}

void WriteJournalPosition(Connection& db, const std::string& journal_id,
                          const JournalPosition& at) {
  const std::string sql = JournalPositionStatement(journal_id, at);
  try {
    db.Execute(sql);
  } catch (const DbError& e) {
    RethrowSessionError(e);
    if (e.code() != 1146) throw;  // ER_NO_SUCH_TABLE
    // The table went with a database dropped under the running service: it
    // is made again (its CREATE commits the rows before it on its own).
    db.Execute(kJournalPositionTable);
    db.Execute(sql);
  }
}

std::optional<JournalPosition> ReadJournalPosition(Connection& db, const std::string& journal_id) {
  try {
    // Galera: the read waits for the node to apply what the cluster
    // committed before, so an in-doubt COMMIT is seen if it landed.
    db.Execute("SET SESSION wsrep_sync_wait=1;");
  } catch (const DbError& e) {
    RethrowSessionError(e);  // a server without the variable reads as it is
  }
  std::vector<Connection::Row> rows;
  try {
    rows = db.Query("SELECT seq, pos FROM vd_trap_journal WHERE id=\"" + db.Escape(journal_id) +
                    "\";");
  } catch (const DbError& e) {
    RethrowSessionError(e);
    if (e.code() != 1146) throw;  // ER_NO_SUCH_TABLE: a fresh schema
  }
  try {
    db.Execute("SET SESSION wsrep_sync_wait=0;");
  } catch (const DbError& e) {
    RethrowSessionError(e);
  }
  if (rows.empty() || rows[0].size() < 2) return std::nullopt;
  JournalPosition at;
  at.file = static_cast<uint64_t>(std::strtoull(rows[0][0].c_str(), nullptr, 10));
  at.offset = static_cast<uint64_t>(std::strtoull(rows[0][1].c_str(), nullptr, 10));
  return at;
}

namespace {

// The session's transaction key of the trap rows.
constexpr int kTrapTransaction = 1;
// Rows sent in one unit at most.
constexpr size_t kMaxPendingTraps = 100;
// A position with no rows behind it is written at most this often.
constexpr std::chrono::seconds kPositionOnlyEvery{1};

}  // namespace

TrapStore::TrapStore(MainLoop& loop, DbSession& db, TrapJournal& journal, TrapCounters& counters,
                     TrapStoreSettings settings)
    : loop_(loop), db_(db), journal_(journal), counters_(counters), settings_(settings) {}

TrapStore::~TrapStore() {
  *alive_ = false;
}

void TrapStore::Open(JournalPosition committed, std::function<void(JournalPosition)> on_resume) {
  committed_ = handled_ = sent_ = committed;
  on_resume_ = std::move(on_resume);
}

void TrapStore::Add(const ArrivedDatagram& datagram, const TrapRow& row, bool backlog,
                    uint64_t inform_ticket) {
  (void)backlog;
  const bool journaled = datagram.position.file != 0;
  if (down()) {
    // It stays in the journal and is handled again once the database is
    // back; without a journal it is lost.
    if (journaled) {
      ++counters_.spooled;
      ++spooled_waiting_;
    } else {
      ++counters_.spool_full;
    }
    TellInform(inform_ticket, journaled ? InformOutcome::kSpooled : InformOutcome::kFailed);
    return;
  }
  pending_.push_back(Entry{TimedTrapRow{row, LocalTimestamp(datagram.arrival_us)}, journaled,
                           inform_ticket});
  if (journaled) handled_ = std::max(handled_, datagram.end);
}

void TrapStore::Dropped(const ArrivedDatagram& datagram) {
  if (datagram.position.file == 0) return;
  drops_.push_back(datagram.position);
  handled_ = std::max(handled_, datagram.end);
}

bool TrapStore::SkipReplayed(const JournalPosition& position) {
  const auto it = std::find(skip_.begin(), skip_.end(), position);
  if (it == skip_.end()) return false;
  skip_.erase(it);
  return true;
}

void TrapStore::EndDatagram(bool backlog) {
  if (down()) return;
  const auto now = std::chrono::steady_clock::now();
  const bool due = in_transaction_ && now - transaction_start_ >= settings_.commit_interval;
  if (!backlog || due) {
    // Nothing waits: the rows go and commit, unless a committing unit is
    // still in flight (and fewer rows than a unit's wait). Its answer pumps
    // again, and the rows that came meanwhile go then in one transaction:
    // under a steady rate the transactions grow with the database's answer
    // time instead of one per lull.
    if (!backlog && !in_transaction_ && !in_flight_.empty() && pending_.size() < kMaxPendingTraps)
      return;
    Flush(true);
  } else if (pending_.size() >= kMaxPendingTraps) {
    Flush(!settings_.share_transactions);
  }
}

void TrapStore::Flush(bool commit) {
  if (down()) return;
  if (!settings_.share_transactions) commit = true;
  // The session answers a unit when its transaction ends: the last unit the
  // store lets wait for an answer must end it.
  if (in_flight_.size() + 1 >= settings_.max_units_in_flight) commit = true;
  const bool position_moved = handled_ != sent_;
  if (pending_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    // Nothing to store: a transaction left open is committed; a position
    // moved by dropped datagrams only is written now and then.
    const bool position_due = position_moved && now - last_position_only_ >= kPositionOnlyEvery;
    if (!(commit && (in_transaction_ || position_due))) return;
    if (!in_transaction_) last_position_only_ = now;
  }
  Unit unit;
  auto traps = std::make_shared<std::vector<TimedTrapRow>>();
  traps->reserve(pending_.size());
  for (auto& entry : pending_) {
    // An inform's answer waits for its row's result (its index).
    if (entry.inform_ticket) unit.informs.emplace_back(entry.inform_ticket, traps->size());
    traps->push_back(std::move(entry.trap));
  }
  pending_.clear();
  unit.rows = traps->size();
  unit.position = handled_;
  unit.commit = commit;
  unit.results = std::make_shared<std::vector<StoreResult>>();
  const bool write_position = handled_.file != 0 && position_moved;
  DbUnit work;
  work.transaction = kTrapTransaction;
  work.commit = commit;
  work.multi_statements = settings_.share_transactions;
  work.riders = true;  // START TRANSACTION and COMMIT in the rows' query
  work.run = [traps, results = unit.results, id = journal_.id(), position = handled_,
              write_position, batch = settings_.batch_statements,
              check = batch_check_](Connection& db) {
    results->clear();
    const auto on_result = [&results](StoreResult r) { results->push_back(r); };
    // The position goes in the rows' query: no round trip of its own.
    const std::string after =
        write_position ? JournalPositionStatement(id, position) : std::string();
    try {
      if (batch && check->connection_id != db.thread_id()) {
        try {
          check->transactional = TrapBufferIsTransactional(db);
        } catch (const DbError& e) {
          RethrowSessionError(e);
          check->transactional = false;  // not known: one trap after the other
        }
        check->connection_id = db.thread_id();
      }
      if (batch && check->transactional) {
        StoreTrapBatch(db, *traps, on_result, after, true);
      } else {
        StoreTrapsSingly(db, *traps, on_result, after, true);
      }
    } catch (const DbError& e) {
      RethrowSessionError(e);
      // Only the position failed, its table gone with a database dropped
      // under the running service: made again, and written.
      if (e.code() != 1146 || results->size() != traps->size() || !write_position) throw;
      WriteJournalPosition(db, id, position);
    }
  };
  const uint64_t id = next_unit_++;
  work.done = [this, alive = alive_, id](const DbOutcome& outcome) {
    if (*alive) Done(id, outcome);
  };
  in_flight_.emplace_back(id, std::move(unit));
  sent_ = handled_;
  if (commit) {
    in_transaction_ = false;
  } else if (!in_transaction_) {
    in_transaction_ = true;
    transaction_start_ = std::chrono::steady_clock::now();
  }
  db_.Submit(std::move(work));
}

void TrapStore::Done(uint64_t id, const DbOutcome& outcome) {
  for (auto& [unit_id, unit] : in_flight_) {
    if (unit_id != id) continue;
    unit.answered = true;
    unit.ok = outcome.ok();
    unit.down = outcome.status == DbStatus::kDown;
    unit.error = outcome.error;
    break;
  }
  if (outcome.status == DbStatus::kDown) {
    // The outage: its datagrams wait in the journal (whether a COMMIT in
    // flight landed is settled once the connection is back).
    for (auto& [unit_id, unit] : in_flight_) {
      if (unit_id != id) continue;
      for (const auto& inform : unit.informs) {
        TellInform(inform.first,
                   unit.position.file ? InformOutcome::kSpooled : InformOutcome::kFailed);
      }
      unit.informs.clear();
      if (unit.position.file == 0) continue;
      counters_.spooled += unit.rows;
      spooled_waiting_ += unit.rows;
    }
    OnLost();
    // The pump went idle while the units were in flight, and the receive
    // thread wakes it only when its queue turns non-empty: without this the
    // datagrams queued meanwhile would sit in memory, uncounted, for the
    // whole outage instead of being left to the journal (spooled).
    if (on_idle_) on_idle_();
    return;
  }
  if (!down()) Settle();
  if (on_idle_) on_idle_();
}

void TrapStore::Settle() {
  while (!in_flight_.empty() && in_flight_.front().second.answered) {
    Unit& unit = in_flight_.front().second;
    if (unit.ok) {
      for (const StoreResult r : *unit.results) {
        if (r == StoreResult::kStored) {
          ++counters_.stored;
        } else {
          ++counters_.store_failed;
        }
      }
      // A last repair that failed leaves the traps after it without a result.
      counters_.store_failed += unit.rows - std::min(unit.rows, unit.results->size());
      for (const auto& [ticket, row] : unit.informs) {
        const bool stored =
            row < unit.results->size() && (*unit.results)[row] == StoreResult::kStored;
        TellInform(ticket, stored ? InformOutcome::kStored : InformOutcome::kFailed);
      }
      if (unit.position > committed_) {
        committed_ = unit.position;
        journal_.Commit(committed_);
        drops_.erase(std::remove_if(drops_.begin(), drops_.end(),
                                    [this](const JournalPosition& p) { return p < committed_; }),
                     drops_.end());
      }
    } else {
      WriteLog("Trap rows not committed: " + unit.error);
      counters_.store_failed += unit.rows;
      for (const auto& inform : unit.informs) TellInform(inform.first, InformOutcome::kFailed);
    }
    in_flight_.pop_front();
  }
}

void TrapStore::OnLost() {
  if (down_) return;
  down_ = true;
  // Rows not sent yet stay in the journal.
  for (const auto& entry : pending_) {
    if (entry.journaled) {
      ++counters_.spooled;
      ++spooled_waiting_;
    } else {
      ++counters_.spool_full;
    }
    TellInform(entry.inform_ticket,
               entry.journaled ? InformOutcome::kSpooled : InformOutcome::kFailed);
  }
  pending_.clear();
  in_transaction_ = false;
}

void TrapStore::OnRestored() {
  if (!down_) return;
  down_ = false;
  resyncing_ = true;
  Resync();
}

void TrapStore::Resync() {
  // Whether the last transaction landed is in the database: the position it
  // holds for this journal.
  auto read = std::make_shared<std::optional<JournalPosition>>();
  DbUnit work;
  work.run = [read, id = journal_.id()](Connection& db) { *read = ReadJournalPosition(db, id); };
  work.done = [this, alive = alive_, read](const DbOutcome& outcome) {
    if (!*alive) return;
    if (outcome.status == DbStatus::kDown) {
      OnLost();  // lost again: settled at the next restore
      return;
    }
    if (!outcome.ok()) WriteLog("Trap journal position not read: " + outcome.error);
    JournalPosition landed = committed_;
    if (outcome.ok() && *read) landed = std::max(landed, **read);
    for (auto& [unit_id, unit] : in_flight_) {
      if (unit.ok) continue;  // settled below as it came
      if (unit.position.file != 0 && unit.position <= landed) {
        // Its COMMIT landed although the answer never came: taken back from
        // the journal as stored, not replayed.
        if (unit.down) counters_.replayed += unit.rows;
        for (const StoreResult r : *unit.results) {
          if (r == StoreResult::kStored) {
            ++counters_.stored;
          } else {
            ++counters_.store_failed;
          }
        }
        // Traps without a result were in the query whose answer was lost:
        // its COMMIT ran in it, after every statement had succeeded.
        counters_.stored += unit.rows - std::min(unit.rows, unit.results->size());
        unit.ok = true;
        unit.results->clear();
        unit.rows = 0;
      } else if (unit.down) {
        // Lost with the connection: stored again from the journal (counted
        // as spooled when the loss was heard); without one it is lost.
        if (unit.position.file == 0) counters_.spool_full += unit.rows;
        unit.position = JournalPosition{};  // nothing of it landed
        unit.ok = true;
        unit.results->clear();
        unit.rows = 0;
      }
      unit.answered = true;
    }
    Settle();
    if (landed > committed_) {
      committed_ = landed;
      journal_.Commit(committed_);
    }
    // Datagrams dropped after the position are not handled twice.
    skip_.clear();
    for (const auto& p : drops_) {
      if (p >= committed_) skip_.push_back(p);
    }
    drops_.clear();
    handled_ = sent_ = committed_;
    resyncing_ = false;
    spooled_waiting_ = 0;
    if (on_resume_) on_resume_(committed_);
  };
  db_.Submit(std::move(work));
}

void TrapStore::TellInform(uint64_t ticket, InformOutcome outcome) {
  if (ticket && on_inform_) on_inform_(ticket, outcome);
}

void TrapStore::Close() {
  Flush(true);
}

}  // namespace vd
