#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/main_loop.h"
#include "traps/classify.h"
#include "traps/trap_counters.h"
#include "traps/trap_spool.h"

namespace vd {

class Connection;
class DbError;

// Escapes a text placed between double quotes (the connection's
// mysql_real_escape_string in the service).
using SqlEscaper = std::function<std::string(std::string_view)>;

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

// The test "(flag & 151)=1 or (flag & 151)=7" (an active row) written so
// that an index on flag can serve it: the same rows for every flag value,
// NULL included. Parenthesised as a whole.
const std::string& ActiveFlagCondition();

// The clear statement of one OID (its flag test as ActiveFlagCondition),
// the raise statement, and the repair.
std::string ClearStatement(std::string_view host, std::string_view location, std::string_view oid,
                           const SqlEscaper& escape);
std::string RaiseStatement(std::string_view host, std::string_view location, std::string_view oid,
                           const SqlEscaper& escape);
inline constexpr char kRepairStatement[] = "REPAIR TABLE traphistory_buf;";

// The index that lets the clear and raise statements (and the monitor's,
// on host and OID) find the rows of one alarm and flag without reading the
// table. Created when missing; the table's columns are not touched. The
// earlier index on (host, oid) is dropped once the new one stands.
inline constexpr char kTrapBufferIndexName[] = "vd_alarm_flag";
inline constexpr char kTrapBufferIndexStatement[] =
    "CREATE INDEX IF NOT EXISTS vd_alarm_flag ON traphistory_buf (host, oid, location, flag);";
inline constexpr char kOldTrapBufferIndexDrop[] =
    "DROP INDEX IF EXISTS vd_host_oid ON traphistory_buf;";
// Runs it; a failure is logged and start-up goes on (the statements work
// without the index, only slower).
void EnsureTrapBufferIndex(Connection& db);

// Local time now as "yyyy-mm-dd hh:nn:ss".
std::string LocalTimestamp();
// The same for a time in microseconds since the epoch.
std::string LocalTimestamp(int64_t micros);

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
// have no result then.
void StoreTraps(Connection& db, const std::vector<TrapStatements>& traps,
                const std::function<void(StoreResult)>& on_result);

struct TrapStoreSettings {
  std::string spool_dir;                    // <home>/spool
  uint64_t spool_max_bytes = 256ull << 20;  // Spool_max_mb
  bool share_transactions = true;           // traps of a backlog share one
  std::chrono::milliseconds commit_interval{50};
  std::chrono::milliseconds spool_sync_interval{50};
  // Reconnect attempts while the database is unreachable: the first after
  // `reconnect_first`, then twice the wait each time, at most `reconnect_max`.
  std::chrono::milliseconds reconnect_first{250};
  std::chrono::milliseconds reconnect_max{30000};
  // An idle connection is pinged before the next datagram uses it.
  std::chrono::milliseconds idle_ping{1000};
};

// Stores classified traps on the shared connection (main loop only). It
// owns the statements waiting to be sent, the transaction that the traps of
// a backlog share, and the disk spool:
//
// - the statements of several queued traps go in one query inside one
//   transaction, committed when the backlog is gone, at least every
//   `commit_interval`, and before any other user of the connection runs
//   (Commit); `stored` counts a row once its commit succeeded;
// - when the connection is lost ("Database connection lost: " and the
//   error, logged once), the datagrams of the lost transaction and every
//   datagram after them go to the spool, the connection fails at once for
//   every other user, and a timer with back-off reconnects (after a TCP
//   probe, so the loop never waits out a connect time-out); once back
//   ("Database connection restored"), the spool is replayed in arrival order
//   before any newer datagram.
class TrapStore {
 public:
  TrapStore(MainLoop& loop, Connection& db, TrapCounters& counters, TrapStoreSettings settings);
  ~TrapStore();
  TrapStore(const TrapStore&) = delete;
  TrapStore& operator=(const TrapStore&) = delete;

  // Opens the spool; what an earlier run left is replayed first. `on_resume`
  // runs when datagrams may flow again (the connection is back).
  void Open(std::function<void()> on_resume);

  bool down() const { return down_; }
  // The next datagram comes from the spool (NextSpooled), not the queue.
  bool replaying() const { return replaying_ && !down_; }
  // The next spooled datagram; none when the spool is done (the store then
  // commits and goes back to the queue).
  std::optional<ArrivedDatagram> NextSpooled();
  bool more_spooled() const { return !spool_.empty(); }

  // Before a datagram is handled. False when the database cannot be used:
  // the datagram is then kept (spooled, or left on the spool).
  bool BeginDatagram(const ArrivedDatagram& datagram, bool from_spool);
  // A datagram that arrived while the database is unreachable.
  void Spool(const ArrivedDatagram& datagram);
  // The pass decided to store `row`; its `dt` is the datagram's arrival.
  // The datagram is kept (moved, not copied) until its row is stored.
  // `backlog`: more datagrams wait, so the trap may share a transaction.
  void Add(ArrivedDatagram datagram, const TrapRow& row, bool backlog);
  // Sends the statements waiting (before a log line that must follow them).
  void FlushPending();
  // The handling of the datagram has ended.
  void EndDatagram(bool backlog);
  // Sends and commits everything pending, so that another user of the
  // connection starts outside the trap store's transaction.
  void Commit();
  // The orderly end: commits, then spools the datagrams still queued so
  // the next start stores them.
  void Close(const std::vector<ArrivedDatagram>& queued);

 private:
  struct Entry {
    ArrivedDatagram datagram;
    TrapStatements statements;
  };
  void BeginTransaction();
  void EndTransaction();
  // The connection is gone: logs it once, marks it down, keeps the
  // datagrams of `lost` (oldest first) and of the open transaction.
  void Lose(const DbError& error, std::vector<Entry> lost);
  // The transaction's rows are gone; their datagrams go back to the spool.
  void Requeue(std::vector<Entry> lost);
  void SpoolRecord(const ArrivedDatagram& datagram);
  void CommitSpoolPosition();
  void ScheduleReconnect();
  void TryReconnect();
  void ProbeDone(bool reachable);
  void ArmSpoolSync();

  MainLoop& loop_;
  Connection& db_;
  TrapCounters& counters_;
  TrapStoreSettings settings_;
  TrapSpool spool_;
  std::function<void()> on_resume_;

  std::vector<Entry> pending_;  // classified, statements not sent yet
  std::vector<Entry> sent_;     // sent inside the open transaction
  static constexpr size_t kMaxPendingTraps = 100;
  bool in_transaction_ = false;
  std::chrono::steady_clock::time_point transaction_start_;
  std::chrono::steady_clock::time_point last_use_;
  bool from_spool_ = false;  // the datagram in work came from the spool

  bool down_ = false;
  bool replaying_ = false;
  std::chrono::milliseconds reconnect_wait_{0};
  asio::steady_timer reconnect_timer_;
  asio::steady_timer probe_timer_;
  std::unique_ptr<asio::ip::tcp::socket> probe_;
  asio::steady_timer spool_sync_timer_;
  bool spool_sync_armed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vd
