#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct st_mysql;

namespace vd {

struct DbSettings {
  std::string host = "127.0.0.1";
  int32_t port = 3308;
  std::string user = "root";
  std::string password;
  std::string database;  // empty: none selected at connect
  unsigned connect_timeout_s = 5;
  unsigned read_timeout_s = 30;
  unsigned write_timeout_s = 30;
  // Dead peers: TCP_USER_TIMEOUT and keep-alive on the connection's socket
  // (0: the kernel's defaults), so a host whose packets vanish is found
  // without waiting out the read time-out.
  unsigned tcp_user_timeout_ms = 0;
};

// An error from the server or the client library; what() is the database's
// own error text.
class DbError : public std::runtime_error {
 public:
  DbError(unsigned code, const std::string& text) : std::runtime_error(text), code_(code) {}
  unsigned code() const { return code_; }

 private:
  unsigned code_;
};

// The service's one MySQL connection (MariaDB Connector/C, text protocol,
// charset cp1251, session sql_mode NO_ENGINE_SUBSTITUTION). Always TCP;
// automatic reconnect off: EnsureConnected reconnects explicitly. Text
// passes as cp1251 bytes both ways. Used only by the thread that created it
// (in the service, the database session's thread): debug builds abort with
// a message naming the call when another thread uses it. The destructor may run on any thread once
// the owner is done with it.
class Connection {
 public:
  using Row = std::vector<std::string>;  // NULL reads as empty text

  explicit Connection(DbSettings settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Throws DbError when the server cannot be reached.
  void Connect();
  void Close();
  bool connected() const { return handle_ != nullptr; }

  // Runs one statement and drains every result it returns.
  void Execute(std::string_view sql);
  // Runs `statements` in order and stops at the first that fails; each must
  // return one result (no CALL of a procedure that returns several). With
  // multi-statements on they go to the server as one query, one round trip;
  // otherwise one by one. Statement errors are returned, not thrown.
  struct BatchOutcome {
    size_t succeeded = 0;          // statements that ran, counted from the first
    std::optional<DbError> error;  // the error of statements[succeeded], if any
  };
  // `ends_unit`: when every statement succeeds, the caller runs nothing more
  // in its unit of work, so a closing rider (below) may go along.
  BatchOutcome ExecuteBatch(const std::vector<std::string>& statements, bool ends_unit = false);

  // Riders: statements of the database session sent with the unit's own, so
  // they cost no round trip of their own. `opening` (START TRANSACTION) goes
  // ahead of the next statement the connection runs, in the same query when
  // that is an ExecuteBatch with multi-statements on; a failure of it is
  // thrown. `closing` (COMMIT) goes behind the statements of the next
  // ExecuteBatch that ends the unit, and runs only when they all succeed;
  // its error is kept for TakeRiders, not returned to the caller.
  void SetRiders(std::string opening, std::string closing);
  struct Riders {
    bool opened = false;                   // the opening rider ran
    bool closed = false;                   // the closing rider ran and succeeded
    std::optional<DbError> closing_error;  // it ran and failed
  };
  // What became of the riders; clears them.
  Riders TakeRiders();
  // Lets one query carry several statements separated by ';' (the session's
  // MYSQL_OPTION_MULTI_STATEMENTS_ON/OFF). Off after every connect. Only text
  // whose values are all escaped may be sent while it is on.
  void SetMultiStatements(bool on);
  bool multi_statements() const { return multi_statements_; }
  // Runs one query and returns its rows as text fields.
  std::vector<Row> Query(std::string_view sql);
  // Walks the rows one by one without copying them into a vector. The
  // result is fetched whole first, so `on_row` may run other statements.
  void QueryEach(std::string_view sql, const std::function<void(const Row&)>& on_row);

  // mysql_real_escape_string in the connection's charset; the result goes
  // between double quotes.
  std::string Escape(std::string_view value);

  // When the connection is gone (server restart, killed session, idle
  // time-out), closes what is left and connects again with the same
  // settings and the database "tarvix". Throws DbError when that fails.
  void EnsureConnected();

  // Throws DbError when the server does not answer (no reconnect).
  void Ping();
  // The connection is known to be gone: the handle is closed and, until
  // Reconnect succeeds, every statement and EnsureConnected fail at once
  // with `error` instead of waiting for a connect time-out.
  void MarkDown(const DbError& error);
  bool down() const { return down_error_.has_value(); }
  // Connects again to "tarvix" and clears the outage. Throws DbError.
  void Reconnect();

  // Applies charset and sql_mode again (a dump line may have changed them).
  void ReapplySessionSettings();

  // Rows changed by the last Execute.
  uint64_t affected_rows() const { return affected_rows_; }
  uint64_t thread_id() const;
  // The connection's socket (-1 without one).
  int socket() const;
  const DbSettings& settings() const { return settings_; }

 private:
  void ConnectTo(const std::string& database);
  [[noreturn]] void Fail();
  void Run(std::string_view sql);
  DbError LastError() const;
  // Reads and frees the results of the query in progress, from the current
  // one on, adding up affected rows, until the last one or the first error
  // (left in `error`). Returns how many results were read.
  size_t DrainResults(std::optional<DbError>& error);
  // After the first result: reads and drops the rest, errors included.
  void DrainFurtherResults();
  // Debug builds: aborts unless called on the thread that created the
  // connection.
  void CheckThread(const char* call) const;
  void CloseHandle();

  // Runs a pending opening rider alone.
  void RunOpeningRider();

  DbSettings settings_;
  std::string opening_rider_;
  std::string closing_rider_;
  Riders riders_;
  st_mysql* handle_ = nullptr;
  uint64_t affected_rows_ = 0;
  bool multi_statements_ = false;
  std::optional<DbError> down_error_;
#ifndef NDEBUG
  std::thread::id owner_ = std::this_thread::get_id();
#endif
};

// True for the errors that mean the server or the session is gone (refused
// or lost connection, server shutdown, killed session), as opposed to an
// error of the statement itself.
bool IsConnectionError(const DbError& error);

inline constexpr char kSessionSqlMode[] = "NO_ENGINE_SUBSTITUTION";
inline constexpr char kSessionCharset[] = "cp1251";

}  // namespace vd
