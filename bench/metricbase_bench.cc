// The baseline plug-in's statistics: QoS samples stored into the sample
// buckets of 1,000, 10,000 and 100,000 metrics (each sample finds its
// metric's context by met_id, then its bucket by slot), next to a plain
// std::unordered_map that appends the same samples under the same keys; and
// baseline runs (means and standard deviations of every hour of the week):
// over 1,000 metrics holding four weeks of samples at three sample
// densities, and over 1,000, 10,000 and 100,000 metrics holding a week of
// hourly samples, each run's time also given per metric ("per_metric"),
// which should not grow with the number of metrics.
//
// Run pinned to one CPU, e.g.
//   taskset -c 2 build/release/bench/metricbase_bench
// The baseline runs over 100,000 metrics hold about 4 GB.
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
BENCHMARK(BM_StoreSamples_Buckets)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(kPasses);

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
BENCHMARK(BM_StoreSamples_UnorderedMap)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(kPasses);

// Caches the definition list as every metric's match and stores `weeks`
// weeks of samples `step` seconds apart for every metric: metric after
// metric, or interleaved (one sample of every metric per step, the order
// in which a spooler receives them, which spreads each metric's buckets
// over the heap). Gives the number of samples stored.
uint64_t FillMetrics(Metrics& metrics, const std::vector<std::string>& ids,
                     int32_t step, int32_t weeks, bool interleaved) {
  std::vector<metric_context*> contexts;
  for (const std::string& id : ids) {
    auto* cached = new definition_list;
    cached->items = static_cast<metric_definition**>(
        std::malloc(sizeof(metric_definition*)));
    cached->items[0] = &metrics.definition;
    cached->count = cached->capacity = 1;
    metricbase::cache_matched_definitions(id.c_str(), cached);
    contexts.push_back(metricbase::find_metric_context(id.c_str()));
  }
  const int32_t end = kStart + weeks * 604800;
  uint64_t samples = 0;
  auto store = [&](metric_context* c, int32_t t) {
    qos_sample sample{static_cast<double>(t % 97), t, 0};
    message_context record{c, nullptr, &sample, &metrics.list, 0};
    metricbase::store_sample(nullptr, &record);
    ++samples;
  };
  if (interleaved) {
    for (int32_t t = kStart; t < end; t += step) {
      for (metric_context* c : contexts) store(c, t);
    }
  } else {
    for (metric_context* c : contexts) {
      for (int32_t t = kStart; t < end; t += step) store(c, t);
    }
  }
  return samples;
}

// One forced baseline run per iteration (every metric's baselines and
// deviations, one message each, made by the test spooler's message
// constructor as a host makes them), after one untimed run: each timed run
// finds the maps of an earlier run, as every hourly run but a process's
// first does. With `cold`, the caches are flushed before each run, as an
// hour of other work would.
void RunBaselines(benchmark::State& state, int metric_count, uint64_t samples,
                  bool cold) {
  metricbase::baseline_state& baseline = metricbase::baselines_state();
  baseline.constructor = kox::spoolhost::MakeMessage;
  std::vector<char> flush(cold ? 64u << 20 : 0);
  auto produce = [&baseline](uint64_t* count) {
    baseline.force_baselines = 1;
    PDS** out = nullptr;
    *count = 0;
    metricbase::produce_baselines(&out, count);
    return out;
  };
  auto drop = [](PDS** out, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) pdsDelete(out[i]);
    std::free(out);
  };
  uint64_t count = 0;
  PDS** out = produce(&count);
  drop(out, count);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < flush.size(); i += 64) flush[i] += 1;
    benchmark::ClobberMemory();
    state.ResumeTiming();
    out = produce(&count);
    state.PauseTiming();
    if (count != static_cast<uint64_t>(metric_count))
      state.SkipWithError("not one message per metric");
    drop(out, count);
    state.ResumeTiming();
  }
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(samples) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_metric"] = benchmark::Counter(
      metric_count, benchmark::Counter::kIsIterationInvariantRate |
                        benchmark::Counter::kInvert);
  metricbase::destroy_matched_definitions();
  baseline = metricbase::baseline_state{};
}

// state.range(0): metrics; state.range(1): seconds between samples. Each
// metric holds four weeks of samples, stored metric after metric.
void BM_BaselineRun(benchmark::State& state) {
  const int metric_count = static_cast<int>(state.range(0));
  auto ids = MetricIds(metric_count, 1);
  Metrics metrics(ids);
  uint64_t samples = FillMetrics(
      metrics, ids, static_cast<int32_t>(state.range(1)), 4, false);
  RunBaselines(state, metric_count, samples, false);
}
BENCHMARK(BM_BaselineRun)
    ->Args({1000, 1200})
    ->Args({1000, 600})
    ->Args({1000, 300})
    ->Unit(benchmark::kMillisecond);

// state.range(0): metrics, each holding a week of hourly samples stored
// interleaved; each run starts with cold caches. "per_metric" is the run's
// time divided by the metrics: it should not grow with their number.
void BM_BaselineRunPerMetric(benchmark::State& state) {
  const int metric_count = static_cast<int>(state.range(0));
  auto ids = MetricIds(metric_count, 1);
  Metrics metrics(ids);
  uint64_t samples = FillMetrics(metrics, ids, 3600, 1, true);
  RunBaselines(state, metric_count, samples, true);
}
BENCHMARK(BM_BaselineRunPerMetric)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
