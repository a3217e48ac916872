#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/connection.h"

namespace vd {

// What the start-up (and a reload) reads from settings2 and settings.
struct RuntimeSettings {
  // Period of the monitor timer from settings2 "ping_time" (value x 1000;
  // 60 s when the value is not an integer); unset when the row is missing,
  // and the timer keeps its creation period.
  std::optional<int64_t> monitor_interval_ms;
  // Period of the trap job from the first row's settings.trap_req x 1000;
  // 60 s when there is no row or the value is not an integer.
  int64_t trap_interval_ms = 60000;
  // settings2 "need_close" (0 when not an integer); unset when missing.
  std::optional<int32_t> ena_snmp_trap_db;
  // settings2 "cnt_bkp" (4000 when not an integer); unset when missing.
  std::optional<int32_t> max_rows_traps;
  // True when none of the three names existed and the default rows
  // (ping_time 60, trap_recov 0, trap_remov 0) were inserted.
  bool defaults_inserted = false;
};

// Reads the runtime settings on the current database and inserts the
// default settings2 rows when none of ping_time, need_close and cnt_bkp
// exists. Raises DbError (for one, a default row whose key is taken).
RuntimeSettings ReadRuntimeSettings(Connection& db);
// The same values, and nothing written: the reload's read. Raises DbError.
RuntimeSettings ReadRuntimeSettingsOnly(Connection& db);

// A settings value: blanks around, then the whole rest as a signed 32-bit
// decimal integer (ParseDecimalInt32).
std::optional<int32_t> ParseSettingValue(std::string_view text);

}  // namespace vd
