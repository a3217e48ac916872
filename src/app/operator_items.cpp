#include "app/operator_items.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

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

ControlReply TrapCountItem(Connection& db) {
  const auto rows = db.Query(kTrapCountStatement);
  const std::string count = rows.empty() || rows[0].empty() ? "0" : rows[0][0];
  return MessageReply("Общее количество активных Trap`ов: " + count,
                      {{"active_traps", static_cast<uint64_t>(std::stoull(count))}});
}

ControlReply TrapResetItem(Connection& db) {
  db.Execute(kTrapResetStatement);
  return MessageReply("Трапы успешно сброшены!", {});
}

ControlReply TrapDeleteItem(Connection& db) {
  db.Execute(kTrapDeleteStatement);
  return MessageReply("Трапы успешно удалены!", {});
}

namespace {

void AddFields(nlohmann::ordered_json& object, const StatFields& fields) {
  for (const StatField& field : fields) {
    std::visit([&](const auto& value) { object[field.name] = value; }, field.value);
  }
}

std::string Dump(const nlohmann::ordered_json& object) {
  // Texts from the database may hold bytes that are not UTF-8: replaced,
  // never an exception.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string StatFieldsJson(const StatFields& fields) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  AddFields(object, fields);
  return Dump(object);
}

ControlReply FieldsReply(const StatFields& fields) {
  return ControlReply{true, FormatStatFields(fields), nullptr, StatFieldsJson(fields)};
}

ControlReply MessageReply(const std::string& text, const StatFields& numbers) {
  nlohmann::ordered_json object = {{"message", text}};
  AddFields(object, numbers);
  return ControlReply{true, text, nullptr, Dump(object)};
}

StatFields DbSessionFields(const DbSessionStats& s) {
  return {{"database_up", uint64_t{s.up ? 1u : 0u}},
          {"database_host", s.host},
          {"outages", s.outages},
          {"deadlock_retries", s.deadlock_retries},
          {"db_failed_statement", s.failed_statement},
          {"db_failed_deadlock", s.failed_deadlock},
          {"db_failed_down", s.failed_down}};
}

StatFields ServiceStatsFields(const TrapCounters& traps, const TrapListener* listener,
                              const DbSession* db) {
  StatFields fields = traps.Fields();
  if (listener) {
    fields.push_back({"spool_bytes", listener->spool_bytes()});
    fields.push_back({"spool_limit_bytes", listener->spool_limit_bytes()});
  }
  if (db) {
    const StatFields session = DbSessionFields(db->Stats());
    fields.insert(fields.end(), session.begin(), session.end());
  }
  return fields;
}

}  // namespace vd
