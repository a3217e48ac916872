#pragma once

#include <chrono>
#include <string>

#include "db/connection.h"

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

std::string TrapCountText(Connection& db);
std::string TrapResetText(Connection& db);
std::string TrapDeleteText(Connection& db);

}  // namespace vd
