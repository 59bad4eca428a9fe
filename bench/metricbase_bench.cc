// The baseline plug-in's statistics: QoS samples stored into the sample
// buckets of 10,000 metrics (each sample finds its metric's context by
// met_id, then its bucket by slot), next to a plain std::unordered_map
// that appends the same samples under the same keys; and one baseline run
// (means and standard deviations of every hour of the week) over 1,000
// metrics holding four weeks of samples, at two sample densities.
//
// Run pinned to one CPU, e.g.
//   taskset -c 2 build/release/bench/metricbase_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_helpers.h"
#include "buckets.h"
#include "matching.h"
#include "message_constructor.h"
#include "metric_context.h"
#include "probe_config.h"

namespace {

using metricbase::definition_list;
using metricbase::message_context;
using metricbase::metric_context;
using metricbase::metric_definition;
using metricbase::qos_sample;

constexpr int32_t kStart = 1704585600;  // a Sunday, 00:00 UTC
constexpr int kPasses = 400;            // samples per metric in one run

using kox::bench::MetricIds;

// qos_map with one context per id, and a definition list that keeps
// samples and publishes baselines.
struct Metrics {
  explicit Metrics(const std::vector<std::string>& ids) {
    definition.publish_baseline = 1;
    items[0] = &definition;
    metricbase::destroy_qos_map();
    metricbase::initialize_qos_map();
    for (const std::string& id : ids) {
      metric_context* c = metricbase::new_metric_context(
          "cpuprobe", "QOS_CPU_USAGE", "web1", "total", id.c_str(), nullptr,
          nullptr, 60, kStart);
      metricbase::string_map_put(metricbase::qos_map(), id.c_str(), c);
    }
  }
  ~Metrics() { metricbase::destroy_qos_map(); }

  metric_definition definition;
  metric_definition* items[1] = {};
  definition_list list{1, 1, items};
};

// state.range(0): metrics. One pass stores one sample per metric; samples
// are 15 s apart, so buckets fill and change hour as they would.
void BM_StoreSamples_Buckets(benchmark::State& state) {
  auto ids = MetricIds(static_cast<int>(state.range(0)), 1);
  Metrics metrics(ids);
  int32_t time = kStart;
  for (auto _ : state) {
    for (const std::string& id : ids) {
      qos_sample sample{1.5, time, 0};
      message_context record{metricbase::find_metric_context(id.c_str()),
                             nullptr, &sample, &metrics.list, 0};
      metricbase::store_sample(nullptr, &record);
    }
    time += 15;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StoreSamples_Buckets)->Arg(10000)->Iterations(kPasses);

// The same samples appended under the same keys of a std::unordered_map.
void BM_StoreSamples_UnorderedMap(benchmark::State& state) {
  auto ids = MetricIds(static_cast<int>(state.range(0)), 1);
  std::unordered_map<std::string, std::vector<qos_sample>> map;
  for (const std::string& id : ids) map[id];
  int32_t time = kStart;
  for (auto _ : state) {
    for (const std::string& id : ids) {
      map.find(id)->second.push_back(qos_sample{1.5, time, 0});
    }
    time += 15;
  }
  benchmark::DoNotOptimize(map);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StoreSamples_UnorderedMap)->Arg(10000)->Iterations(kPasses);

// state.range(0): metrics; state.range(1): seconds between samples. Each
// metric holds four weeks of samples; one iteration is one forced baseline
// run (every metric's baselines and deviations, one message each, made by
// the test spooler's message constructor as a host makes them).
void BM_BaselineRun(benchmark::State& state) {
  auto ids = MetricIds(static_cast<int>(state.range(0)), 1);
  const int32_t step = static_cast<int32_t>(state.range(1));
  Metrics metrics(ids);
  uint64_t samples = 0;
  for (const std::string& id : ids) {
    auto* cached = new definition_list;
    cached->items = static_cast<metric_definition**>(
        std::malloc(sizeof(metric_definition*)));
    cached->items[0] = &metrics.definition;
    cached->count = cached->capacity = 1;
    metricbase::cache_matched_definitions(id.c_str(), cached);
    metric_context* c = metricbase::find_metric_context(id.c_str());
    for (int32_t t = kStart; t < kStart + 4 * 604800; t += step) {
      qos_sample sample{static_cast<double>(t % 97), t, 0};
      message_context record{c, nullptr, &sample, &metrics.list, 0};
      metricbase::store_sample(nullptr, &record);
      ++samples;
    }
  }
  metricbase::baseline_state& baseline = metricbase::baselines_state();
  baseline.constructor = kox::spoolhost::MakeMessage;
  for (auto _ : state) {
    baseline.force_baselines = 1;
    PDS** out = nullptr;
    uint64_t count = 0;
    metricbase::produce_baselines(&out, &count);
    state.PauseTiming();
    for (uint64_t i = 0; i < count; ++i) pdsDelete(out[i]);
    std::free(out);
    state.ResumeTiming();
  }
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(samples) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  metricbase::destroy_matched_definitions();
  baseline = metricbase::baseline_state{};
}
BENCHMARK(BM_BaselineRun)
    ->Args({1000, 1200})
    ->Args({1000, 600})
    ->Args({1000, 300})
    ->Unit(benchmark::kMillisecond);

}  // namespace
