#pragma once

// The statements of the alarm rows in traphistory_buf that the trap store
// and the device monitor share, and the time stamp they write. Every text
// placed between double quotes goes through the escaper.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vd {

class Connection;

// Escapes a text placed between double quotes (the connection's
// mysql_real_escape_string in the service).
using SqlEscaper = std::function<std::string(std::string_view)>;

// The test "(flag & 151)=1 or (flag & 151)=7" (an active row) written so
// that an index on flag can serve it: a few ranges of flag that hold every
// active value, and the test itself; the same rows for every flag value,
// NULL included. Parenthesised as a whole.
const std::string& ActiveFlagCondition();

// The clear statement of one OID (its flag test as ActiveFlagCondition) and
// the raise statement.
std::string ClearStatement(std::string_view host, std::string_view location, std::string_view oid,
                           const SqlEscaper& escape);
std::string RaiseStatement(std::string_view host, std::string_view location, std::string_view oid,
                           const SqlEscaper& escape);
inline constexpr char kRepairStatement[] = "REPAIR TABLE traphistory_buf;";

// The rows of one alarm: those with this host, location and OID.
struct AlarmKey {
  std::string host;
  std::string location;
  std::string oid;
};

// The same statements for several alarms at once: the rows of every alarm
// in `keys`, read by index ranges, and the same flags as the one-alarm
// statement run for each alarm in turn (the alarms must be distinct rows).
// With one key the text is the one-alarm statement's. The server estimates
// a statement's ranges by index dives only up to eq_range_index_dive_limit
// of them (200 by default; past it, from the index statistics, which can
// make it scan the table), and the clear's flag test is 7 ranges per alarm,
// the raise's 2: a statement takes at most the keys below.
inline constexpr size_t kClearKeysPerStatement = 24;
inline constexpr size_t kRaiseKeysPerStatement = 64;
std::string ClearStatement(const std::vector<AlarmKey>& keys, const SqlEscaper& escape);
std::string RaiseStatement(const std::vector<AlarmKey>& keys, const SqlEscaper& escape);
// A raise followed by a clear of the same alarms, in one statement: a row
// of flag 1 or 9 becomes 7 and then 5, every other active row is cleared.
std::string RaiseThenClearStatement(const std::vector<AlarmKey>& keys, const SqlEscaper& escape);

// What the statements do to one row's flag, for rows whose flag the program
// knows (the server computes in 64 bits, as these do).
inline bool IsActiveFlag(int64_t flag) {
  const uint64_t bits = static_cast<uint64_t>(flag) & 151u;
  return bits == 1 || bits == 7;
}
inline int64_t ClearedFlag(int64_t flag) {
  return IsActiveFlag(flag) ? static_cast<int64_t>((static_cast<uint64_t>(flag) & 8u) | 5u) : flag;
}
inline int64_t RaisedFlag(int64_t flag) {
  return flag == 1 || flag == 9 ? 7 : flag;
}

// The widths of traphistory_buf's text columns, in characters (one byte of
// the connection's cp1251 each): a longer value is cut when it is stored,
// but compared whole by a statement's condition.
inline constexpr size_t kAlarmHostWidth = 16;
inline constexpr size_t kAlarmLocationWidth = 30;
inline constexpr size_t kAlarmOidWidth = 50;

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
