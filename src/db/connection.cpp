/*
 * Wraps one MySQL client session that belongs to the thread that created it; debug builds abort on
 * a call from any other thread. Connect or EnsureConnected opens it over TCP with the configured
 * timeouts, charset, sql_mode and automatic reconnect turned off. An opening rider runs ahead of
 * the next query, and a closing rider runs after a batch that ends a unit; riders_ records how
 * both went. ExecuteBatch sends a batch either as one multi-statement query or statement by
 * statement, and every path drains all results so the session stays in sync. MarkDown keeps the
 * session down until Reconnect.
 */
#include "db/connection.h"

#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/tcp_keepalive.h"

namespace vd {
namespace {

// The client runs this on every connect through MYSQL_INIT_COMMAND, and ReapplySessionSettings
// runs it again by hand.
const std::string kInitCommand = std::string("SET SESSION sql_mode='") + kSessionSqlMode + "'";

}  // namespace

Connection::Connection(DbSettings settings) : settings_(std::move(settings)) {}

Connection::~Connection() {
  CloseHandle();
}

void Connection::CheckThread([[maybe_unused]] const char* call) const {
#ifndef NDEBUG
  if (std::this_thread::get_id() == owner_) return;
  std::fprintf(stderr,
               "Connection::%s called off its owning thread: the database connection belongs "
               "to the thread that created it (the database session's)\n",
               call);
  std::abort();
#endif
}

void Connection::Close() {
  CheckThread("Close");
  CloseHandle();
}

void Connection::CloseHandle() {
  if (handle_) {
    mysql_close(handle_);
    handle_ = nullptr;
  }
}

// After MarkDown there is no handle, so the error that was stored is returned instead of the
// generic code-0 error.
DbError Connection::LastError() const {
  if (!handle_ && down_error_) return *down_error_;
  const unsigned code = handle_ ? mysql_errno(handle_) : 0;
  const std::string text = handle_ ? mysql_error(handle_) : "no connection to the database";
  return DbError(code, text);
}

void Connection::Fail() {
  throw LastError();
}

void Connection::Connect() {
  CheckThread("Connect");
  ConnectTo(settings_.database);
}

void Connection::ConnectTo(const std::string& database) {
  CloseHandle();
  // A new session starts with multi-statements off, because only CLIENT_MULTI_RESULTS is
  // requested; SetMultiStatements must be called again after each connect.
  multi_statements_ = false;
  handle_ = mysql_init(nullptr);
  if (!handle_) throw DbError(0, "mysql_init failed: out of memory");
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const my_bool no_reconnect = 0;
  mysql_optionsv(handle_, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(handle_, MYSQL_OPT_CONNECT_TIMEOUT, &settings_.connect_timeout_s);
  mysql_optionsv(handle_, MYSQL_OPT_READ_TIMEOUT, &settings_.read_timeout_s);
  mysql_optionsv(handle_, MYSQL_OPT_WRITE_TIMEOUT, &settings_.write_timeout_s);
  // With reconnect off, a lost session surfaces as an error instead of being replaced silently by
  // a fresh one that has lost its session state.
  mysql_optionsv(handle_, MYSQL_OPT_RECONNECT, &no_reconnect);
  mysql_optionsv(handle_, MYSQL_SET_CHARSET_NAME, kSessionCharset);
  mysql_optionsv(handle_, MYSQL_INIT_COMMAND, kInitCommand.c_str());
  if (!mysql_real_connect(handle_, settings_.host.c_str(), settings_.user.c_str(),
                          settings_.password.c_str(), database.empty() ? nullptr : database.c_str(),
                          static_cast<unsigned>(settings_.port), nullptr, CLIENT_MULTI_RESULTS)) {
    // The code and text are copied out before CloseHandle frees the handle they live in.
    const unsigned code = mysql_errno(handle_);
    const std::string text = mysql_error(handle_);
    CloseHandle();
    throw DbError(code, text);
  }
  if (settings_.tcp_user_timeout_ms) {
    // Unacknowledged data older than the limit, or keep-alive probes
    // unanswered, end the connection: the next read fails at once.
    const int fd = static_cast<int>(mysql_get_socket(handle_));
    const unsigned limit = settings_.tcp_user_timeout_ms;
    // The probe period is limit / 4000 seconds, rounded down and at least 1. For example, 30000 ms
    // gives 7.
    const int probe_s = static_cast<int>(std::max(1u, limit / 4000));
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit);
    SetTcpKeepAlive(fd, probe_s, probe_s, 3);
  }
  // A successful connect ends any down state that MarkDown set.
  down_error_.reset();
}

void Connection::Run(std::string_view sql) {
  if (!handle_) Fail();
  // The opening rider goes first on the same session, so if it fails, the caller's statement is
  // never sent.
  RunOpeningRider();
  if (mysql_real_query(handle_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) Fail();
}

void Connection::RunOpeningRider() {
  if (opening_rider_.empty()) return;
  // The rider is taken out before it runs, so a failing rider is not tried again on the next
  // query; riders_.opened is set only on success.
  const std::string sql = std::move(opening_rider_);
  opening_rider_.clear();
  if (mysql_real_query(handle_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) Fail();
  std::optional<DbError> error;
  DrainResults(error);
  if (error) throw *error;
  riders_.opened = true;
}

void Connection::SetRiders(std::string opening, std::string closing) {
  CheckThread("SetRiders");
  opening_rider_ = std::move(opening);
  closing_rider_ = std::move(closing);
  riders_ = Riders{};
}

Connection::Riders Connection::TakeRiders() {
  CheckThread("TakeRiders");
  opening_rider_.clear();
  closing_rider_.clear();
  return std::exchange(riders_, Riders{});
}

void Connection::Execute(std::string_view sql) {
  CheckThread("Execute");
  Run(sql);
  // This is reset because DrainResults adds to affected_rows_ instead of assigning it.
  affected_rows_ = 0;
  std::optional<DbError> error;
  DrainResults(error);
  if (error) throw *error;
}

// Returns how many results were read without error, whether or not they carried rows.
// mysql_next_result gives -1 when no results are left, 0 when another follows, and a positive
// value on error, which ends the loop with error set.
size_t Connection::DrainResults(std::optional<DbError>& error) {
  // Every result is read (REPAIR TABLE, for one, returns rows), so the
  // connection is ready for the next query whatever happened; otherwise it
  // fails with "commands out of sync".
  size_t read = 0;
  for (;;) {
    if (MYSQL_RES* result = mysql_store_result(handle_)) {
      mysql_free_result(result);
    } else if (mysql_field_count(handle_) != 0) {
      error = LastError();
      return read;
    } else {
      affected_rows_ += mysql_affected_rows(handle_);
    }
    ++read;
    const int next = mysql_next_result(handle_);
    if (next < 0) return read;
    if (next > 0) {
      error = LastError();
      return read;
    }
  }
}

Connection::BatchOutcome Connection::ExecuteBatch(const std::vector<std::string>& statements,
                                                  bool ends_unit) {
  CheckThread("ExecuteBatch");
  BatchOutcome outcome;
  affected_rows_ = 0;
  const bool closing = ends_unit && !closing_rider_.empty();
  const bool riders = closing || !opening_rider_.empty();
  // Statements run one at a time when multi-statements are off, when a lone statement has no
  // rider, or when there are none. With no statements, the opening rider still runs, and so does
  // the closing rider when ends_unit is set.
  if (!multi_statements_ || (statements.size() < 2 && !riders) || statements.empty()) {
    if (handle_) RunOpeningRider();
    uint64_t total = 0;
    for (const auto& statement : statements) {
      try {
        Execute(statement);
      } catch (const DbError& e) {
        outcome.error = e;
        break;
      }
      // Each Execute resets affected_rows_, so the batch total is summed here and put back
      // afterwards.
      total += affected_rows_;
      ++outcome.succeeded;
    }
    affected_rows_ = total;
    // The closing rider runs only when every statement succeeded. Its failure goes to
    // riders_.closing_error, not into the batch outcome.
    if (closing && !outcome.error) {
      const std::string sql = std::move(closing_rider_);
      closing_rider_.clear();
      try {
        Execute(sql);
        riders_.closed = true;
      } catch (const DbError& e) {
        riders_.closing_error = e;
      }
      // The rider's own Execute overwrote the count, so the statements' total is restored.
      affected_rows_ = total;
    }
    return outcome;
  }
  // The riders' statements around the caller's, in one query.
  const size_t opening = opening_rider_.empty() ? 0 : 1;
  std::string sql = opening_rider_;
  if (opening) sql += '\n';
  for (const auto& statement : statements) {
    sql += statement;
    // A statement without its ';' gets one on a line of its own (after a
    // possible trailing comment).
    const size_t last = statement.find_last_not_of(" \t\r\n");
    // For example, "select 1 -- note" becomes "select 1 -- note" followed by a line holding only
    // ';', so the ';' does not land inside the comment.
    if (last == std::string::npos || statement[last] != ';') sql += "\n;";
    sql += '\n';
  }
  if (closing) sql += closing_rider_;
  // The riders are used up whether or not the query below succeeds.
  opening_rider_.clear();
  if (closing) closing_rider_.clear();
  if (!handle_ ||
      mysql_real_query(handle_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    // The first statement failed: an opening rider's failure is the session's.
    if (opening && handle_) Fail();
    outcome.error = LastError();
    return outcome;
  }
  // One result per statement; the server stops at the first that fails and
  // mysql_next_result reports its error.
  std::optional<DbError> error;
  const size_t read = DrainResults(error);
  // This can happen only with an opening rider and zero results read; it throws as a session
  // error, not a batch error.
  if (read < opening) throw *error;  // the opening rider's own result failed
  riders_.opened = opening != 0;
  // For example, with an opening rider, three statements and a closing rider: 3 results read plus
  // an error gives succeeded 2 and the third statement's error; 4 read plus an error means the
  // closing rider failed; 5 read gives min(4, 3) = 3.
  outcome.succeeded = std::min(read - opening, statements.size());
  if (!error) {
    riders_.closed = closing;
  } else if (read - opening < statements.size()) {
    outcome.error = std::move(error);
  } else {
    riders_.closing_error = std::move(error);
  }
  return outcome;
}

void Connection::SetMultiStatements(bool on) {
  CheckThread("SetMultiStatements");
  if (on == multi_statements_) return;
  // With no handle, Fail throws the code-0 "no connection" error.
  if (!handle_) Fail();
  if (mysql_set_server_option(handle_, on ? MYSQL_OPTION_MULTI_STATEMENTS_ON
                                          : MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0) {
    Fail();
  }
  multi_statements_ = on;
}

void Connection::QueryEach(std::string_view sql, const std::function<void(const Row&)>& on_row) {
  CheckThread("QueryEach");
  Run(sql);
  // Only the first result's rows reach on_row; any later results are drained below.
  MYSQL_RES* result = mysql_store_result(handle_);
  if (!result && mysql_field_count(handle_) != 0) Fail();
  Row row;
  if (result) {
    const unsigned fields = mysql_num_fields(result);
    while (MYSQL_ROW data = mysql_fetch_row(result)) {
      const unsigned long* lengths = mysql_fetch_lengths(result);
      row.assign(fields, std::string());
      for (unsigned i = 0; i < fields; ++i) {
        // A NULL column stays an empty string, which cannot be told apart from ''.
        if (data[i]) row[i].assign(data[i], lengths[i]);
      }
      try {
        on_row(row);
      } catch (...) {
        // The result is freed and later results are drained before rethrowing, so the session can
        // still take the next query.
        mysql_free_result(result);
        DrainFurtherResults();
        throw;
      }
    }
    mysql_free_result(result);
  }
  DrainFurtherResults();
}

void Connection::DrainFurtherResults() {
  // The rows asked for were the first result; those of a multi-result
  // statement after it are read and dropped, their errors with them.
  if (mysql_next_result(handle_) != 0) return;
  std::optional<DbError> ignored;
  DrainResults(ignored);
}

std::vector<Connection::Row> Connection::Query(std::string_view sql) {
  std::vector<Row> rows;
  QueryEach(sql, [&rows](const Row& row) { rows.push_back(row); });
  return rows;
}

std::string Connection::Escape(std::string_view value) {
  CheckThread("Escape");
  if (!handle_) Fail();
  // mysql_real_escape_string needs room for 2n + 1 bytes, and the escaping follows the session's
  // charset.
  std::string out(value.size() * 2 + 1, '\0');
  const unsigned long n = mysql_real_escape_string(handle_, out.data(), value.data(),
                                                   static_cast<unsigned long>(value.size()));
  out.resize(n);
  return out;
}

void Connection::EnsureConnected() {
  CheckThread("EnsureConnected");
  // Once MarkDown has run, this keeps throwing the stored error until a connect succeeds.
  if (down_error_) throw *down_error_;
  // A live handle that answers the ping is kept; otherwise a fresh session is opened.
  if (handle_ && mysql_ping(handle_) == 0) return;
  ConnectTo("tarvix");
}

void Connection::Ping() {
  if (!handle_ || mysql_ping(handle_) != 0) Fail();
}

void Connection::MarkDown(const DbError& error) {
  // Close checks the owning thread, so MarkDown must also be called from that thread.
  Close();
  down_error_ = error;
}

void Connection::Reconnect() {
  ConnectTo("tarvix");
}

// Codes that mean the session itself is lost or was never open; any other code is treated as a
// statement error.
bool IsConnectionError(const DbError& error) {
  switch (error.code()) {
    case 0:     // no handle: never connected or closed
    case 1053:  // ER_SERVER_SHUTDOWN
    case 1927:  // ER_CONNECTION_KILLED
    case 2002:  // CR_CONNECTION_ERROR
    case 2003:  // CR_CONN_HOST_ERROR
    case 2006:  // CR_SERVER_GONE_ERROR
    case 2013:  // CR_SERVER_LOST
    case 2026:  // CR_SSL_CONNECTION_ERROR
    case 2055:  // CR_SERVER_LOST_EXTENDED
    case 4031:  // ER_CLIENT_INTERACTION_TIMEOUT
      return true;
    default:
      return false;
  }
}

void Connection::ReapplySessionSettings() {
  CheckThread("ReapplySessionSettings");
  // Sets the session charset and sql_mode again, the same settings ConnectTo sets through client
  // options.
  Execute(std::string("SET NAMES ") + kSessionCharset);
  Execute(kInitCommand);
}

uint64_t Connection::thread_id() const {
  CheckThread("thread_id");
  // Returns 0 when there is no handle.
  return handle_ ? mysql_thread_id(handle_) : 0;
}

}  // namespace vd

namespace vd {

int Connection::socket() const {
  // Returns -1 when there is no handle. Unlike most members, this does not check the owning
  // thread.
  return handle_ ? static_cast<int>(mysql_get_socket(handle_)) : -1;
}

}  // namespace vd
