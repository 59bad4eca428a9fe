/*
 * Tests the alarm templates: reading a default_alarms file into templates keyed by group,
 * threshold type and three flags, filling alarm and clear messages from them, building suppression
 * keys, expanding message variables, parsing texts into splices and cutting long ones, typing
 * message fields, and the text-to-text map helpers. Most tests use the Templates fixture, which
 * writes kDefaultAlarms and loads it over the empty set the base fixture reads. Open adds a rule
 * to the one definition and makes an open alarm for a sample at kT, held by open_ and released
 * through release_open_alarm; each Open replaces the previous alarm, but rules keep accumulating
 * on the definition.
 */
#include "alarm_templates.h"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "alarm_support.h"
#include "qos_definitions.h"

namespace metricbase {
namespace {

using test::AlarmTest;
using test::kHour;
using test::kSunday;
using test::QosMessage;
using test::Rule;
using test::UniquePds;
using Lines = std::vector<std::string>;

// Four sections: "static" and "static_clear" share group standard_1, "other" is DYN_PCT with tot
// 1, and "odd" has a threshold type no name matches, which keys it as UNKNOWN.
constexpr char kDefaultAlarms[] = R"(<default_alarms>
   <static>
      name = Static alarm
      group = standard_1
      thresh_type = static
      tot = 0
      <alarm_fields>
         VRG_profileid = 99
         level = ${alarm_level}
         udata.values.threshold = ${threshold_value}
         udata.qos = [msg.udata.qos]
         udata.text = ${metric_name} on [msg.udata.source]
      </alarm_fields>
   </static>
   <static_clear>
      group = standard_1
      thresh_type = STATIC
      clear = 1
      <alarm_fields>
         level = 0
         udata.cleared = [msg.udata.qos] on [msg.udata.source] [msg.mc.x]
      </alarm_fields>
   </static_clear>
   <other>
      group = standard_2
      thresh_type = dyn_pct
      tot = 1
      <alarm_fields>
         udata.other = yes
      </alarm_fields>
   </other>
   <odd>
      group = standard_2
      thresh_type = sideways
   </odd>
</default_alarms>
)";

class Templates : public AlarmTest {
 protected:
  void SetUp() override {
    AlarmTest::SetUp();
    cfg_ = Path("alarms.cfg");
    kox::test::WriteFile(cfg_, kDefaultAlarms);
    // This read replaces the templates loaded from the empty file in AlarmTest::SetUp.
    ASSERT_EQ(read_default_alarms(cfg_.c_str()), 0);
  }

  // An open alarm of the rule for a sample at kT, as evaluation makes it.
  alarm_rule* Open(const Rule& r, double value, double baseline,
                   double threshold) {
    // Each call adds another rule to definition_, so loops over cases grow its rule list.
    alarm_rule* rule = AddRule(r);
    qos_sample sample{value, kT, 0};
    message_context record{context_, nullptr, &sample, &list_, 0};
    // reset releases the previous open alarm before holding the new one.
    open_.reset(make_open_alarm(rule, &record, baseline, 0, threshold));
    return open_.get();
  }
  UniquePds Source() const {
    QosMessage q;
    q.met_id = "M";
    return q.Build();
  }

  // 30 hours into the week that starts at kSunday.
  static constexpr int32_t kT = kSunday + 30 * kHour;
  std::string cfg_;
  struct Release {
    void operator()(alarm_rule* a) const { release_open_alarm(a); }
  };
  std::unique_ptr<alarm_rule, Release> open_;
};

TEST_F(Templates, ReadFromTheFile) {
  string_map* map = alarm_templates();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(string_map_size(map), 4u);
  // Arguments are the group, the threshold type and three flags, matching the
  // "standard_1-STATIC-0-0-0" key checked below.
  alarm_template* t = find_template(map, "standard_1", kThreshStatic, 0, 0, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name, "Static alarm");
  EXPECT_EQ(t->key, "standard_1-STATIC-0-0-0");
  std::vector<std::pair<std::string, int32_t>> fields;
  for (alarm_field* f = t->fields; f != nullptr; f = f->next)
    fields.emplace_back(f->name, f->type);
  // VRG_profileid from the file is not in this list; level, threshold and the texts carry the
  // types the flattened messages show as 1, 16 and 7.
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, int32_t>>{
                        {"level", PDS_I},
                        {"udata.values.threshold", PDS_F},
                        {"udata.qos", PDS_PCH},
                        {"udata.text", PDS_PCH}}));
  EXPECT_NE(find_template_by_key(map, "standard_2-DYN_PCT-1-0-0"), nullptr);
  EXPECT_NE(find_template_by_key(map, "standard_2-UNKNOWN-0-0-0"), nullptr);
  // standard_1 has no DYN_PCT template, so an exact lookup gives none.
  EXPECT_EQ(find_template(map, "standard_1", kThreshDynPct, 0, 0, 0), nullptr);

  // A missing file returns 1 and logs, and the templates already loaded stay.
  EXPECT_EQ(read_default_alarms(Path("missing.cfg").c_str()), 1);
  EXPECT_TRUE(Logged("(Metric Plugin): Unable to read " + Path("missing.cfg") +
                     ". Alarms may be mallformed!!"));
  EXPECT_EQ(string_map_size(alarm_templates()), 4u);  // kept
}

TEST_F(Templates, AlarmAndClearMessagesCarryTheTemplates) {
  AddRule({.message = "CPU ${metric_value}"});
  // 90 exceeds the default threshold 80 with operator "G", giving one alarm; 10 at the next minute
  // gives one clear message.
  std::vector<std::vector<std::string>> first = Evaluate(kT, 90);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(
      first[0],
      (Lines{"subject=7:alarm", "level=1:5", "met_id=7:MCPU",
             "suppression=7:y+000000000#MCPU-STATIC-P1-0",
             "supp_key=7:MCPU-STATIC-P1-0",
             "udata.values.threshold=16:80.000000", "udata.qos=7:QOS_CPU_USAGE",
             // A text with a variable leaves references as written.
             "udata.text=7:CPU usage on [msg.udata.source]",
             "udata.message=7:CPU 90.00", "udata.level=1:5",
             "udata.subsys=7:1.1.1"}));
  std::vector<std::vector<std::string>> clear = Evaluate(kT + 60, 10);
  ASSERT_EQ(clear.size(), 1u);
  // "[msg.mc.x]" names nothing the context holds and comes out as "mc_na".
  EXPECT_EQ(clear[0], (Lines{"subject=7:alarm", "level=1:0", "prid=7:cpuprobe",
                             "met_id=7:MCPU", "dev_id=7:DEV1",
                             "supp_key=7:MCPU-STATIC-P1-0",
                             "udata.cleared=7:QOS_CPU_USAGE on web1 mc_na",
                             "udata.level=1:0", "udata.subsys=7:1.1.1"}));
}

TEST_F(Templates, UnmatchedTypesFallBackToTheStaticTemplate) {
  // standard_1 has no DYN_PCT template with tot 1; for both the alarm and the clear level,
  // lines[1] is the static template's level, the rule's default severity 5 rather than the level
  // passed.
  alarm_rule* alarm = Open({.type = "DYN_PCT",
                            .threshold = 120,
                            .tot = 1,
                            .large_window = 600,
                            .small_window = 300},
                           61, 50, 60);
  for (int32_t level : {3, 0}) {
    SCOPED_TRACE(level);
    UniquePds message(makealarm(Source().get(), alarm, level, 0));
    ASSERT_NE(message, nullptr);
    Lines lines = test::Flatten(message.get());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "level=1:5");  // the STATIC-0-0-0 template
  }
}

TEST_F(Templates, SuppressionKeys) {
  struct Case {
    const char* policy;
    int32_t index;
    const char* supp_key;
  };
  // The key is met_id, type, policy and index joined by dashes; an empty policy drops its part, as
  // "M-DYN_STDDEV-2" shows.
  const Case cases[] = {{"P1", 2, "M-DYN_STDDEV-P1-2"},
                        {"", 2, "M-DYN_STDDEV-2"},
                        {"P9", 0, "M-DYN_STDDEV-P9-0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.supp_key);
    definition_->policy = c.policy;
    alarm_rule* alarm = Open({.type = "DYN_STDDEV"}, 1, 0, 0);
    UniquePds message(makealarm(Source().get(), alarm, 1, c.index));
    char* text = nullptr;
    ASSERT_EQ(pdsGet_CPCH(message.get(), "supp_key", &text), 0);
    EXPECT_STREQ(text, c.supp_key);
    ASSERT_EQ(pdsGet_CPCH(message.get(), "suppression", &text), 0);
    EXPECT_EQ(std::string(text), std::string("y+000000000#") + c.supp_key);
    EXPECT_STREQ(alarm->state->supp_key, c.supp_key);
  }
  // With no alarm makealarm gives none and logs.
  EXPECT_EQ(makealarm(Source().get(), nullptr, 1, 0), nullptr);
  EXPECT_TRUE(Logged(
      "in makealarm - alarm or pds or mc or mc->threshold_config is NULL"));
}

TEST_F(Templates, EveryMessageVariable) {
  qos_definition unit{"percent", "%", "CPU"};
  context_->definition = &unit;
  // Threshold 120 is the rule's, while 60 and 50 passed to Open become threshold_value and
  // metric_baseline; windows of 600 and 300 seconds show as 10 and 5 minutes.
  alarm_rule* alarm = Open({.type = "DYN_PCT",
                            .threshold = 120,
                            .severity = 3,
                            .op = "GE",
                            .tot = 1,
                            .large_window = 600,
                            .small_window = 300},
                           61.234, 50, 60);
  const std::pair<const char*, const char*> cases[] = {
      {"metric_value", "61.23"},
      {"qos_name", "QOS_CPU_USAGE"},
      {"metric_name", "CPU usage"},
      {"met_id", "MCPU"},
      {"component_name", "total"},
      {"device_name", "web1"},
      {"device_target", "total"},
      {"probe_name", "#probe_name"},
      {"threshold_type", "Dynamic %"},
      {"threshold_sign", "+"},
      {"threshold_symbol", "+"},
      {"threshold_value", "60.00"},
      {"policy_id", "P1"},
      {"alarm_level", "3"},
      {"threshold_operator", ">="},
      {"alarm_severity", "minor"},
      {"alarm_name", "#alarm_name"},
      {"tot_time_window", "5"},
      {"tot_sliding_window", "10"},
      {"tot_slider_window", "10"},
      {"tot_time_window_unit", "minutes"},
      {"tot_sliding_window_unit", "minutes"},
      {"tot_slider_window_unit", "minutes"},
      {"ttt_time", "#ttt_time"},
      {"ttt_time_unit", "#ttt_time_unit"},
      {"ttt_value", "#ttt_value"},
      {"predictionValue", "#predictionValue"},
      {"metric_unit_short", "%"},
      {"metric_unit", "%"},
      {"metric_unit_long", "percent"},
      {"ci_name", "#ci_name"},
      {"ci_type", "#ci_type"},
      {"description", "#description"},
      {"ci_met_type", "#ci_met_type"},
      {"ci_id", "#ci_id"},
      {"metric_baseline", "50.00"},
      {"origin", "hub1"},
      {"subsys", "1.1.1"},
      {"foo", "#foo"},
      {"", "#"},
  };
  const char* chosen = nullptr;
  // A locale with a decimal comma is tried first so that the expected "61.23" proves numbers still
  // print with a point; without one the test runs in the current locale.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(expand_message_variable(name, alarm), text)
        << name << (chosen ? chosen : " (no other locale installed)");
  }
  // The C locale is restored so later tests format numbers as before.
  std::setlocale(LC_ALL, "C");
  // The 38 entries equal the named cases above other than foo and the empty name, which both fall
  // back to their # form.
  EXPECT_EQ(string_map_size(message_variables()), 38u);
}

TEST_F(Templates, VariablesByRuleAndMetric) {
  struct Case {
    std::function<void(alarm_rule&, metric_context&, qos_definition&)> change;
    const char* name;
    const char* text;
  };
  using R = alarm_rule&;
  using M = metric_context&;
  using Q = qos_definition&;
  const Case cases[] = {
      {[](R a, M, Q) { a.tot = 0; }, "tot_time_window", "#tot_time_window"},
      {[](R a, M, Q) { a.tot = 0; }, "tot_slider_window_unit",
       "#tot_slider_window_unit"},
      {[](R a, M, Q) { a.threshold = 0; }, "threshold_sign", " "},
      {[](R a, M, Q) { a.threshold = -1.1; }, "threshold_sign", "-"},
      {[](R a, M, Q) { a.thresh_type = kThreshStatic; }, "threshold_symbol",
       "#threshold_symbol"},
      {[](R a, M, Q) { a.thresh_type = kThreshDynScalar; }, "threshold_symbol",
       "@"},
      {[](R a, M, Q) { a.thresh_type = kThreshUnknown; }, "threshold_symbol",
       "@"},
      {[](R a, M, Q) { a.thresh_type = kThreshUnknown; }, "threshold_type",
       "#threshold_type"},
      {[](R a, M, Q) { a.thresh_type = kThreshNone; }, "threshold_type", "NA"},
      {[](R a, M, Q) { a.op = kOpNa; }, "threshold_operator", "NA"},
      {[](R a, M, Q) { a.op = kOpUnknown; }, "threshold_operator",
       "#threshold_operator"},
      {[](R a, M, Q) { a.severity = 0; }, "alarm_severity", "clear"},
      {[](R a, M, Q) { a.severity = 9; }, "alarm_severity", "#alarm_severity"},
      {[](R a, M, Q) { a.subsys.clear(); }, "subsys", "#subsys"},
      {[](R a, M, Q) { a.definition->policy.clear(); }, "policy_id",
       "#policy_id"},
      {[](R, M m, Q) { m.qos_label = "Label"; }, "metric_name", "Label"},
      {[](R a, M, Q) { a.definition->qos_label.clear(); }, "metric_name",
       "QOS_CPU_USAGE"},
      {[](R, M m, Q) { m.ci_name = "cpu0"; }, "component_name", "cpu0"},
      {[](R, M m, Q) { m.origin.reset(); }, "origin", "#origin"},
      {[](R, M m, Q) { m.definition = nullptr; }, "metric_unit",
       "#metric_unit"},
      {[](R, M, Q q) { q.unit_short.reset(); }, "metric_unit", "percent"},
      {[](R, M, Q q) { q.unit_short.reset(); }, "metric_unit_short",
       "#metric_unit_short"},
      {[](R a, M, Q) {
         // The state's sample is freed with std::free before its pointer is cleared.
         std::free(a.state->sample);
         a.state->sample = nullptr;
       },
       "metric_value", "#metric_value"},
      {[](R a, M, Q) { a.state->metric = nullptr; }, "qos_name", "#qos_name"},
  };
  // Each case first restores the context and definition, then applies its one change, so earlier
  // cases cannot leak into it.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.text);
    // The unit lives only for this iteration, so the context's pointer to it is cleared at the end
    // of the loop body.
    qos_definition unit{"percent", "%", "CPU"};
    context_->definition = &unit;
    context_->qos_label.reset();
    context_->ci_name.reset();
    context_->origin = "hub1";
    definition_->policy = "P1";
    definition_->qos_label = "CPU usage";
    alarm_rule* alarm = Open({.type = "DYN_PCT",
                              .threshold = 120,
                              .tot = 1,
                              .large_window = 600,
                              .small_window = 300},
                             1, 0, 0);
    c.change(*alarm, *context_, unit);
    EXPECT_EQ(expand_message_variable(c.name, alarm), c.text);
    context_->definition = nullptr;
  }
  // A null alarm also gives the # form.
  EXPECT_EQ(expand_message_variable("met_id", nullptr), "#met_id");
  release_templates();  // no variable map: every variable in its # form
  alarm_rule* alarm = Open({}, 1, 0, 0);
  EXPECT_EQ(expand_message_variable("met_id", alarm), "#met_id");
}

TEST_F(Templates, SplicesOfATextAndItsValue) {
  struct Case {
    const char* text;
    Lines splices;  // kind:text
    const char* value;
  };
  // Splice kinds seen here: 0 literal text, 1 a msg reference, 2 an mc reference and 3 a variable.
  // A text that holds a variable keeps its msg references as literal text, and unbalanced or
  // spaced markers stay literal.
  const Case cases[] = {
      {"plain", {"0:plain"}, "plain"},
      {"", {}, ""},
      {"[msg.udata.qos] on [msg.udata.source]",
       {"1:udata.qos", "0: on ", "1:udata.source"},
       "QOS_CPU_USAGE on web1"},
      {"${met_id} [msg.udata.qos]",
       {"3:met_id", "0: [msg.udata.qos]"},
       "MCPU [msg.udata.qos]"},
      {"x[msg.mc.dev]y", {"0:x", "2:dev", "0:y"}, "xmc_nay"},
      {"[msg.nowhere.udata.qos]", {"1:nowhere.udata.qos"}, "QOS_CPU_USAGE"},
      {"[msg.udata.missing]!", {"1:udata.missing", "0:!"}, "!"},
      {"[msg.udata]", {"1:udata"}, ""},
      {"${unbalanced", {"0:${unbalanced"}, "${unbalanced"},
      {"[msg.udata.qos", {"0:[msg.udata.qos"}, "[msg.udata.qos"},
      {"${a b} ${}", {"0:${a b} ${}"}, "${a b} ${}"},
      {"${nope}${met_id}", {"3:nope", "3:met_id"}, "#nopeMCPU"},
  };
  alarm_rule* alarm = Open({}, 90, 0, 80);
  UniquePds source = QosMessage{}.Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    alarm_field* field = make_alarm_field("udata.x", c.text);
    ASSERT_NE(field, nullptr);
    parse_splices(field);
    Lines splices;
    for (splice* s = field->splices; s != nullptr; s = s->next)
      splices.push_back(std::to_string(s->kind) + ":" + s->text);
    EXPECT_EQ(splices, c.splices);
    EXPECT_EQ(alarm_field_value(field, alarm, source.get(), false), c.value);
    free_alarm_field(field);
  }
  // The same mc reference gives "mc_na2" with the last argument true and "mc_na" with it false and
  // no source message.
  alarm_field* rule_text = make_alarm_field("udata.message", "[msg.mc.a]");
  EXPECT_EQ(alarm_field_value(rule_text, alarm, source.get(), true), "mc_na2");
  EXPECT_EQ(alarm_field_value(rule_text, alarm, nullptr, false), "mc_na");
  free_alarm_field(rule_text);
}

TEST_F(Templates, LongTextsAreCut) {
  alarm_rule* alarm = Open({}, 90, 0, 80);
  const std::string long_name(3000, 'n');
  const std::string long_text(5000, 'l');
  QosMessage q;
  q.udata = {{"big", std::string(6000, 'b')}};
  UniquePds source = q.Build();
  struct Case {
    std::string text;
    Lines kinds_and_sizes;  // kind:size of each splice
    size_t value_size;
    std::string value_head;
  };
  // Variable names and msg references are cut to 2047 characters, literal splices to 4095 and
  // values to 4096; a text with no splices keeps all 5000 characters. The 6000-character udata
  // value is cut to 4096.
  const Case cases[] = {
      {"${" + long_name + "}", {"3:2047"}, 2048, "#nnn"},
      {"[msg.udata." + long_name + "]", {"1:2047"}, 0, ""},
      {long_text + "${met_id}", {"0:4095", "3:6"}, 4096, "llll"},
      {"[msg.udata.big]", {"1:9"}, 4096, "bbbb"},
      {"${met_id}" + long_text, {"3:6", "0:4095"}, 4096, "MCPUllll"},
      {long_text, {}, 5000, "llll"},  // no splices: the text as written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    alarm_field* field = make_alarm_field("udata.x", c.text.c_str());
    ASSERT_NE(field, nullptr);
    Lines kinds;
    for (splice* s = field->splices; s != nullptr; s = s->next)
      kinds.push_back(std::to_string(s->kind) + ":" +
                      std::to_string(s->text.size()));
    EXPECT_EQ(kinds, c.kinds_and_sizes);
    std::string value = alarm_field_value(field, alarm, source.get(), false);
    EXPECT_EQ(value.size(), c.value_size);
    EXPECT_EQ(value.substr(0, c.value_head.size()), c.value_head);
    free_alarm_field(field);
  }
  // A dotted key whose first component is too long is cut, not overrun.
  UniquePds message(pdsCreate());
  // The first dotted component is cut to 2047 characters, and the rest of the key is still
  // applied.
  std::string key = std::string(3000, 'k') + ".x";
  put_message_field(message.get(), key.c_str(), "v", PDS_PCH);
  EXPECT_EQ(test::Flatten(message.get()),
            Lines{std::string(2047, 'k') + ".x=7:v"});
}

TEST(PutMessageField, TypesAndPaths) {
  struct Case {
    const char* key;
    const char* text;
    int32_t type;
    Lines elements;
  };
  // Type 1 acts as PDS_I, as do 3 and 27: leading whitespace and trailing junk are ignored ("
  // -12abc" gives -12), overflow clamps to 2147483647 and "x" gives 0. Type 18 acts as PDS_F; 28
  // and -4 store text.
  const Case cases[] = {
      {"level", "4", PDS_I, {"level=1:4"}},
      {"level", " -12abc", 3, {"level=1:-12"}},
      {"level", "99999999999", 27, {"level=1:2147483647"}},
      {"level", "x", 1, {"level=1:0"}},
      {"v", "16777217", PDS_F, {"v=16:16777216.000000"}},
      {"v", "1.1", 18, {"v=16:1.100000"}},
      {"v", "junk", PDS_F, {"v=16:0.000000"}},
      {"t", "text", PDS_PCH, {"t=7:text"}},
      {"t", "text", 28, {"t=7:text"}},
      {"t", "text", -4, {"t=7:text"}},
      {"udata.values.threshold",
       "1.5",
       PDS_F,
       {"udata.values.threshold=16:1.500000"}},
      {"a..b", "x", PDS_PCH, {}},  // the PDS refuses the empty name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.text);
    UniquePds message(pdsCreate());
    EXPECT_EQ(put_message_field(message.get(), c.key, c.text, c.type),
              message.get());
    EXPECT_EQ(test::Flatten(message.get()), c.elements);
  }
  // A dotted key keeps what the nested PDS held.
  UniquePds message(pdsCreate());
  // Dotted keys merge into the nested PDS already present: rewriting "udata.a" replaces its value
  // and keeps "udata.b.c".
  put_message_field(message.get(), "udata.a", "1", PDS_PCH);
  put_message_field(message.get(), "udata.b.c", "2", PDS_I);
  put_message_field(message.get(), "udata.a", "3", PDS_PCH);
  EXPECT_EQ(test::Flatten(message.get()),
            (Lines{"udata.a=7:3", "udata.b.c=1:2"}));
  // A null message gives null.
  EXPECT_EQ(put_message_field(nullptr, "a", "b", PDS_PCH), nullptr);
}

TEST(AlarmDefMap, Operations) {
  string_map* map = alarm_def_map_create();
  ASSERT_NE(map, nullptr);
  // A second put under "a" replaces "1" with "2"; a null value is stored and read back as "".
  EXPECT_EQ(alarm_def_map_put(map, "a", "1"), kMapOk);
  EXPECT_EQ(alarm_def_map_put(map, "a", "2"), kMapOk);
  EXPECT_EQ(alarm_def_map_put(map, "b", nullptr), kMapOk);
  EXPECT_STREQ(alarm_def_map_get(map, "a"), "2");
  EXPECT_STREQ(alarm_def_map_get(map, "b"), "");
  EXPECT_EQ(alarm_def_map_get(map, "c"), nullptr);
  EXPECT_EQ(alarm_def_map_contains(map, "b"), 1);
  // The copy stays readable after the original map is destroyed.
  string_map* copy = alarm_def_map_copy(map);
  alarm_def_map_destroy(map);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(alarm_def_map_get(copy, "a"), "2");
  int entries = 0;
  // The callback runs once per entry with the user pointer, so entries counts both keys.
  alarm_def_map_iterate(
      copy, [](const char*, const char*, void* n) { ++*static_cast<int*>(n); },
      &entries);
  EXPECT_EQ(entries, 2);
  alarm_def_map_dump(copy, 0);
  alarm_def_map_destroy(copy);
  EXPECT_STREQ(path_basename("/default_alarms/x"), "x");
  EXPECT_STREQ(path_basename("plain"), "plain");
  // The unknown type 9 appears as UNKNOWN in the key, with the three flags in the order given.
  EXPECT_EQ(template_key("g", 9, 1, 0, 1), "g-UNKNOWN-1-0-1");
}

}  // namespace
}  // namespace metricbase
