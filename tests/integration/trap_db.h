#pragma once

// The test server's database "tarvix" with its fifteen tables, for the trap
// tests; the listed tables are emptied.

#include <initializer_list>
#include <string>

#include "db/connection.h"
#include "db/schema.h"

namespace vd::test {

inline void PrepareTrapDatabase(Connection& db, std::initializer_list<const char*> empty_tables) {
  db.Connect();
  db.Execute("CREATE DATABASE IF NOT EXISTS tarvix");
  db.Execute("USE tarvix");
  CreateTables(db);
  for (const char* table : empty_tables) db.Execute(std::string("DELETE FROM ") + table);
}

}  // namespace vd::test
