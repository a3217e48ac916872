#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "traps/classify.h"

namespace vd {

class Connection;

// Escapes a text placed between double quotes (the connection's
// mysql_real_escape_string in the service).
using SqlEscaper = std::function<std::string(std::string_view)>;

// The statements that store one classified trap, in their order: the
// clears of a non-raising trap (its OID, then oid2) or the raise of a
// raising one, then the insert into traphistory_buf.
struct TrapStatements {
  std::vector<std::string> updates;
  std::string insert;
};

// Every text from the datagram goes through `escape`; numbers are written
// bare only when they are plain decimal numbers. `dt` is the row's time
// stamp, "yyyy-mm-dd hh:nn:ss".
TrapStatements BuildTrapStatements(const TrapRow& row, std::string_view dt,
                                   const SqlEscaper& escape);

// The test "(flag & 151)=1 or (flag & 151)=7" (an active row) written so
// that an index on flag can serve it: the same rows for every flag value,
// NULL included. Parenthesised as a whole.
const std::string& ActiveFlagCondition();

// The clear statement of one OID (its flag test as ActiveFlagCondition),
// the raise statement, and the repair.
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

enum class StoreResult {
  kStored,        // the row was inserted
  kInsertFailed,  // the insert failed; the table was repaired
  kUpdateFailed,  // an update (or the repair after a failed insert) failed; repaired
};

// Runs the statements on `db` (in one query when its multi-statements are
// on) with the repair paths: a failed insert logs
// "REPAIR TABLE traphistory_buf INSERT" and repairs; a failed update (or a
// failed repair after the insert) logs "REPAIR TABLE traphistory_buf HYst",
// repairs and logs "HySt!". A failure of that last repair propagates.
StoreResult StoreTrap(Connection& db, const TrapRow& row);

// Stores several traps, statements in order, with the same repair paths per
// trap; `on_result` hears each trap's result in order. While the
// connection's multi-statements are on, the statements go in one query; when
// one fails, its trap is repaired and the traps after it are sent again in
// the next query. A failure of a last repair propagates: the traps after it
// have no result then.
void StoreTraps(Connection& db, const std::vector<TrapStatements>& traps,
                const std::function<void(StoreResult)>& on_result);

}  // namespace vd
