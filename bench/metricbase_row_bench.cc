// The metricbase plug-in's message row as its host calls it: the library
// loaded by path, its row handler called directly on batches of 1000
// messages built outside the timed region. Three cases: a probe that is not
// configured (passed through), a matched metric without a breach, and a
// breach (an alarm message) on every message. Run pinned to one CPU:
//   taskset -c 2 metricbase_bench --benchmark_filter=Row
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "kox/log.h"
#include "kox/pds.h"
#include "pipekit/bus_plugin.h"

namespace {

constexpr char kConfig[] = R"(<setup>
</setup>
<default_alarms>
</default_alarms>
<spooler-metrics>
   <policy_1>
      <cpuprobe>
         <cpu>
            qos_name = QOS_CPU
            qos_source = ~.*
            qos_target = total
            publish_qos = yes
            publish_baseline = yes
            alarm = yes
            <alarms>
               <high>
                  thresh_type = static
                  threshold = 90
                  severity = 4
                  operator = G
                  custom_message = CPU high
               </high>
            </alarms>
         </cpu>
      </cpuprobe>
   </policy_1>
</spooler-metrics>
)";

PDS* MakeMessage(PDS*, PDS* udata, const char* prid, const char* subject) {
  PDS* message = pdsCreate();
  pdsPut_PCH(message, "subject", subject);
  if (prid != nullptr) pdsPut_PCH(message, "prid", prid);
  if (udata != nullptr) pdsPut_PDS(message, "udata", udata);
  return message;
}

struct Plugin {
  Plugin() {
    char dir[] = "/tmp/metricbase_row_benchXXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    std::string work = std::string(dir) + "/work";
    if (::mkdir(work.c_str(), 0700) != 0 || ::chdir(work.c_str()) != 0) return;
    koxLogSet((std::string(dir) + "/bench.log").c_str(), "bench", 0, 0);
    std::FILE* f = std::fopen("metricbase.cfg", "w");
    if (f == nullptr) return;
    std::fputs(kConfig, f);
    std::fclose(f);
    void* handle = dlopen(METRICBASE_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    auto configure =
        reinterpret_cast<bus_plugin_configure_ex>(dlsym(handle, "configureEx"));
    bus_plugin_entry* rows = nullptr;
    uint64_t count = 0;
    if (configure == nullptr ||
        configure(nullptr, "metricbase.cfg", "setup", MakeMessage, &rows,
                  &count) != 0 ||
        count < 1) {
      return;
    }
    row = rows[0].handler;
  }
  bus_plugin_handler row = nullptr;
};

Plugin& Loaded() {
  static Plugin plugin;
  return plugin;
}

PDS* QosMessage(const char* prid, double value, int32_t time) {
  PDS* message = pdsCreate();
  pdsPut_PCH(message, "subject", "QOS_MESSAGE");
  pdsPut_PCH(message, "prid", prid);
  pdsPut_PCH(message, "met_id", "MBENCH");
  pdsPut_PCH(message, "dev_id", "DEV1");
  PDS* udata = pdsCreate();
  pdsPut_PCH(udata, "qos", "QOS_CPU");
  pdsPut_PCH(udata, "source", "web1");
  pdsPut_PCH(udata, "target", "total");
  pdsPut_INT(udata, "sampletime", time);
  pdsPut_F(udata, "samplevalue", value);
  pdsPut_INT(udata, "samplerate", 60);
  pdsPut_PDS(message, "udata", udata);
  pdsDelete(udata);
  return message;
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
    for (PDS*& m : in) m = QosMessage(prid, value, now);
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
  RunRow(state, "cpuprobe", 50);
}
void BM_RowBreachEveryMessage(benchmark::State& state) {
  RunRow(state, "cpuprobe", 95);
}
BENCHMARK(BM_RowPassThrough);
BENCHMARK(BM_RowMatchedNoBreach);
BENCHMARK(BM_RowBreachEveryMessage);

}  // namespace
