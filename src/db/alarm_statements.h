#pragma once

// The statements of the alarm rows in traphistory_buf that the trap store
// and the device monitor share, and the time stamp they write. Every text
// placed between double quotes goes through the escaper.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vd {

class Connection;

// Escapes a text placed between double quotes (the connection's
// mysql_real_escape_string in the service).
using SqlEscaper = std::function<std::string(std::string_view)>;

// The test "(flag & 151)=1 or (flag & 151)=7" (an active row) written so
// that an index on flag can serve it: the same rows for every flag value,
// NULL included. Parenthesised as a whole.
const std::string& ActiveFlagCondition();

// The clear statement of one OID (its flag test as ActiveFlagCondition) and
// the raise statement.
std::string ClearStatement(std::string_view host, std::string_view location, std::string_view oid,
                           const SqlEscaper& escape);
std::string RaiseStatement(std::string_view host, std::string_view location, std::string_view oid,
                           const SqlEscaper& escape);
inline constexpr char kRepairStatement[] = "REPAIR TABLE traphistory_buf;";

// The index that lets the clear and raise statements (and the monitor's,
// on host and OID) find the rows of one alarm and flag without reading the
// table. Created when missing; the table's columns are not touched. The
// earlier index on (host, oid) is dropped once the new one stands.
inline constexpr char kTrapBufferIndexName[] = "vd_alarm_flag";
inline constexpr char kTrapBufferIndexStatement[] =
    "CREATE INDEX IF NOT EXISTS vd_alarm_flag ON traphistory_buf (host, oid, location, flag);";
inline constexpr char kOldTrapBufferIndexDrop[] =
    "DROP INDEX IF EXISTS vd_host_oid ON traphistory_buf;";
// Runs it; a failure is logged and start-up goes on (the statements work
// without the index, only slower).
void EnsureTrapBufferIndex(Connection& db);

// Local time now as "yyyy-mm-dd hh:nn:ss".
std::string LocalTimestamp();
// The same for a time in microseconds since the epoch.
std::string LocalTimestamp(int64_t micros);

}  // namespace vd
