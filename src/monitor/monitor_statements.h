#pragma once

// The device monitor's SQL, built by pure functions. Every text placed
// between double quotes passes through the escaper; numbers are the
// program's own.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vd {

using MonitorEscaper = std::function<std::string(std::string_view)>;

enum class MonitorType { mtICMP = 0, mtSNMP = 1, mtQ3 = 2 };
enum class MonitorResult { mrUnknown = 0, mrOK = 1, mrError = 2 };

inline constexpr char kMonitorCountStatement[] =
    "SELECT count(n) FROM devices WHERE (online>128) and (isgroup=0);";

// The batch read at `offset`, `batch` rows.
std::string MonitorBatchStatement(int64_t offset, int32_t batch);

// The devices.online value for a result: 129 up, 130 down, 128 otherwise.
int32_t OnlineCode(MonitorResult result);

// The write-back of one check, in order: the online value, then the clear of
// earlier down rows and the new trap row (down for 130, up for 129). `dt` is
// "yyyy-mm-dd hh:nn:ss".
std::vector<std::string> ApplyResultStatements(int32_t id, std::string_view host,
                                               MonitorResult result, std::string_view dt,
                                               const MonitorEscaper& escape);

// `MonitorType` of a device row's protocol: mtQ3 only for "Q3" exactly.
MonitorType MonitorTypeOfProtocol(std::string_view protocol);

}  // namespace vd
