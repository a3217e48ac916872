#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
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

// The trap settings of one monitored device. `ip` is fixed once loaded;
// `trap_en` and `slots` are replaced together by the command port from its
// own threads while the main thread reads them: one 64-bit atomic holds
// both, so a reader never sees the flag of one write with the slots of
// another.
struct DeviceGateEntry {
  std::string ip;
  void Set(int32_t trap_en, int32_t slots) {
    packed.store(static_cast<uint64_t>(static_cast<uint32_t>(trap_en)) << 32 |
                 static_cast<uint32_t>(slots));
  }
  int32_t trap_en() const {
    return static_cast<int32_t>(static_cast<uint32_t>(packed.load() >> 32));
  }
  int32_t slots() const { return static_cast<int32_t>(static_cast<uint32_t>(packed.load())); }
  std::atomic<uint64_t> packed{0};
};

// The slot mask as text: one character per slot from slot 1, "1" for an
// excluded slot. 0 and negative values give empty text; 5 gives "101".
std::string SlotMaskText(int32_t value);

// The in-memory copies of trapdevices, traplist and the trap settings of
// devices. Loaded once at start on the main thread; looked up by the
// classification pass. Only the gate entries' values change afterwards.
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
  // trap_en of the first gate entry of `host`; 0 for an unknown host.
  int32_t DeviceTrapEnable(std::string_view host) const;
  // rec.qslot_dis := slot mask text of the first gate entry of `host`;
  // unchanged for an unknown host.
  void DeviceSlotMask(std::string_view host, TrapRecord& rec) const;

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

}  // namespace vd
