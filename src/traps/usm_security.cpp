#include "traps/usm_security.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace vd {
namespace {

constexpr size_t kMinEngineId = 5;
constexpr size_t kMaxEngineId = 32;
constexpr int64_t kMicros = 1000000;

std::string CacheKey(size_t user, std::string_view engine_id) {
  std::string key(reinterpret_cast<const char*>(&user), sizeof user);
  key.append(engine_id);
  return key;
}

std::shared_ptr<const UsmUserKeys> Localise(const SnmpUser& user, std::string_view engine_id) {
  auto keys = std::make_shared<UsmUserKeys>();
  keys->user_name = user.name;
  keys->mac = UsmMacKey(user.auth, UsmLocalizeKey(user.auth, user.auth_master, engine_id));
  keys->priv = user.priv;
  if (user.priv != UsmPriv::kNone) {
    keys->priv_key =
        UsmPrivKey(user.auth, user.priv, UsmLocalizeKey(user.auth, user.priv_master, engine_id));
  }
  return keys;
}

}  // namespace

const char* V3DropName(V3DropReason reason) {
  switch (reason) {
    case V3DropReason::kUnknownUser:
      return "v3_unknown_user";
    case V3DropReason::kUnknownEngineId:
      return "v3_unknown_engine_id";
    case V3DropReason::kWrongDigest:
      return "v3_wrong_digest";
    case V3DropReason::kNotInTimeWindow:
      return "v3_not_in_time_window";
    case V3DropReason::kDecryptionError:
      return "v3_decryption_error";
    case V3DropReason::kUnsupportedLevel:
      return "v3_unsupported_level";
  }
  return "v3_unknown_user";
}

int32_t UsmOwnEngine::TimeAt(int64_t now_us) const {
  const int64_t seconds = (now_us - start_us) / kMicros;
  return static_cast<int32_t>(std::clamp<int64_t>(seconds, 0, INT32_MAX));
}

UsmSecurity::UsmSecurity(std::vector<SnmpUser> users, UsmSecuritySettings settings)
    : settings_(settings), tokens_(settings.localisation_burst) {
  ReplaceUsers(std::move(users));
}

void UsmSecurity::ReplaceUsers(std::vector<SnmpUser> users) {
  users_ = std::move(users);
  cache_.clear();
  cache_order_.clear();
  // Users of one engine are localised once, here, outside the cache.
  fixed_keys_.assign(users_.size(), nullptr);
  for (size_t i = 0; i < users_.size(); ++i) {
    if (users_[i].engine_id) fixed_keys_[i] = Localise(users_[i], *users_[i].engine_id);
  }
}

const SnmpUser* UsmSecurity::FindUser(std::string_view name, std::string_view engine_id,
                                      V3DropReason* reason) const {
  const SnmpUser* any_engine = nullptr;
  bool named = false;
  for (const SnmpUser& user : users_) {
    if (user.name != name) continue;
    named = true;
    if (user.engine_id) {
      if (*user.engine_id == engine_id) return &user;
    } else if (!any_engine) {
      any_engine = &user;
    }
  }
  if (!any_engine) *reason = named ? V3DropReason::kUnknownEngineId : V3DropReason::kUnknownUser;
  return any_engine;
}

bool UsmSecurity::TakeLocalisation(int64_t now_us) {
  if (now_us > tokens_at_us_) {
    tokens_ = std::min(settings_.localisation_burst,
                       tokens_ + settings_.localisations_per_second *
                                     static_cast<double>(now_us - tokens_at_us_) / kMicros);
    tokens_at_us_ = now_us;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::shared_ptr<const UsmUserKeys> UsmSecurity::KeysFor(const SnmpUser& user,
                                                       std::string_view engine_id,
                                                       int64_t now_us) {
  const size_t index = static_cast<size_t>(&user - users_.data());
  if (fixed_keys_[index]) return fixed_keys_[index];
  const std::string key = CacheKey(index, engine_id);
  auto it = cache_.find(key);
  if (it != cache_.end()) {
    cache_order_.splice(cache_order_.begin(), cache_order_, it->second.order);
    return it->second.keys;
  }
  // The service's own engine is never refused: informs must get through.
  const bool own = own_ && own_->id == engine_id;
  if (!own && !TakeLocalisation(now_us)) return nullptr;
  while (cache_.size() >= std::max<size_t>(settings_.key_cache_entries, 1) &&
         !cache_order_.empty()) {
    cache_.erase(cache_order_.back());
    cache_order_.pop_back();
  }
  cache_order_.push_front(key);
  auto keys = Localise(user, engine_id);
  cache_[key] = CachedKeys{keys, cache_order_.begin()};
  return keys;
}

bool UsmSecurity::InTimeWindow(const UsmHeader& header, int64_t now_us) {
  if (header.engine_boots == INT32_MAX) return false;  // the engine must be reconfigured
  if (own_ && header.engine_id == own_->id) {
    const int64_t ours = own_->TimeAt(now_us);
    return header.engine_boots == own_->boots &&
           std::abs(static_cast<int64_t>(header.engine_time) - ours) <= settings_.time_window_s;
  }
  const std::string engine(header.engine_id);
  auto it = engines_.find(engine);
  if (it == engines_.end()) {
    while (engines_.size() >= std::max<size_t>(settings_.engines, 1) && !engine_order_.empty()) {
      engines_.erase(engine_order_.back());
      engine_order_.pop_back();
    }
    engine_order_.push_front(engine);
    engines_[engine] = EngineClock{header.engine_boots, header.engine_time, now_us,
                                   engine_order_.begin()};
    return true;
  }
  EngineClock& clock = it->second;
  if (header.engine_boots < clock.boots) return false;
  if (header.engine_boots == clock.boots) {
    // The engine's time as counted on here since its latest message.
    const int64_t elapsed = std::max<int64_t>(0, now_us - clock.synced_us) / kMicros;
    if (static_cast<int64_t>(header.engine_time) < clock.time + elapsed - settings_.time_window_s)
      return false;
  }
  if (header.engine_boots > clock.boots || header.engine_time > clock.time) {
    clock.boots = header.engine_boots;
    clock.time = header.engine_time;
    clock.synced_us = now_us;
    engine_order_.splice(engine_order_.begin(), engine_order_, clock.order);
  }
  return true;
}

std::optional<UsmSecurity::Verified> UsmSecurity::Verify(std::string_view datagram,
                                                         const UsmHeader& header,
                                                         int64_t arrival_us,
                                                         V3DropReason* reason) {
  if (header.engine_id.size() < kMinEngineId || header.engine_id.size() > kMaxEngineId) {
    *reason = V3DropReason::kUnknownEngineId;
    return std::nullopt;
  }
  const SnmpUser* user = FindUser(header.user_name, header.engine_id, reason);
  if (!user) return std::nullopt;
  if (header.encrypted() && user->priv == UsmPriv::kNone) {
    *reason = V3DropReason::kUnsupportedLevel;
    return std::nullopt;
  }
  auto keys = KeysFor(*user, header.engine_id, arrival_us);
  if (!keys) {
    // Too many engines new at once: this one cannot be learnt now.
    *reason = V3DropReason::kUnknownEngineId;
    return std::nullopt;
  }
  if (!keys->mac.Verify(datagram, header.auth_params_at, header.auth_params)) {
    *reason = V3DropReason::kWrongDigest;
    return std::nullopt;
  }
  if (!InTimeWindow(header, arrival_us)) {
    *reason = V3DropReason::kNotInTimeWindow;
    return std::nullopt;
  }
  Verified verified;
  verified.keys = std::move(keys);
  if (!header.encrypted()) {
    verified.scoped.assign(header.data);
    return verified;
  }
  std::string plain;
  std::optional<std::string_view> scoped;
  if (UsmCipher(verified.keys->priv, verified.keys->priv_key, header.priv_params,
                static_cast<uint32_t>(header.engine_boots),
                static_cast<uint32_t>(header.engine_time), header.data, &plain, false)) {
    scoped = ScopedPduOf(plain);
  }
  if (!scoped) {
    // A salt of the wrong size, a part of a cipher block, or a wrong privacy
    // key (the octets do not begin with a scoped PDU).
    *reason = V3DropReason::kDecryptionError;
    return std::nullopt;
  }
  verified.scoped.assign(*scoped);
  return verified;
}

std::shared_ptr<const UsmUserKeys> UsmSecurity::OwnEngineKeys(std::string_view user_name,
                                                             int64_t now_us) {
  if (!own_) return nullptr;
  V3DropReason reason;
  const SnmpUser* user = FindUser(user_name, own_->id, &reason);
  return user ? KeysFor(*user, own_->id, now_us) : nullptr;
}

bool UsmSecurity::DropLogDue(uint32_t sender, V3DropReason reason, int64_t now_us) {
  const uint64_t key = static_cast<uint64_t>(sender) << 8 | static_cast<uint64_t>(reason);
  const int64_t interval = settings_.log_interval_s * kMicros;
  auto it = logged_.find(key);
  if (it != logged_.end()) {
    if (now_us - it->second < interval) return false;
    it->second = now_us;
    return true;
  }
  if (logged_.size() >= std::max<size_t>(settings_.log_senders, 1)) {
    // Pairs whose minute is over say nothing any more; when every pair is
    // recent, the oldest goes.
    for (auto i = logged_.begin(); i != logged_.end();) {
      i = now_us - i->second >= interval ? logged_.erase(i) : std::next(i);
    }
    if (logged_.size() >= std::max<size_t>(settings_.log_senders, 1)) {
      logged_.erase(std::min_element(logged_.begin(), logged_.end(), [](const auto& a,
                                                                        const auto& b) {
        return a.second < b.second;
      }));
    }
  }
  logged_[key] = now_us;
  return true;
}

}  // namespace vd
