#include "db/db_session.h"

#include <mysql.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>

#include "base/log.h"

namespace vd {

// The connection is gone: the unit in work and the open transaction go with
// it, and the session rides out the outage.
class DbSession::Lost {
 public:
  explicit Lost(DbError e) : error(std::move(e)) {}
  DbError error;
};

namespace {

// The transaction must run again (deadlock, lock wait).
struct Retry {};

DbOutcome FailedOutcome(const DbError& error) {
  return DbOutcome{DbStatus::kFailed, error.code(), error.what()};
}

}  // namespace

bool IsRetryableError(const DbError& error) {
  return error.code() == 1213 || error.code() == 1205;
}

bool IsSessionLostError(const DbError& error) {
  return IsConnectionError(error) || error.code() == 1047;  // ER_UNKNOWN_COM_ERROR: WSREP not ready
}

void RethrowSessionError(const DbError& error) {
  if (IsRetryableError(error) || IsSessionLostError(error)) throw error;
}

DbSession::DbSession(MainLoop& loop, DbSessionSettings settings)
    : loop_(loop), settings_(std::move(settings)) {
  if (settings_.hosts.empty())
    settings_.hosts.push_back(DbHost{settings_.connection.host, settings_.connection.port});
  host_text_ = settings_.hosts.front().Text();
}

DbSession::~DbSession() {
  Close(std::chrono::milliseconds(0));
  *alive_ = false;
}

void DbSession::Start(std::function<void(const DbOutcome&)> on_start) {
  on_start_ = std::move(on_start);
  thread_ = std::thread([this] { Run(); });
}

void DbSession::SetHandlers(Handlers handlers) {
  handlers_ = std::move(handlers);
}

void DbSession::UseDatabase(std::string database) {
  std::lock_guard lock(mutex_);
  database_ = std::move(database);
}

void DbSession::Submit(DbUnit unit) {
  unit.heard_outages = heard_outages_.load();
  {
    std::lock_guard lock(mutex_);
    if (outage_) {
      // The database is away: the unit fails at once, also while the
      // database thread waits out a connect attempt to a host that does
      // not answer (its connect time-out). Delivered under the lock, so the
      // units queued before it have failed first.
      ++failed_down_;
      Pending pending{std::move(unit), DbOutcome{DbStatus::kDown, 0, down_text_}};
      Deliver(pending);
      return;
    }
    if (!finished_) {
      queue_.push_back(std::move(unit));
      wake_.notify_all();
      return;
    }
  }
  // Closed: the unit fails at once.
  ++failed_down_;
  Pending pending{std::move(unit), DbOutcome{DbStatus::kDown, 0, "the database session is closed"}};
  Deliver(pending);
}

DbSessionStats DbSession::Stats() const {
  DbSessionStats s;
  s.up = up_.load();
  {
    std::lock_guard lock(mutex_);
    s.host = host_text_;
  }
  s.connection_id = connection_id_.load();
  s.outages = outages_.load();
  s.deadlock_retries = deadlock_retries_.load();
  s.failed_statement = failed_statement_.load();
  s.failed_deadlock = failed_deadlock_.load();
  s.failed_down = failed_down_.load();
  return s;
}

std::string DbSession::HostText() const {
  std::lock_guard lock(mutex_);
  return host_text_;
}

bool DbSession::Connect(size_t first, DbError* last_error) {
  std::string database;
  {
    std::lock_guard lock(mutex_);
    database = database_;
  }
  const size_t n = settings_.hosts.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (first + k) % n;
    DbSettings s = settings_.connection;
    s.host = settings_.hosts[i].host;
    s.port = settings_.hosts[i].port;
    s.database.clear();
    {
      // The socket of a closed connection must not be cut any more.
      std::lock_guard lock(mutex_);
      socket_fd_ = -1;
    }
    db_ = std::make_unique<Connection>(s);
    multi_ = false;
    try {
      db_->Connect();
      // The session as the first connect set it up: code page and sql_mode
      // come with the connect; the service's database after it.
      if (!database.empty()) db_->Execute("USE " + database + ";");
    } catch (const DbError& e) {
      *last_error = e;
      db_.reset();
      continue;
    }
    host_index_ = i;
    connection_id_ = db_->thread_id();
    std::lock_guard lock(mutex_);
    host_text_ = settings_.hosts[i].Text();
    socket_fd_ = static_cast<int>(db_->socket());
    return true;
  }
  return false;
}

void DbSession::Run() {
  ::pthread_setname_np(::pthread_self(), "vd-db");  // for top -H, ps -L, perf
  DbError error(0, "no database host");
  const bool connected = Connect(0, &error);
  up_ = connected;
  {
    const DbOutcome outcome =
        connected ? DbOutcome{} : DbOutcome{DbStatus::kDown, error.code(), error.what()};
    auto on_start = std::move(on_start_);
    loop_.Post([on_start = std::move(on_start), outcome, alive = alive_] {
      if (*alive && on_start) on_start(outcome);
    });
  }
  if (!connected) {
    FailQueued();
    std::lock_guard lock(mutex_);
    finished_ = true;
    finished_changed_.notify_all();
    return;
  }
  for (;;) {
    DbUnit unit;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty() || abandon_) break;
      unit = std::move(queue_.front());
      queue_.pop_front();
    }
    if (unit.heard_outages < outages_.load()) {
      // Sent before its user heard of the last outage.
      ++failed_down_;
      Pending pending{std::move(unit), DbOutcome{DbStatus::kDown, 0, "the connection was lost"}};
      Deliver(pending);
      continue;
    }
    try {
      Handle(std::move(unit));
    } catch (const Lost& lost) {
      Outage(lost.error);
    }
  }
  // The orderly end: what the open transaction holds is committed.
  try {
    if (in_transaction_ && db_) CommitOpen();
  } catch (const Lost&) {
    DbOutcome down{DbStatus::kDown, 0, "the database session closed"};
    DeliverAll(open_, &down);
  }
  FailQueued();
  {
    std::lock_guard lock(mutex_);
    socket_fd_ = -1;
  }
  db_.reset();
  up_ = false;
  std::lock_guard lock(mutex_);
  finished_ = true;
  finished_changed_.notify_all();
}

void DbSession::Close(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  if (!finished_changed_.wait_for(lock, limit, [this] { return finished_; })) {
    // Out of time (a statement that does not return, a host that vanished):
    // the socket is cut so the statement fails at once, and what is still
    // queued fails.
    abandon_ = true;
    if (socket_fd_ >= 0) ::shutdown(socket_fd_, SHUT_RDWR);
  }
  lock.unlock();
  thread_.join();
}

void DbSession::FailQueued() {
  std::lock_guard lock(mutex_);
  FailQueuedLocked();
}

void DbSession::FailQueuedLocked() {
  for (auto& unit : queue_) {
    ++failed_down_;
    Pending pending{std::move(unit), DbOutcome{DbStatus::kDown, 0, down_text_}};
    Deliver(pending);
  }
  queue_.clear();
}

void DbSession::Deliver(Pending& pending) {
  if (!pending.unit.done) return;
  loop_.Post([done = std::move(pending.unit.done), outcome = pending.outcome] { done(outcome); });
}

void DbSession::DeliverAll(std::vector<Pending>& pendings, const DbOutcome* override_outcome) {
  for (auto& pending : pendings) {
    if (override_outcome) {
      pending.outcome = *override_outcome;
      if (override_outcome->status == DbStatus::kDown) ++failed_down_;
    }
    Deliver(pending);
  }
  pendings.clear();
}

void DbSession::Handle(DbUnit unit) {
  if (unit.transaction != 0) {
    RunShared(std::move(unit));
    return;
  }
  Pending pending{std::move(unit), {}};
  try {
    if (in_transaction_) CommitOpen();
    RunAlone(pending);
  } catch (const Lost& lost) {
    pending.outcome = DbOutcome{DbStatus::kDown, lost.error.code(), lost.error.what()};
    ++failed_down_;
    Deliver(pending);
    throw;
  }
  Deliver(pending);
}

void DbSession::RunAlone(Pending& pending) {
  for (int attempt = 0;; ++attempt) {
    if (!RunUnit(pending)) return;
    // Deadlocked: InnoDB rolled the statement back; it runs again.
    if (attempt >= settings_.transaction_retries) {
      ++failed_deadlock_;
      return;
    }
    ++deadlock_retries_;
  }
}

bool DbSession::RunUnit(Pending& pending) {
  pending.outcome = DbOutcome{};
  try {
    if (pending.unit.multi_statements != multi_) {
      db_->SetMultiStatements(pending.unit.multi_statements);
      multi_ = pending.unit.multi_statements;
    }
    if (pending.unit.run) pending.unit.run(*db_);
    return false;
  } catch (const DbError& e) {
    if (IsSessionLostError(e)) throw Lost(e);
    pending.outcome = FailedOutcome(e);
    if (IsRetryableError(e)) return true;
    ++failed_statement_;
    return false;
  } catch (const std::exception& e) {
    pending.outcome = DbOutcome{DbStatus::kFailed, 0, e.what()};
    ++failed_statement_;
    return false;
  }
}

void DbSession::Execute(const char* sql) {
  try {
    db_->Execute(sql);
  } catch (const DbError& e) {
    if (IsSessionLostError(e)) throw Lost(e);
    throw;
  }
}

void DbSession::Rollback() {
  try {
    Execute("ROLLBACK;");
  } catch (const DbError&) {
    // Nothing left to undo.
  }
  in_transaction_ = false;
}

void DbSession::Begin() {
  Execute("START TRANSACTION;");
  in_transaction_ = true;
}

void DbSession::RunShared(DbUnit unit) {
  Pending pending{std::move(unit), {}};
  try {
    if (in_transaction_ && open_key_ != pending.unit.transaction) CommitOpen();
  } catch (const Lost& lost) {
    pending.outcome = DbOutcome{DbStatus::kDown, lost.error.code(), lost.error.what()};
    ++failed_down_;
    Deliver(pending);
    throw;
  }
  const bool commit = pending.unit.commit;
  const bool riders = pending.unit.riders;
  // From here the outage path answers for it.
  open_.push_back(std::move(pending));
  const bool begin = !in_transaction_;
  if (begin) open_key_ = open_.back().unit.transaction;
  if (riders) {
    // START TRANSACTION ahead of the unit's first statement, COMMIT behind
    // its last, in its query.
    db_->SetRiders(begin ? "START TRANSACTION;" : "", commit ? "COMMIT;" : "");
  } else if (begin && !BeginOpen()) {
    return;
  }
  const bool deadlocked = RunUnit(open_.back());
  Connection::Riders rode;
  if (riders) {
    rode = db_->TakeRiders();
    if (rode.opened) in_transaction_ = true;
  }
  if (deadlocked) {
    RetryTransaction(commit);
    return;
  }
  // A unit that ran nothing took no rider: the transaction is begun alone.
  if (riders && begin && !rode.opened && !BeginOpen()) return;
  if (rode.closing_error) {
    if (IsSessionLostError(*rode.closing_error)) throw Lost(*rode.closing_error);
    CommitFailed(*rode.closing_error);
  } else if (rode.closed) {
    in_transaction_ = false;
    DeliverAll(open_, nullptr);
  } else if (commit) {
    CommitOpen();
  }
}

bool DbSession::BeginOpen() {
  try {
    Begin();
    return true;
  } catch (const DbError& e) {
    const DbOutcome failed = FailedOutcome(e);
    failed_statement_ += open_.size();
    DeliverAll(open_, &failed);
    return false;
  }
}

void DbSession::CommitOpen() {
  if (!in_transaction_) {
    DeliverAll(open_, nullptr);
    return;
  }
  try {
    Execute("COMMIT;");
  } catch (const DbError& e) {
    CommitFailed(e);
    return;
  }
  in_transaction_ = false;
  DeliverAll(open_, nullptr);
}

void DbSession::CommitFailed(const DbError& error) {
  if (IsRetryableError(error)) {
    RetryTransaction(true);
    return;
  }
  WriteLog(std::string("Transaction not committed: ") + error.what());
  Rollback();
  const DbOutcome failed = FailedOutcome(error);
  failed_statement_ += open_.size();
  DeliverAll(open_, &failed);
}

void DbSession::RetryTransaction(bool commit) {
  // InnoDB rolled back only the statement that waited too long: the rest of
  // the transaction goes too, and every unit of it runs again in order.
  Rollback();
  for (int attempt = 0; attempt < settings_.transaction_retries; ++attempt) {
    ++deadlock_retries_;
    bool again = false;
    try {
      Begin();
      for (auto& pending : open_) {
        if (RunUnit(pending)) {
          again = true;
          break;
        }
      }
      if (!again && commit) Execute("COMMIT;");
    } catch (const DbError& e) {
      if (!IsRetryableError(e)) {
        // The transaction itself cannot be redone: each unit alone below.
        break;
      }
      again = true;
    }
    if (!again) {
      if (commit) {
        in_transaction_ = false;
        DeliverAll(open_, nullptr);
      }
      return;
    }
    Rollback();
  }
  // Still in conflict: each unit in a transaction of its own.
  Rollback();
  while (!open_.empty()) {
    Pending& pending = open_.front();
    bool done = false;
    for (int attempt = 0; !done && attempt <= settings_.transaction_retries; ++attempt) {
      if (attempt > 0) ++deadlock_retries_;
      try {
        Begin();
        if (!RunUnit(pending)) {
          Execute("COMMIT;");
          in_transaction_ = false;
          done = true;
          break;
        }
      } catch (const DbError& e) {
        if (!IsRetryableError(e)) {
          pending.outcome = FailedOutcome(e);
          ++failed_statement_;
          done = true;
        }
      }
      Rollback();
    }
    if (!done) ++failed_deadlock_;
    Deliver(pending);
    open_.erase(open_.begin());
  }
  in_transaction_ = false;
}

void DbSession::Outage(const DbError& error) {
  // The open transaction went with the connection.
  in_transaction_ = false;
  const DbOutcome down{DbStatus::kDown, error.code(), error.what()};
  DeliverAll(open_, &down);
  const std::string lost_host = HostText();
  {
    std::lock_guard lock(mutex_);
    socket_fd_ = -1;
    down_text_ = error.what();
    // From now on Submit fails units at once; those queued before fail
    // first, in order.
    outage_ = true;
    FailQueuedLocked();
  }
  db_.reset();
  up_ = false;
  ++outages_;
  loop_.Post([this, text = std::string(error.what()), lost_host, alive = alive_] {
    if (!*alive) return;
    ++heard_outages_;
    WriteLog("Database connection lost: " + text + " (" + lost_host + ")");
    if (handlers_.lost) handlers_.lost();
  });
  std::chrono::milliseconds wait = settings_.reconnect_first;
  auto attempt_start = std::chrono::steady_clock::now();
  for (;;) {
    {
      // Meanwhile Submit fails every unit at once. The pause runs from the
      // start of the previous attempt, not its end: an attempt on a host
      // that drops every packet lasts the connect time-out (5 s, as long as
      // the longest pause), and a host that answers again is reached by a
      // SYN the kernel sends again within that attempt or by the next
      // attempt, which then follows at once, instead of after a time-out
      // and a whole pause (up to 10 s).
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, attempt_start + wait, [this] { return stopping_; });
      if (stopping_) return;
    }
    attempt_start = std::chrono::steady_clock::now();
    DbError last(0, "no database host");
    // The other hosts in order from the one after the lost host; it comes
    // last.
    if (Connect(host_index_ + 1, &last)) {
      std::lock_guard lock(mutex_);
      outage_ = false;
      break;
    }
    {
      std::lock_guard lock(mutex_);
      down_text_ = last.what();
    }
    wait = std::min(wait * 2, settings_.reconnect_max);
  }
  up_ = true;
  loop_.Post([this, alive = alive_] {
    if (!*alive) return;
    const uint64_t spooled = handlers_.spooled ? handlers_.spooled() : 0;
    WriteLog("Database connection restored, spooled traps: " + std::to_string(spooled) + ", host " +
             HostText());
    if (handlers_.restored) handlers_.restored();
  });
}

}  // namespace vd
