#include "traps/classify.h"

#include <exception>

#include "base/numbers.h"
#include "base/text.h"
#include "traps/vendor.h"

namespace vd {
namespace {

constexpr char kSnmpTrapEnterprise[] = "1.3.6.1.6.3.1.1.4.3";
constexpr char kSnmpTrapOid[] = "1.3.6.1.6.3.1.1.4.1";
constexpr char kSysUpTime[] = "1.3.6.1.2.1.1.3";
constexpr char kIfIndex[] = "1.3.6.1.2.1.2.2.1.1";
constexpr char kIfOperStatus[] = "1.3.6.1.2.1.2.2.1.8";
constexpr char kDevcode27Prefix[] = "1.3.6.1.4.1.3808.2.2.3";
constexpr char kDevcode37TrapOid[] = "1.3.6.1.4.1.44217.1.1.1.11.1";

struct EnterpriseCode {
  const char* value;
  int32_t devcode;
};
constexpr EnterpriseCode kEnterpriseCodes[] = {
    {"1.3.6.1.4.1.8886.12.11", 11},       {"1.3.6.1.4.1.8886.12.19", 11},
    {"1.3.6.1.4.1.8886.12.8", 9},         {"1.3.6.1.4.1.8886.12.5", 9},
    {"1.3.6.1.4.1.8886.7.8", 9},          {"1.3.6.1.4.1.8886.2", 1},
    {"1.3.6.1.4.1.44217.1.1.1.11.1", 37},
};

class DispatchTable final : public VendorSteps {
 public:
  VendorResult Step(VendorContext& ctx, DeviceQuery* ask) override {
    return RunVendorStep(ctx, ask);
  }
  VendorResult Complete(VendorContext& ctx, const std::string& polled) override {
    return CompleteVendorStep(ctx, polled);
  }
  VendorResult PostScan(VendorContext& ctx) override { return RunPostScanParser(ctx); }
  VendorResult Looked(VendorContext& ctx, const std::string& read_com, DeviceQuery* ask) override {
    return CompleteVendorLookup(ctx, read_com, ask);
  }
};

std::string Cut(std::string_view text, size_t width) {
  return std::string(text.substr(0, width));
}

// Flag "1" (raise) or "0". Written in place: assigning short literals trips
// a false -Wrestrict of GCC 12 in optimised builds.
void SetFlag(std::string& flag, bool raise) {
  flag.assign(1, raise ? '1' : '0');
}

}  // namespace

VendorSteps& DispatchTableSteps() {
  static DispatchTable table;
  return table;
}

TrapPass::TrapPass(const TrapReferenceTables& tables, std::string host, DecodedTrap trap,
                   VendorSteps& steps)
    : tables_(tables), host_(std::move(host)), trap_(std::move(trap)), steps_(steps) {
  rec_.devcode = -1;
  // The two lists are index-aligned; a caller that breaks that gets the
  // shorter length rather than a read past the end.
  const size_t n = std::min(trap_.oids.size(), trap_.values.size());
  trap_.oids.resize(n);
  trap_.values.resize(n);
}

TrapPass::TrapPass(std::shared_ptr<const TrapReferenceTables> tables, std::string host,
                   DecodedTrap trap, VendorSteps& steps)
    : TrapPass(*tables, std::move(host), std::move(trap), steps) {
  kept_tables_ = std::move(tables);
}

VendorContext TrapPass::Context(size_t i) {
  return VendorContext{host_, trap_.oids, trap_.values, i, q_, rec_};
}

PassStatus TrapPass::ClassifyTrap() {
  EnterpriseScan();
  return Scan(1, Stage::kBinding);
}

PassStatus TrapPass::Resume(const std::string& polled) {
  if (!waiting_) return Drop(DropReason::kPassError);
  waiting_ = false;
  VendorResult result;
  try {
    auto ctx = Context(waiting_at_);
    result = steps_.Complete(ctx, polled);
  } catch (const std::exception&) {
    return Drop(DropReason::kPassError);
  }
  if (result != VendorResult::kContinue) return Drop(DropReason::kPassError);
  return Scan(waiting_at_, Stage::kAfterVendorStep);
}

PassStatus TrapPass::ResumeLookup(const std::optional<std::string>& read_com) {
  if (!waiting_ || !read_com) return Drop(DropReason::kPassError);
  waiting_ = false;
  VendorResult result;
  try {
    auto ctx = Context(waiting_at_);
    result = steps_.Looked(ctx, *read_com, &ask_);
  } catch (const std::exception&) {
    return Drop(DropReason::kPassError);
  }
  if (result == VendorResult::kAskDevice) {
    waiting_ = true;
    return PassStatus::kAskDevice;
  }
  if (result != VendorResult::kContinue) return Drop(DropReason::kPassError);
  return Scan(waiting_at_, Stage::kAfterVendorStep);
}

void TrapPass::EnterpriseScan() {
  for (size_t i = 0; i < trap_.oids.size(); ++i) {
    const std::string& oid = trap_.oids[i];
    if (OidPrefixMatch(kSnmpTrapEnterprise, oid)) {
      for (const auto& code : kEnterpriseCodes) {
        if (trap_.values[i] == code.value) {
          rec_.devcode = code.devcode;
          break;
        }
      }
    } else if (OidPrefixMatch(kDevcode27Prefix, oid)) {
      rec_.devcode = 27;
      return;
    }
  }
}

PassStatus TrapPass::Scan(size_t from, Stage stage) {
  // Index 0 (normally sysUpTime) is not visited.
  for (size_t i = from; i < trap_.oids.size(); ++i, stage = Stage::kBinding) {
    const std::string& oid = trap_.oids[i];
    const std::string& value = trap_.values[i];
    if (stage == Stage::kBinding) {
      if (OidPrefixMatch(kSnmpTrapOid, oid)) {
        if (!TrapOidRule(value)) return PassStatus::kDrop;
        continue;
      }
      if (OidPrefixMatch(kSysUpTime, oid)) {
        q_.upt = value;
        q_.is_upt = true;
        continue;
      }
      if (rec_.devcode == -1) rec_.devcode = tables_.DevcodeByOid(oid);
      q_.devn = std::to_string(rec_.devcode);
      VendorResult result;
      try {
        auto ctx = Context(i);
        result = steps_.Step(ctx, &ask_);
      } catch (const std::exception&) {
        return Drop(DropReason::kPassError);
      }
      if (result == VendorResult::kDrop) return Drop(DropReason::kPassError);
      if (result == VendorResult::kAskDevice || result == VendorResult::kAskDatabase) {
        waiting_ = true;
        waiting_at_ = i;
        return result == VendorResult::kAskDevice ? PassStatus::kAskDevice
                                                  : PassStatus::kAskDatabase;
      }
    }
    if (!OrdinaryBindingRules(i)) return PassStatus::kDrop;
  }

  // A trap without any snmpTrapOID binding has not met the device gate:
  // it meets it here, so an unknown sender's trap is not stored.
  if (!gate_checked_) {
    LoadDeviceGate();
    if (!DeviceGatePasses()) return PassStatus::kDrop;
  }

  if (rec_.devcode == 9 || rec_.devcode == 11) {
    VendorResult result;
    try {
      auto ctx = Context(0);
      result = steps_.PostScan(ctx);
    } catch (const std::exception&) {
      return Drop(DropReason::kPassError);
    }
    if (result != VendorResult::kContinue) return Drop(DropReason::kPassError);
  }
  return Finish();
}

void TrapPass::LoadDeviceGate() {
  // Flag and slots of one moment; an unknown host has flag 0 and keeps the
  // mask text it had.
  const std::optional<DeviceGate> gate = tables_.DeviceGateOf(host_);
  rec_.ena = gate ? gate->trap_en : 0;
  if (gate) rec_.qslot_dis = SlotMaskText(gate->slots);
}

bool TrapPass::DeviceGatePasses() {
  gate_checked_ = true;
  if (rec_.ena == 0 && (rec_.qslot_dis == "0" || rec_.qslot_dis.empty())) {
    Drop(DropReason::kDeviceGate, "trap dropped, ena=" + std::to_string(rec_.ena));
    return false;
  }
  return true;
}

bool TrapPass::TrapOidRule(const std::string& value) {
  if (q_.is_oid) return true;
  q_.oid = value;
  if (trap_.pdu_type == 7) q_.is_oid = true;
  tables_.MatchTrapRecord(value, rec_);
  LoadDeviceGate();
  if (rec_.devcode >= 0) q_.is_oid = true;
  if (!DeviceGatePasses()) return false;
  if (!q_.is_flag) {
    if (rec_.oid2.size() > 1) {
      SetFlag(q_.flag, false);
      q_.is_flag = true;
    } else if (rec_.level2 < 0) {
      SetFlag(q_.flag, true);
      q_.is_flag = true;
    } else if (rec_.param > 0) {
      const auto param = static_cast<size_t>(rec_.param);
      if (param >= trap_.values.size()) {
        Drop(DropReason::kPassError);
        return false;
      }
      SetFlag(q_.flag, trap_.values[param] == "2");
      q_.is_flag = true;
    }
  }
  if (value == kDevcode37TrapOid) rec_.devcode = 37;
  return true;
}

bool TrapPass::OrdinaryBindingRules(size_t i) {
  const std::string& oid = trap_.oids[i];
  const std::string& value = trap_.values[i];
  // Location from an interface index, or the value itself for code 5.
  if (!q_.is_loc) {
    if (OidPrefixMatch(kIfIndex, oid) && value.size() > 3) {
      q_.loc = InterfaceName(IntegerOf(value));
      q_.is_loc = true;
    } else if (rec_.devcode == 5) {
      q_.loc = "if." + value;
      q_.is_loc = true;
    }
  }
  // Interface status: down (2) raises.
  std::string interface;
  if (!q_.is_flag && OidPrefixMatch(kIfOperStatus, oid, &interface)) {
    SetFlag(q_.flag, value == "2");
    q_.is_flag = true;
    if (!q_.is_loc) {
      q_.loc = "if" + interface;
      q_.is_loc = true;
    }
  }
  if (rec_.devcode != 3 && rec_.devcode != 7) {
    const std::string last = FieldFromEnd(oid, 1, '.');
    if (last == "1") {
      rec_.oid2 = Cut(oid, kReferenceTextWidth);
    } else {
      // GenericVarbindRule: values that later rules may still replace.
      if (!q_.is_loc) q_.loc = "#" + last;
      if (!q_.is_flag) SetFlag(q_.flag, value == "2");
    }
  }
  switch (rec_.devcode) {
    case 28:
      params_ += oid + "/" + q_.flag + ";";
      break;
    case 37:
      params_ = oid + "/" + value + ";";
      break;
    case 46:
      if (trap_.values.size() < 4) {
        Drop(DropReason::kPassError);
        return false;
      }
      params_ = trap_.values[2] + "/" + trap_.values[3] + ";";
      break;
    default:
      params_ += oid + "/" + value + ";";
      break;
  }
  return true;
}

PassStatus TrapPass::Finish() {
  // Slot gate: the mask character of the trap's slot (slot 1 and below:
  // the first character).
  const size_t position = q_.qsloc < 1 ? 1 : static_cast<size_t>(q_.qsloc);
  if (position <= rec_.qslot_dis.size() && rec_.qslot_dis[position - 1] == '1' && rec_.ena == 0) {
    return Drop(DropReason::kSlotGate, "trap dropped, ena=" + std::to_string(rec_.ena) +
                                           "slot= " + std::to_string(q_.qsloc));
  }
  if (TrimBlanks(q_.devn).empty()) q_.devn = std::to_string(rec_.devcode);

  row_.host = host_;
  row_.location = Cut(q_.loc, kLocationWidth);
  row_.oid = Cut(q_.oid, kOidWidth);
  row_.oid2 = Cut(rec_.oid2, kOidWidth);
  row_.flag = q_.flag;
  row_.pdu_type = trap_.pdu_type;
  row_.request_id = trap_.request_id;
  row_.device = q_.devn;
  row_.uptime = q_.upt;
  row_.params = Cut(params_, kParamsWidth);
  return PassStatus::kStore;
}

PassStatus TrapPass::Drop(DropReason reason, std::string line) {
  drop_reason_ = reason;
  drop_line_ = std::move(line);
  return PassStatus::kDrop;
}

}  // namespace vd
