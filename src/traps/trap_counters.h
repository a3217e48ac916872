#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/stat_fields.h"
#include "traps/trap_query.h"
#include "traps/usm_security.h"

namespace vd {

// What became of the datagrams of the trap port, so a lost trap is never
// silent. Written on the main thread, read from any thread.
struct TrapCounters {
  std::atomic<uint64_t> received{0};      // datagrams read from the socket
  std::atomic<uint64_t> kernel_drops{0};  // lost in the socket before reading (SO_RXQ_OVFL)
  std::atomic<uint64_t> too_long{0};      // over 8192 bytes, not handled
  std::atomic<uint64_t> ignored_off{0};   // trap handling switched off when they arrived
  std::atomic<uint64_t> queue_full{0};    // the read-ahead queue was full
  std::atomic<uint64_t> queued{0};        // waiting in the read-ahead queue now
  std::atomic<uint64_t> spooled{0};       // written to the disk spool (database unreachable)
  std::atomic<uint64_t> replayed{0};      // taken from the spool and handled to the end
  std::atomic<uint64_t> spool_full{0};    // dropped: the spool had reached its size limit
  std::atomic<uint64_t> decoded{0};       // decoded as SNMP messages
  std::atomic<uint64_t> not_decodable{0};
  std::atomic<uint64_t> not_a_trap{0};        // informs, responses, other PDUs
  std::atomic<uint64_t> device_gate{0};       // dropped: the device takes no traps
  std::atomic<uint64_t> slot_gate{0};         // dropped: the slot is excluded
  std::atomic<uint64_t> pass_error{0};        // dropped: a binding or number was missing
  // Authenticated SNMPv3 messages the security model refused, by reason.
  std::atomic<uint64_t> v3_unknown_user{0};
  std::atomic<uint64_t> v3_unknown_engine_id{0};
  std::atomic<uint64_t> v3_wrong_digest{0};
  std::atomic<uint64_t> v3_not_in_time_window{0};
  std::atomic<uint64_t> v3_decryption_error{0};
  std::atomic<uint64_t> v3_unsupported_level{0};
  std::atomic<uint64_t> stored{0};            // rows inserted and committed
  std::atomic<uint64_t> store_failed{0};      // a statement failed; the table was repaired
  std::atomic<uint64_t> device_questions{0};  // SNMP requests a vendor step asked for
  std::atomic<uint64_t> device_no_answer{0};  // ... that got no answer in time
  std::atomic<uint64_t> informs_acked{0};      // Responses sent to informs
  std::atomic<uint64_t> informs_duplicate{0};  // repeats of an inform: answered, not stored

  void CountDrop(DropReason reason);
  void CountV3Drop(V3DropReason reason);

  // Every counter by its name in `ctl stats`, in the order above.
  StatFields Fields() const;
  // One "name value" line per counter, in the order above.
  std::string Format() const { return FormatStatFields(Fields()); }
};

}  // namespace vd
