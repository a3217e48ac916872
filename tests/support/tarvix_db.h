#pragma once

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

}  // namespace vd::test
