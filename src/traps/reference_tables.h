#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "traps/trap_query.h"

namespace vd {

class Connection;

// Texts of the reference tables are held as cp1251 bytes, cut to this many
// characters when loaded, and compared exactly.
inline constexpr size_t kReferenceTextWidth = 50;

inline constexpr size_t kTrapDeviceCapacity = 128;
inline constexpr size_t kTrapListCapacity = 65536;
inline constexpr size_t kDeviceGateCapacity = 100;

// One device family: an OID prefix and its device code.
struct TrapDeviceEntry {
  int32_t devcode = 0;
  std::string devoid;
};

// The trap settings of one device, read and written as one value.
struct DeviceGate {
  int32_t trap_en = 0;
  int32_t slots = 0;
  bool operator==(const DeviceGate&) const = default;
};

// The trap settings of one monitored device. `ip` is fixed once loaded;
// the command port replaces `trap_en` and `slots` from its own threads while
// the main thread reads them, so both live in one 64-bit atomic: a reader
// never sees the new flag with the old slots.
class DeviceGateEntry {
 public:
  std::string ip;

  DeviceGate Load() const { return Unpack(packed_.load(std::memory_order_acquire)); }
  void Store(DeviceGate gate) { packed_.store(Pack(gate), std::memory_order_release); }

 private:
  static uint64_t Pack(DeviceGate gate) {
    return (uint64_t{static_cast<uint32_t>(gate.trap_en)} << 32) |
           static_cast<uint32_t>(gate.slots);
  }
  static DeviceGate Unpack(uint64_t packed) {
    return {static_cast<int32_t>(static_cast<uint32_t>(packed >> 32)),
            static_cast<int32_t>(static_cast<uint32_t>(packed))};
  }

  std::atomic<uint64_t> packed_{0};
  static_assert(std::atomic<uint64_t>::is_always_lock_free);
};

// The slot mask as text: one character per slot from slot 1, "1" for an
// excluded slot. 0 and negative values give empty text; 5 gives "101".
std::string SlotMaskText(int32_t value);

// The in-memory copies of trapdevices, traplist and the trap settings of
// devices. Filled by the loads on the database session's thread, then put in
// use as a whole (TrapTablesInUse); looked up by the classification pass.
// Only the gate entries' values change once the tables are in use.
class TrapReferenceTables {
 public:
  TrapReferenceTables();
  TrapReferenceTables(const TrapReferenceTables&) = delete;
  TrapReferenceTables& operator=(const TrapReferenceTables&) = delete;

  // Loads 1 and 2: the device families, then the trap definitions (whose
  // trap index needs the families). Database errors propagate.
  void LoadTrapDevicesAndTrapList(Connection& db);
  // Load 3: the trap settings of the devices. Database errors propagate.
  void LoadDeviceGates(Connection& db);

  // Appending, as the loads do (capacity applies); for tests and the loads.
  void AddTrapDevice(int32_t devcode, std::string_view devoid);
  void AddTrapRecord(TrapRecord record);  // oid, oid2 cut; index computed here
  void AddDeviceGate(std::string_view ip, int32_t trap_en, int32_t slots);

  // Device code of the first family whose devoid is a text prefix of `oid`;
  // -1 when none.
  int32_t DevcodeByOid(std::string_view oid) const;
  // Digits of `oid` from the last character of the family's devoid on.
  int32_t TrapIndex(int32_t devcode, std::string_view oid) const;
  // Completes the working record from the trap definition of `oid`;
  // returns the record's device code afterwards.
  int32_t MatchTrapRecord(std::string_view oid, TrapRecord& rec) const;
  // The trap settings of the first gate entry of `host`, both fields of one
  // moment; nothing for an unknown host.
  std::optional<DeviceGate> DeviceGateOf(std::string_view host) const;

  // The command port's gate change: every entry whose ip equals `ip` gets
  // the new values; no entry is added. Callable from any thread. Returns
  // the number of entries changed.
  int SetDeviceGate(std::string_view ip, int32_t trap_en, int32_t slots);

  size_t trap_device_count() const { return trap_devices_.size(); }
  size_t trap_list_count() const { return trap_list_.size(); }
  size_t device_gate_count() const { return gate_count_.load(std::memory_order_acquire); }
  const std::vector<TrapDeviceEntry>& trap_devices() const { return trap_devices_; }
  const std::vector<TrapRecord>& trap_list() const { return trap_list_; }
  const DeviceGateEntry* FindDeviceGate(std::string_view host) const;

 private:
  struct DefinitionKey {
    int32_t devcode;
    int32_t index;
    std::string oid;
    bool operator==(const DefinitionKey&) const = default;
  };
  struct DefinitionKeyHash {
    size_t operator()(const DefinitionKey& k) const;
  };

  std::vector<TrapDeviceEntry> trap_devices_;
  std::vector<TrapRecord> trap_list_;
  // First definition (in load order) of each devcode, index and oid: the
  // one a linear walk of the trap list would find.
  std::unordered_map<DefinitionKey, size_t, DefinitionKeyHash> first_definition_;
  // Fixed storage so command threads can hold entries while the main thread
  // appends; the count is published after an entry is complete.
  std::unique_ptr<std::array<DeviceGateEntry, kDeviceGateCapacity>> gates_;
  std::atomic<size_t> gate_count_{0};
};

// The reference tables in use. The start-up and every reload load complete
// new tables and put them in use here by pointer, on the main loop between
// two datagrams; a pass takes the tables of its start (Current) and keeps
// them, so a pass waiting for a device finishes on them after a swap.
// The command port's gate changes ("ATE") reach the tables in use under the
// swap's lock. While a load is in flight they are also kept and applied
// again to the loaded tables at the swap: the load may have read the
// database before the change was written there.
class TrapTablesInUse {
 public:
  TrapTablesInUse() : tables_(std::make_shared<TrapReferenceTables>()) {}
  explicit TrapTablesInUse(std::shared_ptr<TrapReferenceTables> tables)
      : tables_(std::move(tables)) {}
  TrapTablesInUse(const TrapTablesInUse&) = delete;
  TrapTablesInUse& operator=(const TrapTablesInUse&) = delete;

  // Any thread.
  std::shared_ptr<const TrapReferenceTables> Current() const;
  // A load of new tables begins: gate changes from now on are kept for the
  // swap.
  void BeginLoad();
  // The load failed: the kept gate changes are dropped (they are in the
  // tables in use already).
  void EndLoad();
  // Puts `tables` in use, after applying the gate changes kept since
  // BeginLoad, if any. Returns the tables it replaces.
  std::shared_ptr<const TrapReferenceTables> Swap(std::shared_ptr<TrapReferenceTables> tables);
  // The command port's gate change (TrapReferenceTables::SetDeviceGate on
  // the tables in use); any thread.
  int SetDeviceGate(std::string_view ip, int32_t trap_en, int32_t slots);

 private:
  struct GateChange {
    std::string ip;
    int32_t trap_en;
    int32_t slots;
  };
  // Addresses kept during one load; the tables hold at most
  // kDeviceGateCapacity entries, so this leaves room for addresses that are
  // in the new tables only.
  static constexpr size_t kKeptGateChanges = 1024;

  void KeepChange(std::string_view ip, int32_t trap_en, int32_t slots);

  mutable std::mutex mutex_;
  std::shared_ptr<TrapReferenceTables> tables_;  // guarded by mutex_, as are the next two
  bool loading_ = false;
  std::vector<GateChange> changes_since_load_;
};

}  // namespace vd
