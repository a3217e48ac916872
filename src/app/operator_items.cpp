#include "app/operator_items.h"

#include <algorithm>
#include <cstdio>

namespace vd {

std::string UptimeText(std::chrono::steady_clock::duration elapsed) {
  using namespace std::chrono;
  const int64_t minutes =
      std::max<int64_t>(0, duration_cast<std::chrono::minutes>(elapsed).count());
  const int64_t days = minutes / (24 * 60);
  const int64_t rest = minutes % (24 * 60);
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>(rest / 60),
                static_cast<int>(rest % 60));
  std::string text = "Время работы: ";
  if (days > 0) text += std::to_string(days) + " сут ";
  return text + clock;
}

std::string TrapCountText(Connection& db) {
  const auto rows = db.Query(kTrapCountStatement);
  const std::string count = rows.empty() || rows[0].empty() ? "0" : rows[0][0];
  return "Общее количество активных Trap`ов: " + count;
}

std::string TrapResetText(Connection& db) {
  db.Execute(kTrapResetStatement);
  return "Трапы успешно сброшены!";
}

std::string TrapDeleteText(Connection& db) {
  db.Execute(kTrapDeleteStatement);
  return "Трапы успешно удалены!";
}

}  // namespace vd
