#pragma once

// What the trap port sends back: the Response that acknowledges an inform
// (RFC 3416 4.2.7), and the Reports with which the service's engine answers
// SNMPv3 discovery and a message outside its time window (RFC 3414 3.2
// steps 3 and 7a, 4). Pure: no sockets.

#include <cstdint>
#include <memory>
#include <string>

#include "traps/trap_decode.h"
#include "traps/usm_security.h"

namespace vd {

// usmStatsNotInTimeWindows.0 and usmStatsUnknownEngineIDs.0.
inline constexpr char kUsmStatsNotInTimeWindows[] = "1.3.6.1.6.3.15.1.1.2.0";
inline constexpr char kUsmStatsUnknownEngineIds[] = "1.3.6.1.6.3.15.1.1.4.0";

// The salts of encrypted answers: a counter from a random start, so no two
// messages of one key share an IV (RFC 3414 8.1.1.1, RFC 3826 3.1.2.1).
class SaltCounter {
 public:
  SaltCounter();
  // 8 octets: for DES the engine boots and the low 32 bits of the counter,
  // for AES the 64-bit counter.
  std::string Next(UsmPriv priv, int32_t boots);

 private:
  uint64_t next_;
};

// The datagram that answers an inform; SNMPv3 answers are signed (and
// encrypted) at the inform's level with the user's keys for the service's
// engine, and carry its boots and time at `now_us`. Empty when an SNMPv3
// answer cannot be made (no keys).
std::string EncodeInformResponse(const InformAnswer& answer, const UsmOwnEngine& own,
                                 int64_t now_us, SaltCounter& salts);

struct UsmReport {
  const char* counter_oid = kUsmStatsUnknownEngineIds;
  uint64_t count = 0;  // the counter's value
  int32_t msg_id = 0;
  int32_t request_id = 0;  // of the PDU reported on, 0 when it could not be read
  std::string user_name;
  // With keys the Report is signed (authNoPriv): the time window's Report
  // must be, so the sender can trust the boots and time in it.
  std::shared_ptr<const UsmUserKeys> keys;
};

// A Report PDU from the service's engine: its engine ID, boots and time at
// `now_us`, the context engine ID its own.
std::string EncodeUsmReport(const UsmReport& report, const UsmOwnEngine& own, int64_t now_us);

}  // namespace vd
