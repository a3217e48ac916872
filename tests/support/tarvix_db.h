#pragma once

#include <initializer_list>
#include <string>

#include "db/connection.h"
#include "db/schema.h"

namespace vd::test {

// Connects to the test server and selects the database "tarvix" with every
// table of the schema in place (existing tables and rows are kept).
inline void OpenTarvix(Connection& db) {
  db.Connect();
  db.Execute("CREATE DATABASE IF NOT EXISTS tarvix");
  db.Execute("USE tarvix");
  CreateTables(db);
}

// The same, with the listed tables emptied.
inline void PrepareTrapDatabase(Connection& db, std::initializer_list<const char*> empty_tables) {
  OpenTarvix(db);
  for (const char* table : empty_tables) db.Execute(std::string("DELETE FROM ") + table);
}

}  // namespace vd::test
