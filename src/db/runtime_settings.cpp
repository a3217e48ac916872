#include "db/runtime_settings.h"

#include "base/numbers.h"
#include "base/text.h"

namespace vd {

std::optional<int32_t> ParseSettingValue(std::string_view text) {
  return ParseDecimalInt32(TrimBlanks(text));
}

namespace {

// The values, and whether any of the three names was seen.
RuntimeSettings ReadValues(Connection& db, bool* initialised) {
  constexpr int32_t kDefaultPeriodS = 60;
  constexpr int32_t kDefaultMaxRowsTraps = 4000;
  RuntimeSettings out;
  // Names compare exactly; with repeated names the last row wins.
  db.QueryEach("SELECT name, value FROM settings2;", [&](const Connection::Row& row) {
    const std::string& name = row.at(0);
    const std::optional<int32_t> value = ParseSettingValue(row.at(1));
    if (name == "ping_time") {
      out.monitor_interval_ms = int64_t{value.value_or(kDefaultPeriodS)} * 1000;
    } else if (name == "need_close") {
      out.ena_snmp_trap_db = value.value_or(0);
    } else if (name == "cnt_bkp") {
      out.max_rows_traps = value.value_or(kDefaultMaxRowsTraps);
    } else {
      return;
    }
    *initialised = true;
  });
  const auto settings = db.Query("SELECT trap_req FROM settings;");
  const std::optional<int32_t> trap_req =
      settings.empty() ? std::nullopt : ParseSettingValue(settings.front().at(0));
  out.trap_interval_ms = int64_t{trap_req.value_or(kDefaultPeriodS)} * 1000;
  return out;
}

}  // namespace

RuntimeSettings ReadRuntimeSettings(Connection& db) {
  bool initialised = false;
  RuntimeSettings out = ReadValues(db, &initialised);
  if (!initialised) {
    db.Execute("INSERT INTO settings2 (n,name,value) VALUES (1,\"ping_time\",\"60\");");
    db.Execute("INSERT INTO settings2 (n,name,value) VALUES (2,\"trap_recov\",\"0\");");
    db.Execute("INSERT INTO settings2 (n,name,value) VALUES (3,\"trap_remov\",\"0\");");
    out.defaults_inserted = true;
  }
  return out;
}

RuntimeSettings ReadRuntimeSettingsOnly(Connection& db) {
  bool initialised = false;
  return ReadValues(db, &initialised);
}

}  // namespace vd
