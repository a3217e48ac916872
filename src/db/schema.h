#pragma once

#include <string>
#include <vector>

#include "db/connection.h"

namespace vd {

// The fifteen "CREATE TABLE IF NOT EXISTS" statements of the tarvix schema,
// in the order in which they are executed: devices, config_run, allowdev,
// enrg, port_loads, settings2, settings, settings3, pinghistory,
// traphistory_buf, users, traplink, traphistory, traplist, trapdevices.
const std::vector<std::string>& CreationStatements();

// The table each of CreationStatements() creates, same order.
const std::vector<std::string>& CreationTables();

// Executes the fifteen statements in their order on the current database.
// Throws DbError on the first one that fails.
void CreateTables(Connection& db);

// The three-column users table written by the legacy import.
inline constexpr char kLegacyUsersStatement[] =
    "CREATE TABLE IF NOT EXISTS users (login NVARCHAR(30) UNIQUE NOT NULL, password NVARCHAR(30) "
    "NULL, simpleuser INTEGER NOT NULL);";

}  // namespace vd
