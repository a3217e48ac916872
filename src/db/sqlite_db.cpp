#include "db/sqlite_db.h"

#include <sqlite3.h>

namespace vd {

std::string SqliteErrorText(const std::string& message, const std::string& sql) {
  return "Error: " + message + "\r\n\r\n" + sql;
}

SqliteQueryResults::SqliteQueryResults(sqlite3* db, const std::string& sql) : db_(db), sql_(sql) {
  if (!db_) throw SqliteException(SqliteErrorText("database not open", sql_));
  if (sqlite3_prepare_v2(db_, sql_.c_str(), static_cast<int>(sql_.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw SqliteException(SqliteErrorText(message, sql_));
  }
  eof_ = false;
  try {
    Step();
  } catch (...) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw;
  }
}

SqliteQueryResults::~SqliteQueryResults() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void SqliteQueryResults::Step() {
  if (!stmt_) {  // an empty statement (only blanks or a comment) has no rows
    eof_ = true;
    return;
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return;
  eof_ = true;
  if (rc != SQLITE_DONE) throw SqliteException(SqliteErrorText(sqlite3_errmsg(db_), sql_));
}

void SqliteQueryResults::Next() {
  if (!eof_) Step();
}

bool SqliteQueryResults::FieldIsNull(int index) const {
  if (eof_ || !stmt_ || index < 0 || index >= sqlite3_column_count(stmt_)) return true;
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::string SqliteQueryResults::FieldAsString(int index) const {
  if (FieldIsNull(index)) return {};
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  const int length = sqlite3_column_bytes(stmt_, index);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

SqliteDatabase::~SqliteDatabase() {
  Close();
}

void SqliteDatabase::Open(const std::string& file_name) {
  Close();
  sqlite3* handle = nullptr;
  // The legacy file must exist: opening never creates one.
  if (sqlite3_open_v2(file_name.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);  // a handle is returned even on failure
    throw SqliteException("Failed to open database \"" + file_name + "\"");
  }
  db_ = handle;
  ExecSQL("pragma synchronous = off");
  ExecSQL("pragma temp_store = memory");
}

void SqliteDatabase::Close() {
  if (db_) {
    // Statements are finalised by their SqliteQueryResults; close_v2 defers
    // the close until the last of them is gone.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void SqliteDatabase::ExecSQL(const std::string& sql) {
  SqliteQueryResults results(db_, sql);
  while (!results.Eof()) results.Next();
}

SqliteQueryResults SqliteDatabase::Query(const std::string& sql) {
  return SqliteQueryResults(db_, sql);
}

}  // namespace vd
