#pragma once

#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace vd {

// An error of the SQLite layer; what() is the text shown to the operator.
class SqliteException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The rows of one statement. The statement is compiled and stepped to its
// first row at creation; Eof() is true once no further row comes. A step
// that SQLite reports as an error raises SqliteException.
class SqliteQueryResults {
 public:
  SqliteQueryResults(sqlite3* db, const std::string& sql);
  ~SqliteQueryResults();
  SqliteQueryResults(const SqliteQueryResults&) = delete;
  SqliteQueryResults& operator=(const SqliteQueryResults&) = delete;

  bool Eof() const { return eof_; }
  void Next();
  // Column `index` (zero-based) of the current row as UTF-8 text; NULL and
  // a column past the last read as empty text.
  std::string FieldAsString(int index) const;
  bool FieldIsNull(int index) const;

 private:
  void Step();

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  bool eof_ = true;
};

// A legacy SQLite 3 database file. File names and statements are UTF-8.
class SqliteDatabase {
 public:
  SqliteDatabase() = default;
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Opens an existing file (it is never created) and applies
  // "pragma synchronous = off" and "pragma temp_store = memory".
  // Raises SqliteException "Failed to open database "<file>"".
  void Open(const std::string& file_name);
  void Close();
  bool is_open() const { return db_ != nullptr; }

  // Compiles and runs one statement to its end.
  void ExecSQL(const std::string& sql);
  SqliteQueryResults Query(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// "Error: <message>" CR LF CR LF "<statement>".
std::string SqliteErrorText(const std::string& message, const std::string& sql);

}  // namespace vd
