#pragma once

#include <chrono>
#include <string>

#include "base/stat_fields.h"
#include "db/connection.h"
#include "db/db_session.h"
#include "platform/control_socket.h"
#include "traps/trap_counters.h"
#include "traps/trap_listener.h"

namespace vd {

// The operator's actions of the tray menu, as control items. Texts are
// UTF-8. The database actions run on the main loop, after the trap store
// has committed; a failing statement throws DbError with the server's text.
inline constexpr char kAboutText[] = "Vadara Dezeva v.1.6";
inline constexpr char kTrapCountStatement[] =
    "SELECT Count(*) as cnt FROM traphistory WHERE ((flag & 31)=1 or (flag & 31)=7) and "
    "((flag & 128)=0);";
inline constexpr char kTrapResetStatement[] =
    "update traphistory set flag=(flag | 16) where (flag & 151)=1 or (flag & 151)=7;";
inline constexpr char kTrapDeleteStatement[] = "TRUNCATE TABLE traphistory;";

// "Время работы: " then, from one whole day on, the days and " сут ", then
// the rest of the day as hh:nn (seconds dropped).
std::string UptimeText(std::chrono::steady_clock::duration elapsed);

// The items of the trap history; the JSON form of trap-count adds the
// count as a number ("active_traps").
ControlReply TrapCountItem(Connection& db);
ControlReply TrapResetItem(Connection& db);
ControlReply TrapDeleteItem(Connection& db);

// The reply of an item of named values: one "name value" line per field,
// and the same fields as one JSON object (counts as numbers).
ControlReply FieldsReply(const StatFields& fields);
// The reply of an item of one message: the text, and as JSON
// {"message": text} with `numbers` beside it.
ControlReply MessageReply(const std::string& text, const StatFields& numbers);
// The fields as one JSON object, in their order.
std::string StatFieldsJson(const StatFields& fields);

// The database session's counters as `ctl stats` shows them after the trap
// counters.
StatFields DbSessionFields(const DbSessionStats& stats);
// `ctl stats`: the trap counters, the spool's size and bound once the trap
// port is made, then the session's once there is one.
StatFields ServiceStatsFields(const TrapCounters& traps, const TrapListener* listener,
                              const DbSession* db);

}  // namespace vd
