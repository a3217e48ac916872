// Binding OIDs and values come from the network: the classification pass
// with the vendor steps of every family must neither crash nor hit
// undefined behaviour, whatever they hold, and must end in a known status.
//
// Input: lines "OID=value" (a line without "=" is an OID with an empty
// value); the first byte picks the PDU type and the sender.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "traps/classify.h"
#include "traps/reference_tables.h"
#include "traps/vendor.h"

namespace {

const vd::TrapReferenceTables& Tables() {
  static vd::TrapReferenceTables* tables = [] {
    auto* t = new vd::TrapReferenceTables;
    const struct {
      int32_t code;
      const char* oid;
    } families[] = {
        {101, "1.3.6.1.4.1.1101"},  {110, "1.3.6.1.4.1.1110"}, {1, "1.3.6.1.4.1.8886.2"},
        {2, "1.3.6.1.4.1.8886.4"},  {3, "1.3.6.1.4.1.8886.3"}, {7, "1.3.6.1.4.1.8886.10"},
        {5, "1.3.6.1.4.1.5005"},    {10, "1.3.6.1.4.1.1010"},  {25, "1.3.6.1.4.1.2525"},
        {16, "1.3.6.1.4.1.27514"},  {20, "1.3.6.1.4.1.2020"},  {28, "1.3.6.1.4.1.2828"},
        {37, "1.3.6.1.4.1.44217"},  {46, "1.3.6.1.4.1.46235"}, {9, "1.3.6.1.4.1.8886.15"},
        {11, "1.3.6.1.4.1.8886.12"}};
    for (const auto& f : families) t->AddTrapDevice(f.code, f.oid);
    t->AddDeviceGate("10.0.0.1", 1, 0);
    t->AddDeviceGate("10.0.0.3", 0, 5);
    return t;
  }();
  return *tables;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  vd::DecodedTrap trap;
  trap.pdu_type = (data[0] & 1) ? 4 : 7;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const size_t eq = line.find('=');
    trap.oids.emplace_back(line.substr(0, eq));
    trap.values.emplace_back(eq == std::string_view::npos ? std::string_view()
                                                          : line.substr(eq + 1));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  vd::TrapPass pass(Tables(), (data[0] & 2) ? "10.0.0.3" : "10.0.0.1", trap);
  vd::PassStatus status = pass.ClassifyTrap();
  // The database's answers (a community, none, or a failed lookup) and the
  // device's, one per vendor step that stops: every pass must end, within a
  // database and a device stop per binding.
  for (size_t stops = 0; stops <= 2 * trap.oids.size() + 2; ++stops) {
    if (status == vd::PassStatus::kAskDatabase) {
      status = pass.ResumeLookup((data[0] & 8)
                                     ? std::optional<std::string>()
                                     : std::optional<std::string>((data[0] & 16) ? "" : "public"));
    } else if (status == vd::PassStatus::kAskDevice) {
      status = pass.Resume((data[0] & 4) ? "1" : "0");
    } else {
      break;
    }
  }
  if (status != vd::PassStatus::kStore && status != vd::PassStatus::kDrop) std::abort();
  if (status == vd::PassStatus::kStore) {
    const std::string& flag = pass.row().flag;
    if (!flag.empty() && flag != "0" && flag != "1") std::abort();
  }
  vd::InterfaceName(static_cast<int32_t>(size * 2654435761u));
  return 0;
}
