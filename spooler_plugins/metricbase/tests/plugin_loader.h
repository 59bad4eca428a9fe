// Test support: the metricbase plug-in loaded by path (as a host loads it),
// configured in a temporary folder laid out as the host sees it, and its
// rows called directly.
#ifndef METRICBASE_TESTS_PLUGIN_LOADER_H_
#define METRICBASE_TESTS_PLUGIN_LOADER_H_

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kox/pds.h"
#include "pipekit/bus_plugin.h"

namespace metricbase::test {

// A probe "cpuprobe" whose QOS_CPU of every source is published, with a static
// rule "over 90".
constexpr char kPluginConfig[] = R"(<setup>
   send_baselines = yes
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
                  custom_clear_message = CPU ok
               </high>
            </alarms>
         </cpu>
      </cpuprobe>
   </policy_1>
</spooler-metrics>
)";

// The three switches of a metric definition.
struct Switches {
  bool publish_qos;
  bool publish_baseline;
  bool alarm;

  // The source only this combination's definition matches: "s" and the
  // switches as digits, "s101" for publish_qos and alarm on.
  std::string Source() const {
    return std::string("s") + (publish_qos ? '1' : '0') +
           (publish_baseline ? '1' : '0') + (alarm ? '1' : '0');
  }
};

// Every combination of the switches, all off first.
inline std::vector<Switches> AllSwitches() {
  std::vector<Switches> all;
  for (int bits = 0; bits < 8; ++bits) {
    all.push_back({(bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0});
  }
  return all;
}

// The probe with one definition of QOS_CPU per combination of the
// switches, each for the source of its combination, with the static rule
// "over 90"; its alarm texts are "<source> high" and "<source> ok".
inline std::string SwitchesConfig(const std::string& probe) {
  auto yes_no = [](bool on) { return on ? "yes" : "no"; };
  std::string definitions;
  for (const Switches& s : AllSwitches()) {
    const std::string source = s.Source();
    definitions += "         <" + source + ">\n" +
                   "            qos_name = QOS_CPU\n" +
                   "            qos_source = " + source + "\n" +
                   "            qos_target = total\n" +
                   "            publish_qos = " + yes_no(s.publish_qos) + "\n" +
                   "            publish_baseline = " +
                   yes_no(s.publish_baseline) + "\n" +
                   "            alarm = " + yes_no(s.alarm) + "\n" +
                   "            <alarms>\n" +
                   "               <high>\n" +
                   "                  thresh_type = static\n" +
                   "                  threshold = 90\n" +
                   "                  severity = 4\n" +
                   "                  operator = G\n" +
                   "                  custom_message = " + source + " high\n" +
                   "                  custom_clear_message = " + source +
                   " ok\n" +
                   "               </high>\n" +
                   "            </alarms>\n" +
                   "         </" + source + ">\n";
  }
  return "<setup>\n</setup>\n<default_alarms>\n</default_alarms>\n"
         "<spooler-metrics>\n   <policy_1>\n      <" +
         probe + ">\n" + definitions + "      </" + probe +
         ">\n   </policy_1>\n</spooler-metrics>\n";
}

inline PDS* MakeHostMessage(PDS* /*source*/, PDS* udata, const char* prid,
                            const char* subject) {
  PDS* message = pdsCreate();
  pdsPut_PCH(message, "subject", subject);
  if (prid != nullptr) pdsPut_PCH(message, "prid", prid);
  if (udata != nullptr) {
    pdsPut_PDS(message, "udata", udata);
  } else {
    PDS* empty = pdsCreate();
    pdsPut_PDS(message, "udata", empty);
    pdsDelete(empty);
  }
  return message;
}

// A QoS message of the probe (by default "cpuprobe") for the metric `met_id`.
inline PDS* QosMessage(const char* met_id, double value, int64_t time,
                       const char* source = "web1",
                       const char* prid = "cpuprobe") {
  PDS* message = pdsCreate();
  pdsPut_PCH(message, "subject", "QOS_MESSAGE");
  pdsPut_PCH(message, "prid", prid);
  pdsPut_PCH(message, "met_id", met_id);
  pdsPut_PCH(message, "dev_id", "DEV1");
  PDS* udata = pdsCreate();
  pdsPut_PCH(udata, "qos", "QOS_CPU");
  pdsPut_PCH(udata, "source", source);
  pdsPut_PCH(udata, "target", "total");
  pdsPut_INT(udata, "sampletime", static_cast<int32_t>(time));
  pdsPut_F(udata, "samplevalue", value);
  pdsPut_INT(udata, "samplerate", 60);
  pdsPut_PDS(message, "udata", udata);
  pdsDelete(udata);
  return message;
}

class LoadedPlugin {
 public:
  explicit LoadedPlugin(const char* path) {
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    configure_ = reinterpret_cast<bus_plugin_configure_ex>(
        dlsym(handle_, "configureEx"));
    unload_ = reinterpret_cast<bus_plugin_unload>(dlsym(handle_, "unload"));
  }
  ~LoadedPlugin() {
    Unload();
    if (handle_ != nullptr) dlclose(handle_);
  }
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  bool loaded() const { return configure_ != nullptr && unload_ != nullptr; }
  int Configure(const char* config, message_constructor constructor) {
    int rc = configure_(nullptr, config, "setup", constructor, &rows_, &count_);
    configured_ = rc == 0;
    return rc;
  }
  void Unload() {
    if (configured_) unload_();
    configured_ = false;
  }
  uint64_t row_count() const { return count_; }
  const bus_plugin_entry& row(uint64_t i) const { return rows_[i]; }
  // Runs a row on the messages (which it takes); the out list.
  std::vector<PDS*> Run(uint64_t index, std::vector<PDS*> in, int* status) {
    PDS** out = nullptr;
    uint64_t out_n = 0;
    *status = rows_[index].handler(in.empty() ? nullptr : in.data(), in.size(),
                                   nullptr, &out, &out_n);
    std::vector<PDS*> result(out, out + out_n);
    std::free(out);
    return result;
  }

 private:
  void* handle_ = nullptr;
  bus_plugin_configure_ex configure_ = nullptr;
  bus_plugin_unload unload_ = nullptr;
  bus_plugin_entry* rows_ = nullptr;
  uint64_t count_ = 0;
  bool configured_ = false;
};

}  // namespace metricbase::test

#endif  // METRICBASE_TESTS_PLUGIN_LOADER_H_
