// The hot path of the baseline plug-in: one map lookup by metric id per
// QoS message. The plug-in's table (open addressing, linear probing) against
// std::unordered_map with a heterogeneous lookup, both hashing with
// std::hash<std::string_view>; keys are metric ids as the store makes them
// ("M" and 32 hexadecimal digits), looked up from a C text as a message
// hands them out.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench_helpers.h"
#include "flat_table.h"
#include "map_keys.h"

namespace {

using kox::bench::MetricIds;

struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>{}(s);
  }
};
using StdMap =
    std::unordered_map<std::string, void*, TransparentHash, std::equal_to<>>;
using Flat = metricbase::FlatTable<metricbase::TextKeyOps, void*>;

// state.range(0): entries; state.range(1): 1 = lookups that hit, 0 = miss.
void BM_MapLookup_Flat(benchmark::State& state) {
  auto ids = MetricIds(static_cast<int>(state.range(0)), 1);
  auto probes = state.range(1) != 0 ? ids : MetricIds(4096, 2);
  Flat table;
  bool inserted;
  for (const auto& id : ids) table.Insert(id, &inserted);
  size_t i = 0;
  for (auto _ : state) {
    const char* key = probes[i++ % probes.size()].c_str();
    benchmark::DoNotOptimize(table.Find(key));
  }
}

void BM_MapLookup_StdUnordered(benchmark::State& state) {
  auto ids = MetricIds(static_cast<int>(state.range(0)), 1);
  auto probes = state.range(1) != 0 ? ids : MetricIds(4096, 2);
  StdMap table;
  for (const auto& id : ids) table.emplace(id, nullptr);
  size_t i = 0;
  for (auto _ : state) {
    const char* key = probes[i++ % probes.size()].c_str();
    benchmark::DoNotOptimize(table.find(std::string_view(key)));
  }
}

void BM_MapInsert_Flat(benchmark::State& state) {
  auto ids = MetricIds(static_cast<int>(state.range(0)), 1);
  for (auto _ : state) {
    Flat table;
    bool inserted;
    for (const auto& id : ids) table.Insert(id, &inserted);
    benchmark::DoNotOptimize(table.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MapInsert_StdUnordered(benchmark::State& state) {
  auto ids = MetricIds(static_cast<int>(state.range(0)), 1);
  for (auto _ : state) {
    StdMap table;
    for (const auto& id : ids) table.emplace(id, nullptr);
    benchmark::DoNotOptimize(table.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void LookupArgs(benchmark::internal::Benchmark* b) {
  for (int n : {100, 10000, 200000}) {
    b->Args({n, 1});
    b->Args({n, 0});
  }
}

}  // namespace

BENCHMARK(BM_MapLookup_Flat)->Apply(LookupArgs);
BENCHMARK(BM_MapLookup_StdUnordered)->Apply(LookupArgs);
BENCHMARK(BM_MapInsert_Flat)->Arg(10000);
BENCHMARK(BM_MapInsert_StdUnordered)->Arg(10000);
