// Status families: device codes 5, 10, 16, 20, 25, 28, 37, 46.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "traps/vendor.h"
#include "traps/vendor_parsers.h"

namespace vd::vendor {

namespace {

const std::string& ValueOf(const VendorContext& ctx) {
  static const std::string kNone;
  return ctx.i < ctx.values.size() ? ctx.values[ctx.i] : kNone;
}

const std::string& OidOf(const VendorContext& ctx) {
  static const std::string kNone;
  return ctx.i < ctx.oids.size() ? ctx.oids[ctx.i] : kNone;
}

void Settle(TrapQuery& q) {
  q.is_loc = true;
  q.is_flag = true;
}

// Interface and slot events: the last arc of the trap OID selects the event,
// the last arc of the binding names the interface or slot.
void ParseIfSlotEvent(VendorContext& ctx, bool slot_event_is_slot) {
  TrapQuery& q = ctx.q;
  const std::string t = LastField(q.oid);
  const std::string r = LastField(OidOf(ctx));
  const std::string& v = ValueOf(ctx);
  bool raised = false;
  std::string loc = "if." + r;
  if (t == "1") {
    raised = v != "1";
  } else if (t == "2") {
    raised = v == "0";
  } else if (t == "3") {
    raised = v == "2";
  } else if (t == "4") {
    raised = v == "1";
    if (slot_event_is_slot) loc = "s." + r;
  } else {
    Settle(q);
    return;
  }
  q.loc = loc;
  q.flag = raised ? "1" : "0";
  Settle(q);
}

}  // namespace

void ParseCode5(VendorContext& ctx) {
  TrapQuery& q = ctx.q;
  if (!q.is_loc && ctx.oids.size() >= 3 && ctx.values.size() >= 3) {
    const std::string& value2 = ctx.values[2];
    q.loc = LastField(ctx.oids[2]) == value2 ? "if." + value2 : "sys";
    q.is_loc = true;
    return;
  }
  q.loc = "#" + LastField(OidOf(ctx));
  q.is_loc = false;
}

void ParseCode10(VendorContext& ctx) {
  ParseIfSlotEvent(ctx, true);
}

void ParseCode25(VendorContext& ctx) {
  ParseIfSlotEvent(ctx, false);
}

void ParseCode16(VendorContext& ctx) {
  TrapQuery& q = ctx.q;
  if (OidOf(ctx) == "1.3.6.1.4.1.27514.1.2.4.0") {
    // "Link 12:30 Port3 Normal state": the third word names the port, and
    // "normal" from the third word up to the second-last one means cleared.
    const std::string s = LowerAscii(ValueOf(ctx));
    const size_t last_blank = s.rfind(' ');
    std::string t = last_blank == std::string::npos ? std::string() : s.substr(0, last_blank + 1);
    for (int round = 0; round < 2; ++round) {
      const size_t blank = t.find(' ');
      if (blank != std::string::npos) t.erase(0, blank + 1);
    }
    const size_t blank = t.find(' ');
    q.loc = blank == std::string::npos ? std::string() : t.substr(0, blank + 1);
    q.flag = t.find("normal") != std::string::npos ? "0" : "1";
  }
  Settle(q);
}

VendorResult ParseCode20(VendorContext& ctx) {
  TrapQuery& q = ctx.q;
  q.loc.clear();
  if (ctx.oids.size() < 3) return VendorResult::kDrop;
  // "...<c1>.<c2>": slot and port digits at the end of the OID at index 2.
  const std::string& o = ctx.oids[2];
  if (o.size() < 3) return VendorResult::kDrop;
  const char c1 = o[o.size() - 3];
  const char c2 = o.back();
  if (c1 < '0' || c1 > '9' || c2 < '0' || c2 > '9') return VendorResult::kDrop;
  const int slot = c1 - '0' + 1;
  const int port = c2 - '0' + 1;
  if (c1 == '0') {
    q.loc = "slot " + std::to_string(port);
  } else {
    q.loc = "slot " + std::to_string(slot) + "." + "port " + std::to_string(port);
  }
  q.flag = ValueOf(ctx) == "1" ? "1" : "0";
  Settle(q);
  return VendorResult::kContinue;
}

VendorResult StartCode28(VendorContext& ctx, DeviceQuery* ask) {
  if (!ask) return VendorResult::kDrop;
  ask->host = ctx.host;
  ask->community.clear();
  ask->oid.clear();
  return VendorResult::kAskDatabase;
}

VendorResult LookedUpCode28(VendorContext& ctx, const std::string& read_com, DeviceQuery* ask) {
  if (!ask) return VendorResult::kDrop;
  ctx.q.oid = OidOf(ctx);
  const std::string r = LastField(OidOf(ctx));
  if (!ParseIniInteger(r)) return VendorResult::kDrop;
  ask->host = ctx.host;
  ask->community = read_com;
  ask->oid = "1.3.6.1.3.55.1.3.1.3." + r;
  return VendorResult::kAskDevice;
}

VendorResult FinishCode28(VendorContext& ctx, const std::string& polled) {
  TrapQuery& q = ctx.q;
  const std::string t = LastField(q.oid);
  const std::string r = LastField(OidOf(ctx));
  const std::optional<int32_t> number = ParseIniInteger(r);
  if (!number) return VendorResult::kDrop;
  const int64_t port = int64_t{*number} + 1;
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '5') {
    const std::string& v = ValueOf(ctx);
    q.loc = "port " + std::to_string(port);
    const bool raised = (v == "1" && polled == "0") || (v == "0" && polled == "1");
    q.flag = raised ? "1" : "0";
  }
  q.oid = q.oid.substr(0, 20);
  Settle(q);
  return VendorResult::kContinue;
}

std::string ChassisElementName(std::string_view s) {
  const std::string kind = Substr1(s, 1, 3);
  const std::string unit = Substr1(s, 4, 2);
  if (kind == "103") return unit == "01" ? "power A" : "power B";
  if (kind == "101") return "Chassis";
  if (kind == "102") {
    if (unit == "01") return "fan A";
    if (unit == "02") return "fan B";
    return "fan C";
  }
  if (kind == "104") {
    const std::string port = Substr1(s, 6, 2);
    std::string name = "s." + unit;
    if (port != "00") name += " if." + port;
    return name;
  }
  return std::string(s);
}

void ParseCode37(VendorContext& ctx) {
  TrapQuery& q = ctx.q;
  if (q.is_loc) return;
  for (size_t b = std::min(ctx.oids.size(), ctx.values.size()); b-- > 0;) {
    if (ctx.oids[b] == "1.3.6.1.4.1.44217.1.1.1.1.10.1.1") {
      q.loc = ChassisElementName(ctx.values[b]);
      q.is_loc = true;
    } else if (ctx.oids[b] == "1.3.6.1.4.1.44217.1.1.1.7.20.1.5") {
      q.flag = ctx.values[b] == "4" ? "0" : "1";
      q.is_flag = true;
    }
  }
}

void ParseCode46(VendorContext& ctx) {
  TrapQuery& q = ctx.q;
  if (OidOf(ctx) == "1.3.6.1.4.1.46235.2.10.3") {
    const std::string& v = ValueOf(ctx);
    if (v == "1" || v == "2" || v == "3" || v == "4") q.flag = "1";
    if (v == "5" || v == "6" || v == "7") q.flag = "0";
  }
  Settle(q);
}

}  // namespace vd::vendor

namespace vd {

std::string Code28CommunityStatement(std::string_view host, const SqlEscaper& escape) {
  return "SELECT read_com FROM tarvix.devices WHERE ip=\"" + escape(host) + "\" and isgroup=0;";
}

}  // namespace vd
