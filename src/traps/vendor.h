#pragma once

#include <string>
#include <string_view>

#include "db/alarm_statements.h"
#include "traps/trap_query.h"

namespace vd {

// The vendor step of `ctx.rec.devcode` for the ordinary binding `ctx.i`;
// device codes without an entry in the dispatch table do nothing. A step
// that must ask the device fills `ask` and returns kAskDevice.
VendorResult RunVendorStep(VendorContext& ctx, DeviceQuery* ask);

// Finishes a step that returned kAskDevice; `polled` is the text of the
// first value of the answer, empty when no answer came in time.
VendorResult CompleteVendorStep(VendorContext& ctx, const std::string& polled);
// Goes on after kAskDatabase with the read community found (empty when the
// device has no row); may ask the device next.
VendorResult CompleteVendorLookup(VendorContext& ctx, const std::string& read_com,
                                  DeviceQuery* ask);

// The parsers that run once after the scan (device codes 9 and 11); `ctx.i`
// is not used.
VendorResult RunPostScanParser(VendorContext& ctx);

// The lookup a code-28 step asks for: the read community of `host`.
std::string Code28CommunityStatement(std::string_view host, const SqlEscaper& escape);

// "s." slot " if." type prefix number, from the bits of an interface number.
std::string InterfaceName(int32_t value);

}  // namespace vd
