#include "db/alarm_statements.h"

#include <ctime>

#include "base/log.h"
#include "db/connection.h"

namespace vd {

const std::string& ActiveFlagCondition() {
  static const std::string condition = [] {
    // Within 0..255 the test holds for exactly the values of bits 1 and 7
    // (1 or 1|2|4) with any of the bits 151 leaves free (8, 32, 64): a list
    // an index on flag can serve. Outside that range the original test
    // decides, as before.
    std::string list;
    for (int base : {1, 7}) {
      for (int free_bits = 0; free_bits < 8; ++free_bits) {
        const int value = base | ((free_bits & 1) ? 8 : 0) | ((free_bits & 2) ? 32 : 0) |
                          ((free_bits & 4) ? 64 : 0);
        if (!list.empty()) list += ",";
        list += std::to_string(value);
      }
    }
    return "(flag IN (" + list +
           ") or ((flag < 0 or flag > 255) and ((flag & 151)=1 or (flag & 151)=7)))";
  }();
  return condition;
}

std::string ClearStatement(std::string_view host, std::string_view location, std::string_view oid,
                           const SqlEscaper& escape) {
  return "update traphistory_buf set flag=((flag & 8) | 5) where host=\"" + escape(host) +
         "\" and location=\"" + escape(location) + "\" and oid=\"" + escape(oid) + "\" and " +
         ActiveFlagCondition() + ";";
}

std::string RaiseStatement(std::string_view host, std::string_view location, std::string_view oid,
                           const SqlEscaper& escape) {
  return "update traphistory_buf set flag=7 where host=\"" + escape(host) + "\" and location=\"" +
         escape(location) + "\" and oid=\"" + escape(oid) + "\" and (flag=1 or flag=9);";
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
