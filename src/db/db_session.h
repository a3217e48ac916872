#pragma once

// The one owner of the database. A DbSession alone holds the connection:
// every user hands it units of statements, which a database thread of the
// session runs one after the other in the order they were submitted, and
// hears the outcome as a job on the main loop. The main loop therefore never
// waits on the network for the database.
//
// The session owns:
// - the one transaction that several units of one user may share (a unit of
//   anything else commits the open one first);
// - the outage state: a connection error declares the database lost (logged
//   once), fails every unit until it is back, and reconnects with a back-off
//   of at most `reconnect_max`, trying the hosts of MYSQL_HOST in order from
//   the one after the lost host; it stays on the host it reaches;
// - deadlocks (1213, also a Galera certification conflict) and lock-wait
//   time-outs (1205): the transaction is rolled back and all of its units run
//   again in order, a bounded number of times, then each unit alone;
// - the one error path: whatever a unit throws is handled and counted here.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.h"
#include "db/db_hosts.h"
#include "platform/main_loop.h"

namespace vd {

enum class DbStatus {
  kOk,      // the unit ran (and its transaction, if any, committed)
  kFailed,  // a statement failed (not a lost connection); error() tells
  kDown,    // no connection: the unit did not run, or its transaction was
            // lost with the connection (whether a COMMIT in flight landed is
            // unknown to the session)
};

struct DbOutcome {
  DbStatus status = DbStatus::kOk;
  unsigned code = 0;
  std::string error;  // the database's text
  bool ok() const { return status == DbStatus::kOk; }
};

// Statements to run on the session's connection, with what follows.
struct DbUnit {
  // 0: the unit runs alone (autocommit), after the open transaction is
  // committed. Otherwise units with the same key share one transaction until
  // one of them asks to commit or a unit with another key comes.
  int transaction = 0;
  bool commit = false;  // commits the shared transaction after this unit
  // The connection takes several statements per query while this unit runs.
  bool multi_statements = false;
  // The session's START TRANSACTION and COMMIT may ride in the unit's own
  // query (Connection::SetRiders) instead of round trips of their own: the
  // unit's run passes `ends_unit` to an ExecuteBatch only where it runs
  // nothing more once all of that batch's statements succeeded.
  bool riders = false;
  // Database thread. Throws DbError for a failed statement. It may run more
  // than once (a deadlock retries the whole transaction): it must start from
  // a clean state each time.
  std::function<void(Connection&)> run;
  // Main loop; runs once, when the unit's transaction has ended.
  std::function<void(const DbOutcome&)> done;
  // Set by Submit: the outages the main loop had heard of. A unit sent
  // before the main loop heard of the latest outage fails (kDown) instead
  // of running on the connection that replaced the lost one: its user
  // decided on what it knew before the loss.
  uint64_t heard_outages = 0;
};

struct DbSessionSettings {
  DbSettings connection;      // user, password, time-outs; the host comes from `hosts`
  std::vector<DbHost> hosts;  // tried in order
  std::chrono::milliseconds reconnect_first{250};
  std::chrono::milliseconds reconnect_max{5000};
  int transaction_retries = 3;
};

// Counters of the session, readable from any thread.
struct DbSessionStats {
  bool up = false;
  std::string host;            // HOST:PORT in use, or the last one
  uint64_t connection_id = 0;  // the server's id of the session's connection
  uint64_t outages = 0;
  uint64_t deadlock_retries = 0;  // transactions (or units) run again
  uint64_t failed_statement = 0;  // units failed by a statement error
  uint64_t failed_deadlock = 0;   // units still deadlocked after the retries
  uint64_t failed_down = 0;       // units failed for want of a connection
};

class DbSession {
 public:
  struct Handlers {
    std::function<void()> lost;         // main loop, once per outage
    std::function<uint64_t()> spooled;  // main loop: the traps kept meanwhile
    std::function<void()> restored;     // main loop, after the line is logged
  };

  DbSession(MainLoop& loop, DbSessionSettings settings);
  ~DbSession();
  DbSession(const DbSession&) = delete;
  DbSession& operator=(const DbSession&) = delete;

  // Starts the database thread, which connects to the first host that
  // answers. `on_start` (main loop) hears the outcome; a failure leaves the
  // session stopped. Until then submitted units wait.
  void Start(std::function<void(const DbOutcome&)> on_start);
  // From now on a lost connection is an outage to ride out (before, the
  // start-up fails on it). Main loop.
  void SetHandlers(Handlers handlers);
  // The database reconnects use from now on (after the schema exists).
  void UseDatabase(std::string database);

  // Queues a unit; any thread.
  void Submit(DbUnit unit);
  // The orderly end: the units queued run (the open transaction commits),
  // for at most `limit`; then the connection closes and the thread ends.
  void Close(std::chrono::milliseconds limit);

  bool up() const { return up_.load(); }
  DbSessionStats Stats() const;

 private:
  struct Pending {
    DbUnit unit;
    DbOutcome outcome;
  };
  class Lost;  // thrown on the database thread when the connection is gone

  // Database thread.
  void Run();
  // Connects to the first host that answers, from `first` on in order.
  bool Connect(size_t first, DbError* last_error);
  void Handle(DbUnit unit);
  void RunAlone(Pending& pending);
  void RunShared(DbUnit unit);
  void CommitOpen();
  // A COMMIT failed: the transaction runs again after a deadlock, else its
  // units fail.
  void CommitFailed(const DbError& error);
  // Runs the units of the open transaction again after a deadlock; then,
  // when `commit`, commits it. Still in conflict after the retries, each
  // unit runs in a transaction of its own.
  void RetryTransaction(bool commit);
  void Begin();
  // Begins the transaction of the open units; when that fails, they fail.
  bool BeginOpen();
  void Rollback();
  // Runs one statement of the session's own; a lost connection throws Lost.
  void Execute(const char* sql);
  // Runs the unit; true when it deadlocked (its outcome says so).
  bool RunUnit(Pending& pending);
  void Deliver(Pending& pending);
  void DeliverAll(std::vector<Pending>& pendings, const DbOutcome* override_outcome);
  // Declares the outage and reconnects; returns when back or closing.
  void Outage(const DbError& error);
  void FailQueued();
  void FailQueuedLocked();  // mutex_ held
  std::string HostText() const;

  MainLoop& loop_;
  DbSessionSettings settings_;
  std::unique_ptr<Connection> db_;  // database thread only
  size_t host_index_ = 0;
  std::string database_;  // guarded by mutex_
  bool multi_ = false;

  std::vector<Pending> open_;  // units of the open transaction
  int open_key_ = 0;
  bool in_transaction_ = false;
  Handlers handlers_;  // main loop

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_changed_;
  std::deque<DbUnit> queue_;  // guarded by mutex_, as are the next six
  bool stopping_ = false;
  bool abandon_ = false;   // closing out of time: queued units fail
  bool finished_ = false;  // the database thread has ended
  int socket_fd_ = -1;     // the connection's socket, cut by a late Close
  std::string down_text_ = "no connection to the database";
  bool outage_ = false;  // lost and not back: Submit fails at once
  std::function<void(const DbOutcome&)> on_start_;
  std::thread thread_;

  std::atomic<bool> up_{false};
  std::atomic<uint64_t> heard_outages_{0};  // outages whose lost job has run
  std::string host_text_;                   // guarded by mutex_
  std::atomic<uint64_t> connection_id_{0};
  std::atomic<uint64_t> outages_{0}, deadlock_retries_{0}, failed_statement_{0},
      failed_deadlock_{0}, failed_down_{0};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Deadlock (1213) or lock-wait time-out (1205): the transaction is run again.
bool IsRetryableError(const DbError& error);
// A lost connection, or a node that is not ready (Galera 1047): the session
// reconnects, trying the other hosts.
bool IsSessionLostError(const DbError& error);
// For a unit that handles statement errors itself: rethrows the errors that
// belong to the session (lost connection, deadlock, lock wait).
void RethrowSessionError(const DbError& error);

}  // namespace vd
