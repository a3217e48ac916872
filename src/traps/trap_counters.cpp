/*
 * Keeps the trap path's counters: the drop reasons are mapped to their own atomic fields, and
 * Fields lists every counter under a stat name for reporting.
 */
#include "traps/trap_counters.h"

namespace vd {

// Each DropReason bumps exactly one counter; a value outside the listed cases counts nothing.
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

// The same mapping for SNMPv3 security drops, one counter per V3DropReason.
void TrapCounters::CountV3Drop(V3DropReason reason) {
  switch (reason) {
    case V3DropReason::kUnknownUser:
      ++v3_unknown_user;
      break;
    case V3DropReason::kUnknownEngineId:
      ++v3_unknown_engine_id;
      break;
    case V3DropReason::kWrongDigest:
      ++v3_wrong_digest;
      break;
    case V3DropReason::kNotInTimeWindow:
      ++v3_not_in_time_window;
      break;
    case V3DropReason::kDecryptionError:
      ++v3_decryption_error;
      break;
    case V3DropReason::kUnsupportedLevel:
      ++v3_unsupported_level;
      break;
  }
}

// The counters are loaded one at a time, so the fields are not read at a single instant and may
// mix values from before and after a concurrent increment.
StatFields TrapCounters::Fields() const {
  // Table order is the order of the reported fields; a counter left out of this table is never
  // reported.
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
      {"v3_unknown_user", &v3_unknown_user},
      {"v3_unknown_engine_id", &v3_unknown_engine_id},
      {"v3_wrong_digest", &v3_wrong_digest},
      {"v3_not_in_time_window", &v3_not_in_time_window},
      {"v3_decryption_error", &v3_decryption_error},
      {"v3_unsupported_level", &v3_unsupported_level},
      {"stored", &stored},
      {"store_failed", &store_failed},
      {"device_questions", &device_questions},
      {"device_no_answer", &device_no_answer},
      {"informs_acked", &informs_acked},
      {"informs_duplicate", &informs_duplicate},
  };
  StatFields fields;
  for (const auto& [name, value] : items) fields.push_back({name, value->load()});
  return fields;
}

}  // namespace vd
