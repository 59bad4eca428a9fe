// Test support: QoS messages as the spooler hands them to the plug-in
// (header keys at the top level, the sample in "udata"), and metric
// definitions made without a configuration file.
#ifndef METRICBASE_TESTS_MESSAGE_BUILDER_H_
#define METRICBASE_TESTS_MESSAGE_BUILDER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin_dir.h"
#include "probe_config.h"

namespace metricbase::test {

using Texts = std::vector<std::pair<std::string, std::string>>;

// A QOS_MESSAGE of the probe with "met_id" and the texts of `top` at the
// top level, and a udata with "qos", "source", "target" (each left out when
// empty), "sampletime", "samplevalue" and the texts of `udata`.
struct QosMessage {
  std::string prid = "cpuprobe";
  std::string met_id = "MCPU";
  std::string qos = "QOS_CPU_USAGE";
  std::string source = "web1";
  std::string target = "total";
  int32_t time = 0;
  double value = 0.0;
  Texts top;
  Texts udata;
  bool with_udata = true;

  UniquePds Build() const {
    UniquePds message(pdsCreate());
    pdsPut_PCH(message.get(), "subject", "QOS_MESSAGE");
    if (!prid.empty()) pdsPut_PCH(message.get(), "prid", prid.c_str());
    if (!met_id.empty()) pdsPut_PCH(message.get(), "met_id", met_id.c_str());
    for (const auto& [k, v] : top)
      pdsPut_PCH(message.get(), k.c_str(), v.c_str());
    if (!with_udata) return message;
    UniquePds data(pdsCreate());
    if (!qos.empty()) pdsPut_PCH(data.get(), "qos", qos.c_str());
    if (!source.empty()) pdsPut_PCH(data.get(), "source", source.c_str());
    if (!target.empty()) pdsPut_PCH(data.get(), "target", target.c_str());
    pdsPut_TIME(data.get(), "sampletime", time);
    pdsPut_F(data.get(), "samplevalue", value);
    for (const auto& [k, v] : udata)
      pdsPut_PCH(data.get(), k.c_str(), v.c_str());
    pdsPut_PDS(message.get(), "udata", data.get());
    return message;
  }
};

// A definition as the configuration reader makes it; matcher texts follow
// the file's rules ("~" starts a pattern).
struct Definition {
  std::string qos = "QOS_CPU_USAGE";
  std::string source = "web1";
  std::string target = "total";
  int32_t precedence = -1;
  int32_t publish_qos = 1;
  int32_t publish_baseline = 1;
  int32_t publish_alarm = 0;
  std::string metric_type_id;
  std::string ci_name;
  std::string qos_label;
  std::string policy;
  Texts filters;

  std::unique_ptr<metric_definition> Build() const {
    auto d = std::make_unique<metric_definition>();
    d->qos_name = qos;
    d->source = source;
    d->target = target;
    d->precedence = precedence;
    d->publish_qos = publish_qos;
    d->publish_baseline = publish_baseline;
    d->publish_alarm = publish_alarm;
    d->metric_type_id = metric_type_id;
    d->ci_name = ci_name;
    d->qos_label = qos_label;
    d->policy = policy;
    if (!policy.empty()) d->label = "policy " + policy;
    d->source_matcher.reset(make_match_filter("source", source.c_str()));
    d->target_matcher.reset(make_match_filter("target", target.c_str()));
    for (const auto& [k, v] : filters)
      d->filters.emplace_back(make_match_filter(k.c_str(), v.c_str()));
    return d;
  }
};

// Puts the definitions into probe_map under the probe (made when missing).
inline probe_config* AddProbe(const std::string& name,
                              const std::vector<Definition>& definitions) {
  create_probe_map();
  probe_config* config = find_probe_config(name.c_str());
  if (config == nullptr) {
    config = new probe_config;
    config->name = name;
    string_map_put(probe_map(), name.c_str(), config);
  }
  for (const Definition& d : definitions) {
    config->definitions.push_back(d.Build());
    config->definitions.back()->probe = config;
  }
  return config;
}

}  // namespace metricbase::test

#endif  // METRICBASE_TESTS_MESSAGE_BUILDER_H_
