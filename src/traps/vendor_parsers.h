#pragma once

// The parsers behind the vendor dispatch table, one per device family, and
// the small text conversions they share. Internal to vd_traps_vendor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/numbers.h"
#include "traps/trap_query.h"

namespace vd::vendor {

// Conversions that never throw (numbers: ParseIniInteger and IntegerOf).
// `count` characters from the 1-based `position`, cut at the end of the text;
// empty when the position lies past the end.
std::string Substr1(std::string_view text, size_t position, size_t count = std::string::npos);
// ASCII letters folded to lower case; other bytes (cp1251 letters) as they are.
std::string LowerAscii(std::string_view text);
// Last, second-last, ... dot-separated field of an OID text.
std::string LastField(std::string_view oid, int n = 1);

// Chassis / slot / port families.
void ParseCode1(VendorContext& ctx);
void ParseCode2(VendorContext& ctx);
void ParseCode3(VendorContext& ctx);
void ParseCode7(VendorContext& ctx);
// Once after the scan.
void ParseCode9Slots(VendorContext& ctx);
void ParseCode11Slots(VendorContext& ctx);

// Status families.
void ParseCode5(VendorContext& ctx);
void ParseCode10(VendorContext& ctx);
void ParseCode25(VendorContext& ctx);
void ParseCode16(VendorContext& ctx);
VendorResult ParseCode20(VendorContext& ctx);
// The device code 28 step in two halves around the device's answer.
// The read community of the sender comes from the database first
// (Code28CommunityStatement), then the device is asked.
VendorResult StartCode28(VendorContext& ctx, DeviceQuery* ask);
VendorResult LookedUpCode28(VendorContext& ctx, const std::string& read_com, DeviceQuery* ask);
VendorResult FinishCode28(VendorContext& ctx, const std::string& polled);
void ParseCode37(VendorContext& ctx);
void ParseCode46(VendorContext& ctx);

// The element name of a code 37 chassis element value ("power A", "s.01 if.02").
std::string ChassisElementName(std::string_view value);

}  // namespace vd::vendor
