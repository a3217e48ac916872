// The classification pass with the real vendor steps over typical traps of
// the chassis and status families, and the growth with the number of
// bindings for a family whose step rereads every binding on each call.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "traps/classify.h"
#include "traps/reference_tables.h"
#include "traps/vendor.h"

namespace {

using Bindings = std::vector<std::pair<std::string, std::string>>;

constexpr char kHost[] = "10.0.0.1";

vd::DecodedTrap V2(const std::string& trap_oid, const Bindings& payload) {
  vd::DecodedTrap t;
  t.pdu_type = 7;
  t.oids = {"1.3.6.1.2.1.1.3.0", "1.3.6.1.6.3.1.1.4.1.0"};
  t.values = {"123456", trap_oid};
  for (const auto& [o, v] : payload) {
    t.oids.push_back(o);
    t.values.push_back(v);
  }
  return t;
}

const vd::TrapReferenceTables& Tables() {
  static vd::TrapReferenceTables* tables = [] {
    auto* t = new vd::TrapReferenceTables;
    t->AddTrapDevice(1, "1.3.6.1.4.1.8886.2");
    t->AddTrapDevice(2, "1.3.6.1.4.1.8886.4");
    t->AddTrapDevice(37, "1.3.6.1.4.1.44217");
    t->AddDeviceGate(kHost, 1, 0);
    return t;
  }();
  return *tables;
}

void Classify(benchmark::State& state, const vd::DecodedTrap& trap) {
  for (auto _ : state) {
    vd::TrapPass pass(Tables(), kHost, trap);
    auto status = pass.ClassifyTrap();
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(pass.row().location.data());
  }
}

void BM_Code1ShelfSlotText(benchmark::State& state) {
  Classify(state,
           V2("1.3.6.1.4.1.8886.2.0.1", {{"1.3.6.1.4.1.8886.15.1.3.1.6", "Shelf-1Slot-2 Port-4-1"},
                                         {"1.3.6.1.4.1.8886.2.1.5.2.1.1", "2"},
                                         {"1.3.6.1.4.1.8886.2.1.9.9", "text"}}));
}
BENCHMARK(BM_Code1ShelfSlotText);

void BM_Code9SlotText(benchmark::State& state) {
  Classify(state,
           V2("1.3.6.1.4.1.8886.12.8.0.1", {{"1.3.6.1.4.1.8886.15.1.3.1.6", "slot-12 port-4-1 up"},
                                            {"1.3.6.1.6.3.1.1.4.3.0", "1.3.6.1.4.1.8886.12.8"}}));
}
BENCHMARK(BM_Code9SlotText);

void BM_Code37Element(benchmark::State& state) {
  Classify(state,
           V2("1.3.6.1.4.1.44217.1.1.1.11.1", {{"1.3.6.1.4.1.44217.1.1.1.1.10.1.1", "1040102"},
                                               {"1.3.6.1.4.1.44217.1.1.1.7.20.1.5", "4"}}));
}
BENCHMARK(BM_Code37Element);

// Code 2 with N payload bindings: the step reads all of them for each one.
void BM_Code2Bindings(benchmark::State& state) {
  Bindings payload = {{"1.3.6.1.4.1.8886.4.1.2.1.1.1", "1"},
                      {"1.3.6.1.4.1.8886.4.1.5.1.1.1", "3"},
                      {"1.3.6.1.4.1.8886.4.1.5.4.1.3", "5"}};
  while (payload.size() < static_cast<size_t>(state.range(0))) {
    payload.push_back({"1.3.6.1.4.1.8886.4.9." + std::to_string(payload.size()), "x"});
  }
  Classify(state, V2("1.3.6.1.4.1.8886.4.0.1", payload));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Code2Bindings)->RangeMultiplier(4)->Range(4, 256)->Complexity();

}  // namespace

BENCHMARK_MAIN();
