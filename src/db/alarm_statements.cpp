#include "db/alarm_statements.h"

#include <algorithm>
#include <ctime>

#include "base/log.h"
#include "db/connection.h"

namespace vd {

const std::string& ActiveFlagCondition() {
  static const std::string condition = [] {
    // Within 0..255 the test holds for the values of bits 1 and 7 (1 or
    // 1|2|4) with any of the bits 151 leaves free (8, 32, 64): 1, 7, 9 and 15
    // are the flags rows have; those with 32 or 64 lie within 33..111, where
    // no flag the service or the web application writes lies. The index
    // reads these few ranges, and below 0 and above 255; the test itself
    // then decides on the rows read, so the rows are those of the test
    // alone. (The 16 values one by one cost the server an index dive each,
    // per alarm.)
    std::string list;
    int low = 255, high = 0;
    for (int value = 0; value <= 255; ++value) {
      if ((value & 151) != 1 && (value & 151) != 7) continue;
      if (value < 16) {
        list += (list.empty() ? "" : ",") + std::to_string(value);
      } else {
        low = std::min(low, value);
        high = std::max(high, value);
      }
    }
    return "((flag IN (" + list + ") or flag BETWEEN " + std::to_string(low) + " AND " +
           std::to_string(high) +
           " or flag < 0 or flag > 255) and ((flag & 151)=1 or (flag & 151)=7))";
  }();
  return condition;
}

namespace {

std::string KeyCondition(std::string_view host, std::string_view location, std::string_view oid,
                         const SqlEscaper& escape) {
  return "host=\"" + escape(host) + "\" and location=\"" + escape(location) + "\" and oid=\"" +
         escape(oid) + "\"";
}

// One alarm's condition as the one-alarm statements write it; several in
// parentheses, or'ed.
std::string KeysCondition(const std::vector<AlarmKey>& keys, const SqlEscaper& escape) {
  if (keys.size() == 1) return KeyCondition(keys[0].host, keys[0].location, keys[0].oid, escape);
  std::string condition = "(";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) condition += " or ";
    condition += "(" + KeyCondition(keys[i].host, keys[i].location, keys[i].oid, escape) + ")";
  }
  return condition + ")";
}

constexpr char kClearSet[] = "update traphistory_buf set flag=((flag & 8) | 5) where ";
constexpr char kRaiseSet[] = "update traphistory_buf set flag=7 where ";
constexpr char kRaiseFlagCondition[] = " and (flag=1 or flag=9);";

}  // namespace

std::string ClearStatement(std::string_view host, std::string_view location, std::string_view oid,
                           const SqlEscaper& escape) {
  return kClearSet + KeyCondition(host, location, oid, escape) + " and " + ActiveFlagCondition() +
         ";";
}

std::string RaiseStatement(std::string_view host, std::string_view location, std::string_view oid,
                           const SqlEscaper& escape) {
  return kRaiseSet + KeyCondition(host, location, oid, escape) + kRaiseFlagCondition;
}

std::string ClearStatement(const std::vector<AlarmKey>& keys, const SqlEscaper& escape) {
  return kClearSet + KeysCondition(keys, escape) + " and " + ActiveFlagCondition() + ";";
}

std::string RaiseStatement(const std::vector<AlarmKey>& keys, const SqlEscaper& escape) {
  return kRaiseSet + KeysCondition(keys, escape) + kRaiseFlagCondition;
}

std::string RaiseThenClearStatement(const std::vector<AlarmKey>& keys, const SqlEscaper& escape) {
  // The raise turns 1 and 9 into 7, which the clear turns into 5; the other
  // active rows are cleared as the clear alone would.
  return "update traphistory_buf set flag=IF(flag=9, 5, (flag & 8) | 5) where " +
         KeysCondition(keys, escape) + " and " + ActiveFlagCondition() + ";";
}

void EnsureTrapBufferIndex(Connection& db) {
  try {
    db.Execute(kTrapBufferIndexStatement);
    db.Execute(kOldTrapBufferIndexDrop);
  } catch (const DbError& e) {
    WriteLog(std::string("Trap buffer index not created: ") + e.what());
  }
}

std::string LocalTimestamp() {
  return LocalTimestamp(int64_t{std::time(nullptr)} * 1000000);
}

std::string LocalTimestamp(int64_t micros) {
  const std::time_t now = static_cast<std::time_t>(micros / 1000000);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace vd
