#pragma once

// The User-based Security Model on the trap port's receiving side (RFC 3414
// 3.2): for each authenticated SNMPv3 datagram, the configured user of its
// name and engine, the digest, the time window of its authoritative engine
// and the decryption. Main thread only.
//
// - Keys: a user without an engine ID is localised for each engine that
//   messages arrive with, from its master keys, into a bounded cache (least
//   recently used goes first); new localisations are rate limited, and only
//   names that are configured are ever localised. A user with an engine ID
//   has its keys made once.
// - Time windows (RFC 3414 3.2 step 7): for a trap the sender's engine is
//   authoritative: the latest boots and time seen from each engine ID are
//   kept (a bounded table, updated only by authenticated messages), and a
//   message with lower boots, or equal boots and a time more than 150 s
//   behind that engine's time as counted on from the latest seen, is out of
//   the window. For messages to the service's own engine (informs) its own
//   boots and time decide: the same boots and a time within 150 s.
// - Clock: the datagram's arrival time, so a datagram read back from the
//   journal later is judged as it was when it arrived.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "snmp/usm_crypto.h"
#include "snmp/usm_message.h"
#include "traps/snmp_users.h"

namespace vd {

// Why an authenticated SNMPv3 message was dropped (RFC 3414's usmStats).
enum class V3DropReason {
  kUnknownUser,
  kUnknownEngineId,
  kWrongDigest,
  kNotInTimeWindow,
  kDecryptionError,
  kUnsupportedLevel,
};
// "v3_unknown_user", ... as counted in `ctl stats`.
const char* V3DropName(V3DropReason reason);

// One user's keys for one authoritative engine.
struct UsmUserKeys {
  std::string user_name;
  UsmMacKey mac;
  UsmPriv priv = UsmPriv::kNone;
  std::string priv_key;
};

struct UsmSecuritySettings {
  size_t key_cache_entries = 1024;
  // New localisations for engines not seen yet: a bucket of `burst` that
  // fills with `per_second`.
  double localisations_per_second = 50;
  double localisation_burst = 200;
  size_t engines = 4096;  // remote engines whose boots and time are kept
  int64_t time_window_s = 150;
  // The drop log: one line per sender and reason a minute at most, for at
  // most `log_senders` pairs at once.
  size_t log_senders = 1024;
  int64_t log_interval_s = 60;
};

// The service's own engine: authoritative for informs sent to it.
struct UsmOwnEngine {
  std::string id;
  int32_t boots = 0;
  int64_t start_us = 0;  // when its engine time was 0 (wall clock, µs)
  int32_t TimeAt(int64_t now_us) const;
};

class UsmSecurity {
 public:
  explicit UsmSecurity(std::vector<SnmpUser> users, UsmSecuritySettings settings = {});

  void SetOwnEngine(UsmOwnEngine own) { own_ = std::move(own); }
  const std::optional<UsmOwnEngine>& own_engine() const { return own_; }
  bool has_users() const { return !users_.empty(); }
  // Puts another users file's users in use (a reload): keys localised for
  // the old users are forgotten; the engines' clocks stay.
  void ReplaceUsers(std::vector<SnmpUser> users);

  // A verified (and decrypted) message.
  struct Verified {
    std::string scoped;  // the plaintext scoped PDU
    std::shared_ptr<const UsmUserKeys> keys;
  };

  // Checks an authenticated message (header.authenticated()) that arrived at
  // `arrival_us`: the verified message, or the reason it is dropped.
  std::optional<Verified> Verify(std::string_view datagram, const UsmHeader& header,
                                 int64_t arrival_us, V3DropReason* reason);

  // The keys of `user_name` for the service's own engine (the answer to a
  // message that failed after its digest checked, such as a Report of the
  // time window); null when there are none.
  std::shared_ptr<const UsmUserKeys> OwnEngineKeys(std::string_view user_name, int64_t now_us);

  // True when the drop of `reason` from `sender` is to be logged now: the
  // first of its kind, then at most one per interval.
  bool DropLogDue(uint32_t sender, V3DropReason reason, int64_t now_us);

  // Keys localised so far (cache entries) and remote engines known.
  size_t cached_keys() const { return cache_.size(); }
  size_t known_engines() const { return engines_.size(); }

 private:
  struct EngineClock {
    int32_t boots = 0;
    int32_t time = 0;       // the latest time received
    int64_t synced_us = 0;  // when it was received
    std::list<std::string>::iterator order;
  };
  struct CachedKeys {
    std::shared_ptr<const UsmUserKeys> keys;
    std::list<std::string>::iterator order;
  };

  // The user of `name` valid for `engine_id`; the reason when there is none.
  const SnmpUser* FindUser(std::string_view name, std::string_view engine_id,
                           V3DropReason* reason) const;
  std::shared_ptr<const UsmUserKeys> KeysFor(const SnmpUser& user, std::string_view engine_id,
                                             int64_t now_us);
  bool TakeLocalisation(int64_t now_us);
  bool InTimeWindow(const UsmHeader& header, int64_t now_us);

  std::vector<SnmpUser> users_;
  std::vector<std::shared_ptr<const UsmUserKeys>> fixed_keys_;  // users with an engine ID
  UsmSecuritySettings settings_;
  std::optional<UsmOwnEngine> own_;

  std::unordered_map<std::string, CachedKeys> cache_;  // "user index" NUL engine ID
  std::list<std::string> cache_order_;                 // most recent first
  double tokens_;
  int64_t tokens_at_us_ = 0;

  std::unordered_map<std::string, EngineClock> engines_;
  std::list<std::string> engine_order_;  // most recently updated first

  std::unordered_map<uint64_t, int64_t> logged_;  // sender and reason -> last line
};

}  // namespace vd
