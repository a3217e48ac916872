#include "traps/trap_counters.h"

namespace vd {

void TrapCounters::CountDrop(DropReason reason) {
  switch (reason) {
    case DropReason::kNotDecodable:
      ++not_decodable;
      break;
    case DropReason::kNotATrap:
      ++not_a_trap;
      break;
    case DropReason::kDeviceGate:
      ++device_gate;
      break;
    case DropReason::kSlotGate:
      ++slot_gate;
      break;
    case DropReason::kPassError:
      ++pass_error;
      break;
  }
}

StatFields TrapCounters::Fields() const {
  const std::pair<const char*, const std::atomic<uint64_t>*> items[] = {
      {"received", &received},
      {"kernel_drops", &kernel_drops},
      {"too_long", &too_long},
      {"ignored_off", &ignored_off},
      {"queue_full", &queue_full},
      {"queued", &queued},
      {"spooled", &spooled},
      {"replayed", &replayed},
      {"spool_full", &spool_full},
      {"decoded", &decoded},
      {"dropped_not_decodable", &not_decodable},
      {"dropped_not_a_trap", &not_a_trap},
      {"dropped_device_gate", &device_gate},
      {"dropped_slot_gate", &slot_gate},
      {"dropped_pass_error", &pass_error},
      {"stored", &stored},
      {"store_failed", &store_failed},
      {"device_questions", &device_questions},
      {"device_no_answer", &device_no_answer},
  };
  StatFields fields;
  for (const auto& [name, value] : items) fields.push_back({name, value->load()});
  return fields;
}

}  // namespace vd
