#include "traps/vendor.h"

namespace vd {

// The dispatch table is filled by the vendor parsers; until then no device
// code has a vendor step.
VendorResult RunVendorStep(VendorContext&, DeviceQuery*) { return VendorResult::kContinue; }

VendorResult CompleteVendorStep(VendorContext&, const std::string&) { return VendorResult::kContinue; }

VendorResult RunPostScanParser(VendorContext&) { return VendorResult::kContinue; }

std::string InterfaceName(int32_t) { return "s.0 if.0"; }

}  // namespace vd
