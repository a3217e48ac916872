#include "traps/reference_tables.h"

#include <functional>

#include "base/numbers.h"
#include "base/text.h"
#include "db/connection.h"

namespace vd {
namespace {

constexpr char kTrapDevicesQuery[] =
    "SELECT devcode, devoid FROM trapdevices ORDER by Length(devcode) DESC;";
constexpr char kTrapListQuery[] =
    "SELECT oid, oid2, devcode, level, level2, param, ena FROM traplist ORDER by oid;";
constexpr char kDeviceGatesQuery[] =
    "SELECT ip, trap_en, slots, n FROM devices where isgroup=0 ORDER by n;";

// The generic traps of SNMPv2-MIB (coldStart, linkDown, ...) belong to no
// device family.
constexpr char kGenericTrapPrefix[] = "1.3.6.1.6.3.1.1.5";

std::string Cut(std::string_view text) {
  return std::string(text.substr(0, kReferenceTextWidth));
}

}  // namespace

std::string SlotMaskText(int32_t value) {
  std::string text;
  for (uint32_t v = value > 0 ? static_cast<uint32_t>(value) : 0; v > 0; v >>= 1) {
    text += (v & 1) ? '1' : '0';
  }
  return text;
}

size_t TrapReferenceTables::DefinitionKeyHash::operator()(const DefinitionKey& k) const {
  size_t h = std::hash<std::string>()(k.oid);
  h ^= std::hash<int64_t>()((int64_t{k.devcode} << 32) ^ static_cast<uint32_t>(k.index)) +
       0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

TrapReferenceTables::TrapReferenceTables()
    : gates_(std::make_unique<std::array<DeviceGateEntry, kDeviceGateCapacity>>()) {}

void TrapReferenceTables::LoadTrapDevicesAndTrapList(Connection& db) {
  db.QueryEach(kTrapDevicesQuery, [this](const Connection::Row& row) {
    AddTrapDevice(IntegerOf(row.at(0)), row.at(1));
  });
  db.QueryEach(kTrapListQuery, [this](const Connection::Row& row) {
    TrapRecord rec;
    rec.oid = row.at(0);
    rec.oid2 = row.at(1);
    rec.devcode = IntegerOf(row.at(2));
    rec.level = IntegerOf(row.at(3));
    rec.level2 = IntegerOf(row.at(4));
    rec.param = IntegerOf(row.at(5));
    rec.ena = IntegerOf(row.at(6));
    AddTrapRecord(std::move(rec));
  });
}

void TrapReferenceTables::LoadDeviceGates(Connection& db) {
  db.QueryEach(kDeviceGatesQuery, [this](const Connection::Row& row) {
    AddDeviceGate(row.at(0), IntegerOf(row.at(1)), IntegerOf(row.at(2)));
  });
}

void TrapReferenceTables::AddTrapDevice(int32_t devcode, std::string_view devoid) {
  if (trap_devices_.size() >= kTrapDeviceCapacity) return;
  trap_devices_.push_back({devcode, Cut(devoid)});
}

void TrapReferenceTables::AddTrapRecord(TrapRecord rec) {
  if (trap_list_.size() >= kTrapListCapacity) return;
  rec.oid = Cut(rec.oid);
  rec.oid2 = Cut(rec.oid2);
  rec.qslots = 0;
  rec.qslot_dis.clear();
  rec.index = TrapIndex(rec.devcode, rec.oid);
  first_definition_.try_emplace(DefinitionKey{rec.devcode, rec.index, rec.oid}, trap_list_.size());
  trap_list_.push_back(std::move(rec));
}

void TrapReferenceTables::AddDeviceGate(std::string_view ip, int32_t trap_en, int32_t slots) {
  const size_t count = gate_count_.load(std::memory_order_relaxed);
  if (count >= kDeviceGateCapacity) return;
  DeviceGateEntry& entry = (*gates_)[count];
  entry.ip = Cut(ip);
  entry.Store({trap_en, slots});
  gate_count_.store(count + 1, std::memory_order_release);
}

int32_t TrapReferenceTables::DevcodeByOid(std::string_view oid) const {
  for (const auto& entry : trap_devices_) {
    if (oid.substr(0, entry.devoid.size()) == entry.devoid) return entry.devcode;
  }
  return -1;
}

int32_t TrapReferenceTables::TrapIndex(int32_t devcode, std::string_view oid) const {
  const TrapDeviceEntry* family = nullptr;
  for (const auto& entry : trap_devices_) {
    if (entry.devcode == devcode) {
      family = &entry;
      break;
    }
  }
  if (!family) return 0;
  // From position len(devoid), 1-based: the devoid's last character is kept.
  // An empty devoid starts at the first character.
  const size_t start = family->devoid.empty() ? 0 : family->devoid.size() - 1;
  if (start >= oid.size()) return 0;
  std::string digits;
  for (char c : oid.substr(start)) {
    if (c != '.') digits += c;
  }
  return IntegerOf(digits);
}

int32_t TrapReferenceTables::MatchTrapRecord(std::string_view oid, TrapRecord& rec) const {
  if (rec.devcode == -1) rec.devcode = DevcodeByOid(oid);
  if (OidPrefixMatch(kGenericTrapPrefix, oid)) rec.devcode = 0;
  rec.ena = 1;
  rec.index = TrapIndex(rec.devcode, oid);
  auto found = first_definition_.find(DefinitionKey{rec.devcode, rec.index, std::string(oid)});
  if (found != first_definition_.end()) rec = trap_list_[found->second];
  return rec.devcode;
}

const DeviceGateEntry* TrapReferenceTables::FindDeviceGate(std::string_view host) const {
  const size_t count = gate_count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    if ((*gates_)[i].ip == host) return &(*gates_)[i];
  }
  return nullptr;
}

std::optional<DeviceGate> TrapReferenceTables::DeviceGateOf(std::string_view host) const {
  const DeviceGateEntry* entry = FindDeviceGate(host);
  if (!entry) return std::nullopt;
  return entry->Load();
}

int TrapReferenceTables::SetDeviceGate(std::string_view ip, int32_t trap_en, int32_t slots) {
  int changed = 0;
  const size_t count = gate_count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    DeviceGateEntry& entry = (*gates_)[i];
    if (entry.ip != ip) continue;
    entry.Store({trap_en, slots});
    ++changed;
  }
  return changed;
}

std::shared_ptr<const TrapReferenceTables> TrapTablesInUse::Current() const {
  std::lock_guard lock(mutex_);
  return tables_;
}

void TrapTablesInUse::BeginLoad() {
  std::lock_guard lock(mutex_);
  loading_ = true;
  changes_since_load_.clear();
}

void TrapTablesInUse::EndLoad() {
  std::lock_guard lock(mutex_);
  loading_ = false;
  changes_since_load_.clear();
}

std::shared_ptr<const TrapReferenceTables> TrapTablesInUse::Swap(
    std::shared_ptr<TrapReferenceTables> tables) {
  std::lock_guard lock(mutex_);
  for (const GateChange& change : changes_since_load_)
    tables->SetDeviceGate(change.ip, change.trap_en, change.slots);
  loading_ = false;
  changes_since_load_.clear();
  tables_.swap(tables);
  return tables;
}

int TrapTablesInUse::SetDeviceGate(std::string_view ip, int32_t trap_en, int32_t slots) {
  std::lock_guard lock(mutex_);
  if (loading_) KeepChange(ip, trap_en, slots);
  return tables_->SetDeviceGate(ip, trap_en, slots);
}

void TrapTablesInUse::KeepChange(std::string_view ip, int32_t trap_en, int32_t slots) {
  // The last change of an address is the one that counts.
  for (GateChange& change : changes_since_load_) {
    if (change.ip == ip) {
      change.trap_en = trap_en;
      change.slots = slots;
      return;
    }
  }
  if (changes_since_load_.size() < kKeptGateChanges)
    changes_since_load_.push_back({std::string(ip), trap_en, slots});
}

}  // namespace vd
