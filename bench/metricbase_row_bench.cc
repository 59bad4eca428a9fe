// The metricbase plug-in's message row as its host calls it: the library
// loaded by path through the plug-in host library and configured with the
// tests' configuration fixture, its row handler called directly on batches
// of 1000 messages built outside the timed region. Three cases: a probe that is not
// configured (passed through), a matched metric without a breach, and a
// breach (an alarm message) on every message. Run pinned to one CPU:
//   taskset -c 2 metricbase_bench --benchmark_filter=Row
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "kox/log.h"
#include "kox/pds.h"
#include "testsupport/fixtures.h"
#include "testsupport/plugin.h"
#include "testsupport/temp_dir.h"

namespace {

// The plug-in configured with the tests' fixture (the probe "koxqos"
// publishes QOS_CPU and alarms over 90), working in a temporary folder.
struct Plugin {
  Plugin() {
    if (dir.path().empty()) return;
    const std::filesystem::path work = dir.path() / "work";
    std::error_code ec;
    std::filesystem::create_directories(work, ec);
    if (ec || ::chdir(work.c_str()) != 0) return;
    koxLogSet(dir.File("bench.log").c_str(), "bench", 0, 0);
    std::filesystem::copy_file(kox::test::FixturePath("metricbase.cfg"),
                               "metricbase.cfg", ec);
    if (ec || !plugin.loaded() || plugin.Configure("metricbase.cfg") != 0 ||
        plugin.row_count() < 1) {
      return;
    }
    row = plugin.row(0).handler;
  }

  kox::test::TempDir dir;
  kox::test::LoadedPlugin plugin{METRICBASE_PLUGIN_PATH};
  bus_plugin_handler row = nullptr;
};

Plugin& Loaded() {
  static Plugin plugin;
  return plugin;
}

constexpr int kBatch = 1000;

void RunRow(benchmark::State& state, const char* prid, double value) {
  bus_plugin_handler row = Loaded().row;
  if (row == nullptr) {
    state.SkipWithError("the plug-in did not load");
    return;
  }
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  std::vector<PDS*> in(kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    for (PDS*& m : in) {
      m = kox::test::QosSampleMessage("MBENCH", value, now, "web1", prid);
    }
    PDS** out = nullptr;
    uint64_t out_n = 0;
    state.ResumeTiming();
    row(in.data(), in.size(), nullptr, &out, &out_n);
    state.PauseTiming();
    for (uint64_t i = 0; i < out_n; ++i) pdsDelete(out[i]);
    std::free(out);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_RowPassThrough(benchmark::State& state) { RunRow(state, "other", 50); }
void BM_RowMatchedNoBreach(benchmark::State& state) {
  RunRow(state, "koxqos", 50);
}
void BM_RowBreachEveryMessage(benchmark::State& state) {
  RunRow(state, "koxqos", 95);
}
BENCHMARK(BM_RowPassThrough);
BENCHMARK(BM_RowMatchedNoBreach);
BENCHMARK(BM_RowBreachEveryMessage);

}  // namespace
