#include "traps/vendor.h"

#include <array>

#include "base/numbers.h"
#include "base/text.h"
#include "traps/vendor_parsers.h"

namespace vd {

namespace vendor {

std::string Substr1(std::string_view text, size_t position, size_t count) {
  if (position < 1 || position > text.size()) return {};
  return std::string(text.substr(position - 1, count));
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string LastField(std::string_view oid, int n) {
  return FieldFromEnd(oid, n, '.');
}

}  // namespace vendor

namespace {

// Binding i of the trap, or nullptr when the trap has fewer bindings.
const std::string* OidAt(const VendorContext& ctx, size_t index) {
  return index < ctx.oids.size() ? &ctx.oids[index] : nullptr;
}

void SettleEmptyLocation(VendorContext& ctx) {
  ctx.q.loc.clear();
  ctx.q.is_loc = true;
}

}  // namespace

// The dispatch table: one step per device code.
VendorResult RunVendorStep(VendorContext& ctx, DeviceQuery* ask) {
  using namespace vendor;
  TrapQuery& q = ctx.q;
  switch (ctx.rec.devcode) {
    case 1:
      ParseCode1(ctx);
      break;
    case 2:
      ParseCode2(ctx);
      break;
    case 3:
      ParseCode3(ctx);
      break;
    case 7:
      ParseCode7(ctx);
      break;
    case 5:
      ParseCode5(ctx);
      break;
    case 10:
      ParseCode10(ctx);
      break;
    case 25:
      ParseCode25(ctx);
      break;
    case 20:
      return ParseCode20(ctx);
    case 101:
      SettleEmptyLocation(ctx);
      break;
    case 37: {
      // The element bindings describe the trap OID at index 2.
      const std::string* oid2 = OidAt(ctx, 2);
      if (!oid2) return VendorResult::kDrop;
      q.oid = *oid2;
      ParseCode37(ctx);
      q.is_oid = true;
      break;
    }
    case 46: {
      const std::string* oid = OidAt(ctx, ctx.i);
      if (!oid) return VendorResult::kDrop;
      q.oid = *oid;
      ParseCode46(ctx);
      q.is_oid = true;
      break;
    }
    case 110:
      SettleEmptyLocation(ctx);
      break;
    case 28:
      return StartCode28(ctx, ask);
    case 16:
      ParseCode16(ctx);
      break;
    default:
      break;  // no vendor step
  }
  return VendorResult::kContinue;
}

VendorResult CompleteVendorLookup(VendorContext& ctx, const std::string& read_com,
                                  DeviceQuery* ask) {
  if (ctx.rec.devcode == 28) return vendor::LookedUpCode28(ctx, read_com, ask);
  return VendorResult::kDrop;
}

VendorResult CompleteVendorStep(VendorContext& ctx, const std::string& polled) {
  if (ctx.rec.devcode == 28) return vendor::FinishCode28(ctx, polled);
  return VendorResult::kContinue;
}

VendorResult RunPostScanParser(VendorContext& ctx) {
  if (ctx.rec.devcode == 9) vendor::ParseCode9Slots(ctx);
  if (ctx.rec.devcode == 11) vendor::ParseCode11Slots(ctx);
  return VendorResult::kContinue;
}

// Interface number layout (32 bits):
//   bits 23-26  slot number            mask 0x07800000
//   bits 18-22  interface type code    mask 0x007C0000
//   bits 12-17  interface number       mask 0x0003F000
std::string InterfaceName(int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  const uint32_t slot = (bits & 0x7800000u) >> 23;
  const uint32_t type = (bits & 0x7C0000u) >> 18;
  const uint32_t number = (bits & 0x3F000u) >> 12;
  struct TypePrefix {
    uint32_t code;
    const char* prefix;
  };
  static constexpr std::array<TypePrefix, 10> kPrefixes{{{1, "e1-"},
                                                         {2, "eth-"},
                                                         {4, "ge-"},
                                                         {5, "e1-"},
                                                         {9, "pdh-"},
                                                         {11, "sdh-"},
                                                         {17, "rs-"},
                                                         {18, "client-"},
                                                         {19, "line-"},
                                                         {20, "audio-"}}};
  const char* prefix = "";
  for (const auto& p : kPrefixes) {
    if (p.code == type) prefix = p.prefix;
  }
  return "s." + std::to_string(slot) + " if." + prefix + std::to_string(number);
}

}  // namespace vd
