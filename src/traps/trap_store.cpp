#include "traps/trap_store.h"

#include <algorithm>
#include <ctime>
#include <exception>

#include "base/log.h"
#include "db/connection.h"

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

const std::string& ActiveFlagCondition() {
  static const std::string condition = [] {
    // Within 0..255 the test holds for exactly the values of bits 1 and 7
    // (1 or 1|2|4) with any of the bits 151 leaves free (8, 32, 64): a list
    // an index on flag can serve. Outside that range the original test
    // decides, as before.
    std::string list;
    for (int base : {1, 7}) {
      for (int free_bits = 0; free_bits < 8; ++free_bits) {
        const int value = base | ((free_bits & 1) ? 8 : 0) | ((free_bits & 2) ? 32 : 0) |
                          ((free_bits & 4) ? 64 : 0);
        if (!list.empty()) list += ",";
        list += std::to_string(value);
      }
    }
    return "(flag IN (" + list +
           ") or ((flag < 0 or flag > 255) and ((flag & 151)=1 or (flag & 151)=7)))";
  }();
  return condition;
}

std::string ClearStatement(std::string_view host, std::string_view location, std::string_view oid,
                           const SqlEscaper& escape) {
  return "update traphistory_buf set flag=((flag & 8) | 5) where host=\"" + escape(host) +
         "\" and location=\"" + escape(location) + "\" and oid=\"" + escape(oid) + "\" and " +
         ActiveFlagCondition() + ";";
}

std::string RaiseStatement(std::string_view host, std::string_view location, std::string_view oid,
                           const SqlEscaper& escape) {
  return "update traphistory_buf set flag=7 where host=\"" + escape(host) + "\" and location=\"" +
         escape(location) + "\" and oid=\"" + escape(oid) + "\" and (flag=1 or flag=9);";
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
  const std::string flag = row.flag.empty() ? "0" : row.flag;
  s.insert =
      "insert into traphistory_buf (dt, host, pdutype, trapid, device, oid, uptime, location, "
      "params, flag, "
      "ndevice) values (\"" +
      escape(dt) + "\", \"" + escape(row.host) + "\", " + std::to_string(row.pdu_type) + ", " +
      std::to_string(row.request_id) + ", " + NumberOrQuoted(row.device, escape) + ", \"" +
      escape(row.oid) + "\", \"" + escape(row.uptime) + "\", \"" + escape(row.location) + "\", \"" +
      escape(row.params) + "\", " + NumberOrQuoted(flag, escape) + ", -1);";
  return s;
}

void EnsureTrapBufferIndex(Connection& db) {
  try {
    db.Execute(kTrapBufferIndexStatement);
    db.Execute(kOldTrapBufferIndexDrop);
  } catch (const DbError& e) {
    WriteLog(std::string("Trap buffer index not created: ") + e.what());
  }
}

std::string LocalTimestamp() {
  return LocalTimestamp(int64_t{std::time(nullptr)} * 1000000);
}

std::string LocalTimestamp(int64_t micros) {
  const std::time_t now = static_cast<std::time_t>(micros / 1000000);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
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
                const std::function<void(StoreResult)>& on_result) {
  size_t next = 0;  // the first trap not decided yet
  while (next < traps.size()) {
    std::vector<std::string> statements;
    std::vector<size_t> owner;  // the trap of each statement
    for (size_t t = next; t < traps.size(); ++t) {
      for (const auto& update : traps[t].updates) {
        statements.push_back(update);
        owner.push_back(t);
      }
      statements.push_back(traps[t].insert);
      owner.push_back(t);
    }
    // One round trip while the connection takes several statements per
    // query (a shared transaction), else one statement after the other; the
    // server stops at the first that fails either way.
    const Connection::BatchOutcome outcome = db.ExecuteBatch(statements);
    // (An error reported past the last statement is charged to the last.)
    const size_t k = std::min(outcome.succeeded, statements.size() - 1);
    const size_t failed = outcome.error ? owner[k] : traps.size();
    for (; next < failed; ++next) on_result(StoreResult::kStored);
    if (!outcome.error) return;
    // A lost connection is no fault of the table: no repair; the caller
    // keeps the traps from `next` on.
    if (IsConnectionError(*outcome.error)) throw *outcome.error;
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

TrapStore::TrapStore(MainLoop& loop, Connection& db, TrapCounters& counters,
                     TrapStoreSettings settings)
    : loop_(loop),
      db_(db),
      counters_(counters),
      settings_(std::move(settings)),
      spool_(settings_.spool_dir, settings_.spool_max_bytes),
      reconnect_timer_(loop.executor()),
      probe_timer_(loop.executor()),
      spool_sync_timer_(loop.executor()) {}

TrapStore::~TrapStore() {
  *alive_ = false;
}

void TrapStore::Open(std::function<void()> on_resume) {
  on_resume_ = std::move(on_resume);
  const uint64_t left = spool_.Open();
  replaying_ = left > 0;
  if (left) WriteLog("Trap spool: " + std::to_string(left) + " traps to replay");
  last_use_ = std::chrono::steady_clock::now();
}

std::optional<ArrivedDatagram> TrapStore::NextSpooled() {
  if (!replaying()) return std::nullopt;
  auto next = spool_.Next();
  if (next) return next;
  // Everything read: committed, the queue's turn.
  Commit();
  if (down_) return std::nullopt;
  CommitSpoolPosition();
  // A failed commit puts its records back to be read again.
  next = spool_.Next();
  if (next) return next;
  replaying_ = false;
  return std::nullopt;
}

bool TrapStore::BeginDatagram(const ArrivedDatagram& datagram, bool from_spool) {
  from_spool_ = from_spool;
  if (down_) {
    if (!from_spool) Spool(datagram);
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  // The connection check: an idle connection may have been dropped by the
  // server; inside a transaction the statements before have just used it.
  if (!in_transaction_ && now - last_use_ >= settings_.idle_ping) {
    try {
      db_.Ping();
    } catch (const DbError& e) {
      std::vector<Entry> lost;
      if (!from_spool) lost.push_back({datagram, {}});
      Lose(e, std::move(lost));
      return false;
    }
  }
  last_use_ = now;
  return true;
}

void TrapStore::Spool(const ArrivedDatagram& datagram) {
  SpoolRecord(datagram);
  replaying_ = !spool_.empty();
}

void TrapStore::SpoolRecord(const ArrivedDatagram& datagram) {
  if (!spool_.Append(datagram)) {
    ++counters_.spool_full;
    return;
  }
  ++counters_.spooled;
  if (spool_.buffered() >= 100) spool_.Flush(false);
  ArmSpoolSync();
}

void TrapStore::ArmSpoolSync() {
  if (spool_sync_armed_) return;
  spool_sync_armed_ = true;
  spool_sync_timer_.expires_after(settings_.spool_sync_interval);
  spool_sync_timer_.async_wait([this, alive = alive_](const std::error_code& ec) {
    if (!*alive || ec) return;
    spool_sync_armed_ = false;
    spool_.Flush(true);
  });
}

void TrapStore::Add(ArrivedDatagram datagram, const TrapRow& row, bool backlog) {
  if (!in_transaction_ && backlog) BeginTransaction();
  if (down_) {
    Lose(DbError(0, "no connection to the database"), {{std::move(datagram), {}}});
    return;
  }
  try {
    TrapStatements statements =
        BuildTrapStatements(row, LocalTimestamp(datagram.arrival_us),
                            [this](std::string_view text) { return db_.Escape(text); });
    // A spooled datagram stays on the spool; only one from the queue is kept
    // with its statements, to be spooled should the connection be lost.
    pending_.push_back(
        {from_spool_ ? ArrivedDatagram{} : std::move(datagram), std::move(statements)});
  } catch (const DbError& e) {
    Lose(e, {{from_spool_ ? ArrivedDatagram{} : std::move(datagram), {}}});
  }
}

void TrapStore::FlushPending() {
  if (pending_.empty() || down_) return;
  std::vector<Entry> entries;
  entries.swap(pending_);
  std::vector<TrapStatements> traps;
  traps.reserve(entries.size());
  for (auto& entry : entries) traps.push_back(std::move(entry.statements));
  size_t decided = 0;
  try {
    StoreTraps(db_, traps, [this, &entries, &decided](StoreResult result) {
      Entry& entry = entries[decided++];
      if (result != StoreResult::kStored) {
        ++counters_.store_failed;
        // REPAIR TABLE committed what the transaction held.
        if (in_transaction_) {
          counters_.stored += sent_.size();
          sent_.clear();
          EndTransaction();
        }
      } else if (in_transaction_) {
        sent_.push_back(std::move(entry));
      } else {
        ++counters_.stored;
      }
    });
  } catch (const DbError& e) {
    std::vector<Entry> rest(std::make_move_iterator(entries.begin() + static_cast<long>(decided)),
                            std::make_move_iterator(entries.end()));
    if (IsConnectionError(e)) {
      Lose(e, std::move(rest));
      return;
    }
    // The repair after a failed statement failed too: that trap is lost
    // (counted); the traps after it go on.
    ++counters_.store_failed;
    rest.erase(rest.begin());
    for (size_t i = 0; i < rest.size(); ++i) rest[i].statements = std::move(traps[decided + 1 + i]);
    pending_.insert(pending_.begin(), std::make_move_iterator(rest.begin()),
                    std::make_move_iterator(rest.end()));
    Commit();
  }
}

void TrapStore::EndDatagram(bool backlog) {
  const auto now = std::chrono::steady_clock::now();
  const bool due = in_transaction_ && now - transaction_start_ >= settings_.commit_interval;
  if (!in_transaction_ || !backlog || due || pending_.size() >= kMaxPendingTraps) FlushPending();
  if (in_transaction_ && (!backlog || due)) Commit();
  if (!in_transaction_) CommitSpoolPosition();
  from_spool_ = false;
  last_use_ = now;
}

void TrapStore::CommitSpoolPosition() {
  if (down_ || in_transaction_ || !pending_.empty()) return;
  counters_.replayed += spool_.Commit();
}

void TrapStore::Commit() {
  FlushPending();
  if (!in_transaction_ || down_) return;
  try {
    db_.Execute("COMMIT;");
  } catch (const DbError& e) {
    if (IsConnectionError(e)) {
      Lose(e, {});
      return;
    }
    WriteLog(std::string("Trap rows not committed: ") + e.what());
    try {
      db_.Execute("ROLLBACK;");
    } catch (const DbError&) {
      // Gone with the session anyway.
    }
    std::vector<Entry> lost;
    lost.swap(sent_);
    EndTransaction();
    Requeue(std::move(lost));
    return;
  }
  counters_.stored += sent_.size();
  sent_.clear();
  EndTransaction();
  // A record still in work (a device question) stays on the spool.
  counters_.replayed += spool_.Commit(from_spool_);
}

void TrapStore::BeginTransaction() {
  if (!settings_.share_transactions || down_) return;
  try {
    // The statements of the traps pending then go to the server in one query.
    db_.SetMultiStatements(true);
    db_.Execute("START TRANSACTION;");
    in_transaction_ = true;
    transaction_start_ = std::chrono::steady_clock::now();
  } catch (const DbError& e) {
    if (IsConnectionError(e)) {
      Lose(e, {});
    } else {
      EndTransaction();
    }
  }
}

void TrapStore::EndTransaction() {
  in_transaction_ = false;
  if (down_) return;
  try {
    db_.SetMultiStatements(false);
  } catch (const DbError&) {
    // The connection is gone; a reconnect starts with one statement per
    // query anyway.
  }
}

void TrapStore::Lose(const DbError& error, std::vector<Entry> lost) {
  if (!down_) {
    WriteLog(std::string("Database connection lost: ") + error.what());
    down_ = true;
    db_.MarkDown(error);
    reconnect_wait_ = settings_.reconnect_first;
    ScheduleReconnect();
  }
  // The rows of the open transaction went with the session.
  std::vector<Entry> all;
  all.swap(sent_);
  for (auto& entry : lost) all.push_back(std::move(entry));
  for (auto& entry : pending_) all.push_back(std::move(entry));
  pending_.clear();
  in_transaction_ = false;
  Requeue(std::move(all));
}

void TrapStore::Requeue(std::vector<Entry> lost) {
  if (replaying_) {
    // They came from the spool: read again from the last committed record.
    spool_.Rewind();
  } else {
    // The spool is empty while traps come from the queue: these are the
    // oldest, and every newer datagram follows them there.
    for (const auto& entry : lost) SpoolRecord(entry.datagram);
  }
  replaying_ = !spool_.empty();
}

void TrapStore::ScheduleReconnect() {
  reconnect_timer_.expires_after(reconnect_wait_);
  reconnect_timer_.async_wait([this, alive = alive_](const std::error_code& ec) {
    if (!*alive || ec) return;
    TryReconnect();
  });
  reconnect_wait_ = std::min(reconnect_wait_ * 2, settings_.reconnect_max);
}

void TrapStore::TryReconnect() {
  // A TCP probe first, without blocking the loop: an unreachable server
  // costs the loop nothing; only a server that accepts is connected to.
  std::error_code ec;
  const auto address = asio::ip::make_address(db_.settings().host, ec);
  if (ec) {
    ProbeDone(true);  // a host name: the client library resolves it
    return;
  }
  probe_ = std::make_unique<asio::ip::tcp::socket>(loop_.executor());
  const asio::ip::tcp::endpoint endpoint(address, static_cast<uint16_t>(db_.settings().port));
  probe_->async_connect(endpoint, [this, alive = alive_](const std::error_code& error) {
    if (!*alive) return;
    probe_timer_.cancel();
    ProbeDone(!error);
  });
  probe_timer_.expires_after(std::chrono::seconds(db_.settings().connect_timeout_s));
  probe_timer_.async_wait([this, alive = alive_](const std::error_code& error) {
    if (!*alive || error) return;
    std::error_code ignored;
    if (probe_) probe_->close(ignored);  // the connect handler sees the abort
  });
}

void TrapStore::ProbeDone(bool reachable) {
  if (probe_) {
    std::error_code ignored;
    probe_->close(ignored);
  }
  if (!down_) return;
  if (reachable) {
    try {
      db_.Reconnect();
      down_ = false;
      last_use_ = std::chrono::steady_clock::now();
      WriteLog("Database connection restored, spooled traps: " + std::to_string(spool_.records()));
      replaying_ = !spool_.empty();
      if (on_resume_) on_resume_();
      return;
    } catch (const DbError& e) {
      db_.MarkDown(e);
    }
  }
  ScheduleReconnect();
}

void TrapStore::Close(const std::vector<ArrivedDatagram>& queued) {
  Commit();
  for (const auto& datagram : queued) SpoolRecord(datagram);
  spool_.Flush(true);
  reconnect_timer_.cancel();
  probe_timer_.cancel();
  spool_sync_timer_.cancel();
  spool_sync_armed_ = false;
}

}  // namespace vd
