#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "traps/reference_tables.h"
#include "traps/trap_query.h"

namespace vd {

// One decoded trap: index-aligned binding OIDs and value texts, the PDU
// type (4 SNMPv1 trap, 7 SNMPv2 trap) and the request id.
struct DecodedTrap {
  std::vector<std::string> oids;
  std::vector<std::string> values;
  int32_t pdu_type = 0;
  int32_t request_id = 0;
};

// Widths of the trap buffer columns; texts are cut to them before any
// statement is built, so the updates compare what the insert stored.
inline constexpr size_t kLocationWidth = 30;
inline constexpr size_t kOidWidth = 50;
inline constexpr size_t kParamsWidth = 250;

// The values of one trap buffer row and what StoreTrap needs besides.
struct TrapRow {
  std::string host;
  std::string location;
  std::string oid;
  std::string oid2;  // second OID of the definition, may be empty
  std::string flag;  // "1" raises, "0" or empty does not
  int32_t pdu_type = 0;
  int32_t request_id = 0;
  std::string device;  // device code as decimal text
  std::string uptime;
  std::string params;
};

// The vendor steps the pass calls: the dispatch table of device codes in
// the service, something smaller in tests.
class VendorSteps {
 public:
  virtual ~VendorSteps() = default;
  virtual VendorResult Step(VendorContext& ctx, DeviceQuery* ask) = 0;
  virtual VendorResult Complete(VendorContext& ctx, const std::string& polled) = 0;
  virtual VendorResult PostScan(VendorContext& ctx) = 0;
  // After kAskDatabase: the read community found (empty without a row).
  virtual VendorResult Looked(VendorContext& ctx, const std::string& read_com, DeviceQuery* ask) {
    (void)ctx;
    (void)read_com;
    (void)ask;
    return VendorResult::kDrop;
  }
};

// RunVendorStep, CompleteVendorStep and RunPostScanParser.
VendorSteps& DispatchTableSteps();

enum class PassStatus {
  kStore,        // row() holds the values to store
  kDrop,         // drop_reason() tells why; drop_line() is the log line, if any
  kAskDevice,    // device_query() must be answered, then Resume()
  kAskDatabase,  // the read community of device_query().host is needed, then
                 // ResumeLookup()
};

// The classification pass over one decoded trap: device code, trap
// definition, device and slot gates, location, flag and binding summary.
// A pass can stop once per vendor step that asks the device and goes on
// with Resume() (or ResumeLookup() after a database question); it keeps its
// state in between. Main thread only; it never touches the database itself.
class TrapPass {
 public:
  TrapPass(const TrapReferenceTables& tables, std::string host, DecodedTrap trap,
           VendorSteps& steps = DispatchTableSteps());
  // The same on tables the pass keeps alive until it ends: the tables in use
  // when it started, whatever is put in use while it waits.
  TrapPass(std::shared_ptr<const TrapReferenceTables> tables, std::string host, DecodedTrap trap,
           VendorSteps& steps = DispatchTableSteps());
  TrapPass(const TrapPass&) = delete;
  TrapPass& operator=(const TrapPass&) = delete;

  // Runs the pass from the start.
  PassStatus ClassifyTrap();
  // Goes on after kAskDevice; `polled` is the first value of the answer,
  // empty when none came in time.
  PassStatus Resume(const std::string& polled);
  // Goes on after kAskDatabase; no value when the lookup failed (the pass
  // then drops the trap).
  PassStatus ResumeLookup(const std::optional<std::string>& read_com);

  const TrapRow& row() const { return row_; }
  DropReason drop_reason() const { return drop_reason_; }
  const std::string& drop_line() const { return drop_line_; }
  const DeviceQuery& device_query() const { return ask_; }
  const std::string& host() const { return host_; }
  const DecodedTrap& trap() const { return trap_; }
  const TrapQuery& query() const { return q_; }
  const TrapRecord& record() const { return rec_; }

 private:
  enum class Stage { kBinding, kAfterVendorStep };

  void EnterpriseScan();
  PassStatus Scan(size_t from, Stage stage);
  // The snmpTrapOID rule: the trap's OID, its definition and the device
  // gate. Returns false when the pass ends.
  bool TrapOidRule(const std::string& value);
  // The ordinary binding rules that follow the vendor step: location from
  // the interface index, interface status, the generic binding rule and the
  // params text. Returns false when the pass ends.
  bool OrdinaryBindingRules(size_t i);
  void LoadDeviceGate();
  bool DeviceGatePasses();
  PassStatus Finish();
  PassStatus Drop(DropReason reason, std::string line = {});
  VendorContext Context(size_t i);

  const TrapReferenceTables& tables_;
  std::shared_ptr<const TrapReferenceTables> kept_tables_;  // null when the caller keeps them
  std::string host_;
  DecodedTrap trap_;
  VendorSteps& steps_;

  TrapQuery q_;
  TrapRecord rec_;
  std::string params_;
  bool gate_checked_ = false;
  size_t waiting_at_ = 0;
  bool waiting_ = false;

  TrapRow row_;
  DropReason drop_reason_ = DropReason::kPassError;
  std::string drop_line_;
  DeviceQuery ask_;
};

}  // namespace vd
