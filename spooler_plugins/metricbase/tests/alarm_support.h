// Test support for alarms: a metric "MCPU" of probe "cpuprobe" with one
// definition publishing alarms, rules added to it, a fake message
// constructor, and messages flattened to "path=type:value" lines so that a
// test can compare every field of a produced message.
#ifndef METRICBASE_TESTS_ALARM_SUPPORT_H_
#define METRICBASE_TESTS_ALARM_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "alarm_templates.h"
#include "alarms.h"
#include "buckets.h"
#include "matching.h"
#include "message_builder.h"
#include "metric_context.h"
#include "plugin_dir.h"

namespace metricbase::test {

constexpr int32_t kSunday = 1704585600;  // 2024-01-07 00:00:00 UTC
constexpr int32_t kHour = 3600;
constexpr int32_t kWeek = 604800;

// Every element, nested PDSs walked, as "path=type:value" in order.
inline void Flatten(PDS* pds, const std::string& prefix,
                    std::vector<std::string>& out) {
  // Elements are gathered in a first pass and nested PDSs are fetched only afterwards, so the
  // pdsGetNext walk over `pds` finishes before any other lookup on it.
  struct Element {
    std::string key;
    int32_t type;
    std::string data;
  };
  std::vector<Element> elements;
  pdsRewind(pds);
  char* key = nullptr;
  int32_t type = 0;
  int64_t size = 0;
  char* data = nullptr;
  // The walk stops on a non-zero result or on a null key, whichever comes first.
  while (pdsGetNext(pds, &key, &type, &size, &data) == 0 && key != nullptr) {
    // Data is copied with its full size and trailing NUL bytes are dropped, so "alarm\0" is
    // compared as "alarm".
    std::string value = data != nullptr ? std::string(data, size) : "";
    while (!value.empty() && value.back() == '\0') value.pop_back();
    // A nested PDS keeps no data of its own here; its elements are expanded in the second pass.
    elements.push_back({key, type, type == PDS_PDS ? "" : value});
  }
  for (const Element& e : elements) {
    if (e.type == PDS_PDS) {
      PDS* view = nullptr;
      // A failed ASSERT here returns only from this call, with the failing key added to the
      // message; the fetched nested PDS is deleted once its own walk is done.
      ASSERT_EQ(pdsGet_CPDS(pds, e.key.c_str(), &view), 0) << e.key;
      // The prefix grows by key and dot at each level, so "qos" inside "udata" appears as
      // "udata.qos=7:QOS_CPU_USAGE".
      Flatten(view, prefix + e.key + ".", out);
      pdsDelete(view);
    } else {
      // Each leaf becomes key, numeric type, colon and text; a PDS_I level of 5 reads "level=1:5".
      out.push_back(prefix + e.key + "=" + std::to_string(e.type) + ":" +
                    e.data);
    }
  }
}
inline std::vector<std::string> Flatten(PDS* pds) {
  std::vector<std::string> out;
  Flatten(pds, "", out);
  return out;
}

// The host's constructor as far as alarms need it.
inline PDS* MakeAlarmMessage(PDS* /*source*/, PDS* /*udata*/,
                             const char* /*prid*/, const char* subject) {
  // Only the subject is kept; source, udata and probe id are ignored.
  PDS* message = pdsCreate();
  pdsPut_PCH(message, "subject", subject);
  return message;
}

// Defaults give a STATIC rule firing above 80 at severity 5 with operator "G" and no
// time-over-threshold; tests override single fields with designated initialisers.
struct Rule {
  const char* type = "STATIC";
  double threshold = 80;
  int32_t severity = 5;
  const char* op = "G";
  int32_t tot = 0;
  int32_t large_window = 0;
  int32_t small_window = 0;
  const char* message = "";
  const char* clear = "";
};

class AlarmTest : public PluginDirTest {
 protected:
  void SetUp() override {
    PluginDirTest::SetUp();
    // The order below matters: the QoS map is initialised before the context is put into it, and
    // items_ is filled so that list_, which points at it, names the one definition.
    install_alarm_hooks();
    prepare_templates();
    // No templates, but the variables.
    std::string path = Path("no_templates.cfg");
    kox::test::WriteFile(path, "<default_alarms>\n</default_alarms>\n");
    ASSERT_EQ(read_default_alarms(path.c_str()), 0);
    initialize_qos_map();
    Definition d;
    d.publish_alarm = 1;
    d.policy = "P1";
    d.qos_label = "CPU usage";
    probe_config* probe = AddProbe("cpuprobe", {d});
    definition_ = probe->definitions[0].get();
    items_[0] = definition_;
    // The context is then registered in the QoS map under met_id "MCPU", the key the alarm code
    // looks it up by.
    context_ = new_metric_context("cpuprobe", "QOS_CPU_USAGE", "web1", "total",
                                  "MCPU", "DEV1", "hub1", 60, kSunday);
    ASSERT_NE(context_, nullptr);
    string_map_put(qos_map(), "MCPU", context_);
    baselines_state() = baseline_state{};
    // Baseline state is reset and given the fake constructor, so alarm messages start with only
    // "subject".
    baselines_state().constructor = MakeAlarmMessage;
  }
  void TearDown() override {
    // Messages from the last Evaluate are freed before open alarms, templates and the maps are
    // torn down.
    FreeOut();
    destroy_open_alarms();
    release_templates();
    baselines_state() = baseline_state{};
    destroy_qos_map();
    destroy_matched_definitions();
    destroy_probe_map();
    PluginDirTest::TearDown();
  }

  // The position of the text in `names` or `ops` becomes the numeric type or operator, so
  // "DYN_PCT" gives 3 and "GE" gives 3; unknown texts keep kThreshUnknown or kOpUnknown.
  alarm_rule* AddRule(const Rule& r) {
    auto rule = std::make_unique<alarm_rule>();
    rule->thresh_type_text = r.type;
    const char* names[] = {"NONE", "STATIC", "DYN_SCALAR", "DYN_PCT",
                           "DYN_STDDEV"};
    rule->thresh_type = kThreshUnknown;
    for (int32_t t = 0; t < 5; ++t) {
      if (std::string(r.type) == names[t]) rule->thresh_type = t;
    }
    const char* ops[] = {"L", "LE", "G", "GE", "EQ", "NE", "NA"};
    rule->operator_text = r.op;
    rule->op = kOpUnknown;
    for (int32_t o = 0; o < 7; ++o) {
      if (std::string(r.op) == ops[o]) rule->op = o;
    }
    rule->threshold = r.threshold;
    rule->severity = r.severity;
    rule->tot = r.tot;
    rule->large_window = r.large_window;
    rule->small_window = r.small_window;
    // Slider texts are set only when tot is non-zero; windows are seconds, so 600 and 300 become
    // "10" and "5" minutes.
    if (r.tot != 0) {
      rule->tot_slider = std::to_string(r.large_window / 60);
      rule->tot_slider_units = "minutes";
      rule->tot_time_frame = std::to_string(r.small_window / 60);
      rule->tot_time_frame_units = "minutes";
    }
    rule->message = r.message;
    rule->clear_message = r.clear;
    // A template is built only for a non-empty message or clear text.
    if (*r.message != '\0')
      rule->message_template = make_alarm_field("udata.message", r.message);
    if (*r.clear != '\0')
      rule->clear_template = make_alarm_field("udata.message", r.clear);
    rule->subsys = "1.1.1";  // the definition's "subsys"
    rule->definition = definition_;
    // The definition's vector owns the rule; the returned pointer stays valid while the definition
    // lives, since growth moves only the unique_ptr.
    definition_->alarm_rules.push_back(std::move(rule));
    return definition_->alarm_rules.back().get();
  }

  // Puts a sample into the metric's bucket as the pipeline stores it.
  void Store(int32_t time, double value) {
    qos_sample sample{value, time, 0};
    message_context record{context_, nullptr, &sample, &list_, 0};
    store_sample(nullptr, &record);
  }
  void SetBaseline(int32_t time, double baseline, double stddev) {
    // Baseline and deviation share one key, the hour of the week for `time`.
    int32_t hour = get_hour_of_week_from_long(time);
    int_double_map_put(context_->baselines, hour, baseline);
    int_double_map_put(context_->standard_deviations, hour, stddev);
  }

  // Evaluates one sample (stored first when `store`); the messages made.
  std::vector<std::vector<std::string>> Evaluate(int32_t time, double value,
                                                 bool store = false) {
    if (store) Store(time, value);
    QosMessage q;
    q.time = time;
    q.value = value;
    UniquePds source = q.Build();
    // Unlike Store, the sample handed to evaluation is on the heap and is freed once evaluation
    // returns.
    auto* sample = static_cast<qos_sample*>(std::calloc(1, sizeof(qos_sample)));
    *sample = qos_sample{value, time, 0};
    message_context record{context_, nullptr, sample, &list_, 0};
    // Messages from the previous call are freed so out_ and count_ can be refilled.
    FreeOut();
    EXPECT_EQ(evaluate_message_alarms(source.get(), &record, &out_, &count_),
              0);
    std::free(sample);
    std::vector<std::vector<std::string>> messages;
    // The flattened copies are returned; the PDSs themselves stay in out_ until the next FreeOut.
    for (uint64_t i = 0; i < count_; ++i) messages.push_back(Flatten(out_[i]));
    return messages;
  }
  void FreeOut() {
    for (uint64_t i = 0; i < count_; ++i) pdsDelete(out_[i]);
    std::free(out_);
    out_ = nullptr;
    count_ = 0;
  }

  metric_definition* definition_ = nullptr;
  metric_definition* items_[1] = {};
  // list_ is built from items_ at construction, so items_ must be declared before it.
  definition_list list_{1, 1, items_};
  metric_context* context_ = nullptr;
  PDS** out_ = nullptr;
  uint64_t count_ = 0;
};

}  // namespace metricbase::test

#endif  // METRICBASE_TESTS_ALARM_SUPPORT_H_
