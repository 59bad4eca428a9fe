/*
 * Tests how the plug-in reads probe metric definitions from its configuration file into the global
 * probe map, and how that map is queried. Before each test the fixture creates the map and sets
 * the metric configuration path to a file in the test folder. After each test it destroys the map
 * and clears the hooks, so every test starts empty. Each test writes a configuration text and
 * reads all probes or one probe. It then checks definitions, alarm rules, matchers, the catch-all
 * flag, hook calls or the PDS that probe_map_to_PDS returns. Two plain tests call tot_seconds and
 * make_match_filter directly.
 */
#include "probe_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "plugin_dir.h"

namespace metricbase {
namespace {

using test::UniquePds;

// The plug-in's configuration as a probe administrator writes it: a policy
// with the cpuprobe probe (one definition that publishes nothing), a probe
// section with groups, a "probes" section that is not read, and a second
// policy adding to cpuprobe.
constexpr char kConfig[] = R"(<setup>
   send_baselines = yes
</setup>
<spooler-metrics>
   <policy_101>
      <cpuprobe>
         <cpu_usage>
            vrg_profileid = 7
            policy_id = 101
            qos_name = QOS_CPU_USAGE
            qos_label = CPU usage
            qos_source = ~web*
            qos_target = total
            metric_type_id = 1.5:1
            ci_name = cpu
            metric_precedence = 10
            publish_qos = yes
            publish_baseline = yes
            alarm = yes
            subsys = 1.1.1
            <alarms>
               <warning>
                  vrg_profileid = 7
                  thresh_type = static
                  threshold = 80
                  severity = 2
                  operator = ge
                  custom_message = CPU at $value
               </warning>
               <critical>
                  thresh_type = dyn_pct
                  threshold = 95.5
                  severity = 5
                  operator = G
                  tot = yes
                  tot_slider = 10
                  tot_slider_units = minutes
                  tot_time_frame = 2
                  tot_time_frame_units = hours
                  custom_clear_message = CPU back to normal
               </critical>
            </alarms>
            <match_filters>
               udata.origin = hub1
               robot = ~.*
            </match_filters>
         </cpu_usage>
         <quiet>
            qos_name = QOS_QUIET
         </quiet>
      </cpuprobe>
   </policy_101>
   <netprobe>
      <group_a>
         <ping>
            vrg_profileid = 8
            qos_name = QOS_DEMO_REACH
            qos_target = ~
            publish_qos = yes
         </ping>
      </group_a>
      <group_b>
         <rt>
            qos_name = QOS_DEMO_RTT
            publish_baseline = yes
         </rt>
      </group_b>
   </netprobe>
   <probes>
      <ignored>
         <g>
            <d>
               qos_name = QOS_IGNORED
               publish_qos = yes
            </d>
         </g>
      </ignored>
   </probes>
   <policy_102>
      <cpuprobe>
         <memory>
            qos_name = QOS_DEMO_MEMORY
            alarm = yes
         </memory>
      </cpuprobe>
   </policy_102>
</spooler-metrics>
)";

// Inserted before the closing spooler-metrics tag, this policy's probe section makes the read log
// that the config is not identifiable by probe id and sets probe_wildcard to 1.
constexpr char kCatchAllPolicy[] = R"(   <policy_9>
      <valkrid>
         <any>
            qos_name = QOS_ANY
            publish_qos = yes
         </any>
      </valkrid>
   </policy_9>
)";

class ProbeConfigTest : public test::PluginDirTest {
 protected:
  void SetUp() override {
    PluginDirTest::SetUp();
    // A read needs the map to exist: the last test destroys it and then shows that a read returns
    // 1 and logs "cannot create probe map".
    ASSERT_EQ(create_probe_map(), 0);
    cfg_ = Path("metricbase.cfg");
    // reconfigure_probe takes no path, so it reads from the path set here; tests rewrite this file
    // and then call it.
    set_metric_cfg_path(cfg_.c_str());
  }
  void TearDown() override {
    destroy_probe_map();
    // An empty hook set undoes the fake hooks one test installs, so later tests make no templates
    // through them.
    set_probe_config_hooks({});
    PluginDirTest::TearDown();
  }
  void WriteConfig(const std::string& text) {
    kox::test::WriteFile(cfg_, text);
  }
  // A null probe name reads the sections of every probe; a name reads only that probe's sections.
  int ReadAll() { return read_probes_from_metric_cfg(cfg_.c_str(), nullptr); }
  // Returns the qos_name of each definition in stored order, or an empty list when the probe has
  // no configuration.
  std::vector<std::string> QosNames(const char* probe) {
    std::vector<std::string> names;
    probe_config* config = find_probe_config(probe);
    if (config == nullptr) return names;
    for (const auto& def : config->definitions) names.push_back(def->qos_name);
    return names;
  }

  std::string cfg_;
};

TEST_F(ProbeConfigTest, TheExampleFileGivesItsProbesDefinitionsAndRules) {
  WriteConfig(kConfig);
  ASSERT_EQ(ReadAll(), 0);
  // Two probes result: cpuprobe, filled from both policies, and netprobe; neither the "probes"
  // section nor its "ignored" probe is read.
  EXPECT_EQ(string_map_size(probe_map()), 2u);
  // "quiet" has none of publish_qos, publish_baseline or alarm switched on and yields no
  // definition; policy_102's memory definition follows policy_101's cpu_usage.
  EXPECT_EQ(QosNames("cpuprobe"),
            (std::vector<std::string>{"QOS_CPU_USAGE", "QOS_DEMO_MEMORY"}));
  EXPECT_EQ(QosNames("netprobe"),
            (std::vector<std::string>{"QOS_DEMO_REACH", "QOS_DEMO_RTT"}));
  EXPECT_EQ(is_configured_probe("ignored"), 0);
  EXPECT_EQ(is_configured_probe("probes"), 0);
  EXPECT_EQ(is_configured_probe("cpuprobe"), 1);
  EXPECT_EQ(is_configured_probe(nullptr), 0);
  // Without a catch-all policy the wildcard stays off.
  EXPECT_EQ(probe_wildcard(), 0);
  EXPECT_TRUE(
      Logged("(Metric Plugin): Configuration for probe 'cpuprobe' added"));
  EXPECT_TRUE(Logged("successfully read profile and policy configuration"));

  probe_config* cpuprobe = find_probe_config("cpuprobe");
  const metric_definition& cpu = *cpuprobe->definitions[0];
  EXPECT_EQ(cpu.probe, cpuprobe);
  EXPECT_EQ(cpuprobe->config_path, "");
  EXPECT_EQ(cpu.profile, "7");
  EXPECT_EQ(cpu.policy, "101");
  // The label comes from the policy_id key, which wins over vrg_profileid here: 101 gives "policy
  // 101". netprobe's ping has only a profile id, 8, which gives "profile 8". memory has neither
  // key and gets no label, even though it sits in policy_102.
  EXPECT_EQ(cpu.label, "policy 101");
  EXPECT_EQ(cpu.qos_label, "CPU usage");
  EXPECT_EQ(cpu.source, "~web*");
  EXPECT_EQ(cpu.target, "total");
  EXPECT_EQ(cpu.metric_type_id, "1.5:1");
  EXPECT_EQ(cpu.ci_name, "cpu");
  EXPECT_EQ(cpu.precedence, 10);
  EXPECT_EQ(cpu.publish_qos, 1);
  EXPECT_EQ(cpu.publish_baseline, 1);
  EXPECT_EQ(cpu.publish_alarm, 1);
  // With no metric_precedence key, the precedence is -1.
  EXPECT_EQ(cpuprobe->definitions[1]->precedence, -1);
  EXPECT_EQ(cpuprobe->definitions[1]->label, std::nullopt);
  EXPECT_EQ(find_probe_config("netprobe")->definitions[0]->label, "profile 8");

  // Rules: highest severity first, each with the definition's subsys.
  ASSERT_EQ(cpu.alarm_rules.size(), 2u);
  // The critical rule is written after the warning but comes first, because the rules are ordered
  // by severity from 5 down to 2.
  const alarm_rule& critical = *cpu.alarm_rules[0];
  const alarm_rule& warning = *cpu.alarm_rules[1];
  EXPECT_EQ(critical.severity, 5);
  // The thresh_type value is kept in upper case, so "dyn_pct" is stored as "DYN_PCT", and it is
  // mapped to its constant.
  EXPECT_EQ(critical.thresh_type_text, "DYN_PCT");
  EXPECT_EQ(critical.thresh_type, kThreshDynPct);
  // Operator "G" maps to kOpGreater, and "ge" becomes "GE" and kOpGreaterEqual.
  EXPECT_EQ(critical.op, kOpGreater);
  EXPECT_EQ(critical.threshold, 95.5);
  EXPECT_EQ(critical.tot, 1);
  // tot_slider 10 minutes gives large_window 10 × 60 = 600 seconds, and tot_time_frame 2 hours
  // gives small_window 2 × 3600 = 7200.
  EXPECT_EQ(critical.large_window, 600);
  EXPECT_EQ(critical.small_window, 7200);
  EXPECT_EQ(critical.clear_message, "CPU back to normal");
  EXPECT_EQ(critical.definition, &cpu);
  // The rule has no subsys key of its own, so it takes the definition's "1.1.1"; the back pointer
  // leads to its definition.
  EXPECT_EQ(critical.subsys, "1.1.1");
  EXPECT_EQ(warning.severity, 2);
  // The warning has its own vrg_profileid, 7.
  EXPECT_EQ(warning.profile, "7");
  EXPECT_EQ(warning.thresh_type, kThreshStatic);
  EXPECT_EQ(warning.operator_text, "GE");
  EXPECT_EQ(warning.op, kOpGreaterEqual);
  EXPECT_EQ(warning.threshold, 80);
  // Without tot, both the tot flag and the windows stay 0.
  EXPECT_EQ(warning.tot, 0);
  EXPECT_EQ(warning.large_window, 0);
  EXPECT_EQ(warning.message, "CPU at $value");
  EXPECT_EQ(warning.subsys, "1.1.1");
  EXPECT_EQ(warning.open, 0);
  EXPECT_EQ(warning.probe_name, std::nullopt);

  // Matchers and filters.
  EXPECT_EQ(cpu.source_matcher->key, "source");
  // A value that starts with a tilde and has more after it becomes a pattern: "~web*" matches
  // "webserver" but not "db1".
  EXPECT_EQ(cpu.source_matcher->is_pattern, 1);
  EXPECT_EQ(cslRegExpMatch("webserver", cpu.source_matcher->pattern), 1);
  EXPECT_EQ(cslRegExpMatch("db1", cpu.source_matcher->pattern), 0);
  // A value without a tilde is kept as a literal.
  EXPECT_EQ(cpu.target_matcher->literal, "total");
  ASSERT_EQ(cpu.filters.size(), 2u);
  // The key "udata.origin" is stored as "origin", while "robot" is kept as written; raw_text keeps
  // the tilde form of the pattern.
  EXPECT_EQ(cpu.filters[0]->key, "origin");
  EXPECT_EQ(cpu.filters[0]->literal, "hub1");
  EXPECT_EQ(cpu.filters[1]->key, "robot");
  EXPECT_EQ(cpu.filters[1]->raw_text, "~.*");
  EXPECT_EQ(cslRegExpMatch("robot7", cpu.filters[1]->pattern), 1);
  // A single tilde is a literal.
  EXPECT_EQ(
      find_probe_config("netprobe")->definitions[0]->target_matcher->literal,
      "~");
}

TEST_F(ProbeConfigTest, ReadingOneProbeReadsOnlyItsSections) {
  WriteConfig(kConfig);
  // Only netprobe's sections are read, so the map holds one probe.
  ASSERT_EQ(read_probes_from_metric_cfg(cfg_.c_str(), "netprobe"), 0);
  EXPECT_EQ(string_map_size(probe_map()), 1u);
  EXPECT_EQ(QosNames("netprobe").size(), 2u);
}

TEST_F(ProbeConfigTest, ReconfiguringAProbeReplacesItsDefinitions) {
  WriteConfig(kConfig);
  ASSERT_EQ(ReadAll(), 0);
  std::string changed = kConfig;
  // Replaces the 12 characters of "QOS_DEMO_RTT" with "QOS_DEMO_XX" to make netprobe's second
  // definition recognisable after the reread.
  changed.replace(changed.find("QOS_DEMO_RTT"), 12, "QOS_DEMO_XX");
  WriteConfig(changed);
  // The reread replaces netprobe's definitions in place and logs that the probe already had a
  // configuration.
  EXPECT_EQ(reconfigure_probe("netprobe"), 0);
  EXPECT_TRUE(Logged("There is existing configuration for probe netprobe"));
  EXPECT_EQ(QosNames("netprobe"),
            (std::vector<std::string>{"QOS_DEMO_REACH", "QOS_DEMO_XX"}));
  EXPECT_EQ(QosNames("cpuprobe").size(), 2u);  // other probes untouched
  // A null probe name is rejected with 3.
  EXPECT_EQ(reconfigure_probe(nullptr), 3);
}

TEST_F(ProbeConfigTest, CatchAllIsInEffectExactlyWhileTheMapHoldsIt) {
  std::string with_catch_all = kConfig;
  // The catch-all policy goes in as the last policy inside spooler-metrics.
  with_catch_all.insert(with_catch_all.find("</spooler-metrics>"),
                        kCatchAllPolicy);
  WriteConfig(with_catch_all);
  ASSERT_EQ(ReadAll(), 0);
  EXPECT_TRUE(Logged("(Metric Config): Config not identifiable by probe id"));
  EXPECT_EQ(probe_wildcard(), 1);
  // Re-reading another probe leaves the catch-all in the map, and in effect.
  EXPECT_EQ(reconfigure_probe("cpuprobe"), 0);
  EXPECT_EQ(probe_wildcard(), 1);
  // So does a read that fails.
  EXPECT_EQ(read_probes_from_metric_cfg(Path("missing.cfg").c_str(), nullptr),
            1);
  EXPECT_EQ(probe_wildcard(), 1);
  // Once the catch-all is gone from the file and re-read, it is gone.
  WriteConfig(kConfig);
  // Rereading the catch-all probe after its section is gone returns 0, leaves it unconfigured and
  // clears the wildcard.
  EXPECT_EQ(reconfigure_probe("valkrid"), 0);
  EXPECT_EQ(is_configured_probe("valkrid"), 0);
  EXPECT_EQ(probe_wildcard(), 0);
}

TEST_F(ProbeConfigTest, UnusableFilesLeaveTheMapAsItWas) {
  WriteConfig(kConfig);
  ASSERT_EQ(ReadAll(), 0);
  struct Case {
    const char* name;
    std::string text;
    int rc;
    const char* log;
  };
  // A folder with the configuration's name cannot be opened as a file.
  std::filesystem::create_directory(Path("folder.cfg"));
  // Texts without a spooler-metrics section, including unparseable bytes and an empty file, return
  // 0 after logging. In each of them the two probes read before stay in the map.
  const Case cases[] = {
      {"no spooler-metrics", "<setup>\n   a = b\n</setup>\n", 0,
       "no in line metrics configuration found"},
      {"not a configuration", std::string("\x01\x02\0\xff<<>>=", 10), 0,
       "no in line metrics configuration found"},
      {"empty", "", 0, "no in line metrics configuration found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.text);
    EXPECT_EQ(ReadAll(), c.rc);
    EXPECT_TRUE(Logged(c.log));
    EXPECT_EQ(string_map_size(probe_map()), 2u);
  }
  // A path to a folder fails with 1 and logs that the file could not be opened.
  EXPECT_EQ(read_probes_from_metric_cfg(Path("folder.cfg").c_str(), nullptr),
            1);
  EXPECT_TRUE(Logged("error, could not open metric cfg at"));
  EXPECT_EQ(read_probes_from_metric_cfg(Path("missing.cfg").c_str(), nullptr),
            1);
  // An empty path and a null path both return 3 without touching the map.
  EXPECT_EQ(read_probes_from_metric_cfg("", nullptr), 3);
  EXPECT_EQ(read_probes_from_metric_cfg(nullptr, nullptr), 3);
  EXPECT_EQ(string_map_size(probe_map()), 2u);

  // Once the map is destroyed, a read returns 1 and reconfiguring returns 3.
  destroy_probe_map();
  EXPECT_EQ(ReadAll(), 1);
  EXPECT_TRUE(Logged("cannot create probe map"));
  EXPECT_EQ(reconfigure_probe("cpuprobe"), 3);
}

// One rule section per case; the rule read from it.
TEST_F(ProbeConfigTest, AlarmRuleValues) {
  // Each case is one rule section and the fields read from it. A key that is missing or rejected
  // leaves its default: kThreshUnknown, kOpUnknown, threshold -1.1, severity 0 and windows 0.
  struct Case {
    const char* keys;  // lines of the rule section
    int32_t thresh_type;
    int32_t op;
    double threshold;
    int32_t severity;
    int32_t large_window;
    int32_t small_window;
    const char* log;  // a line that must be logged, or nullptr
  };
  // Only lower-case "minutes" or "hours" with a window in range set the windows, and only when tot
  // is yes. "tot = maybe" falls back to no. "gt" is not an operator, although "G" and "ge" are. A
  // non-finite or non-numeric threshold, and a severity outside 0..5 or not whole, are logged and
  // left at their defaults.
  const Case cases[] = {
      {"operator = ge\nthresh_type = dyn_pct", kThreshDynPct, kOpGreaterEqual,
       -1.1, 0, 0, 0, nullptr},
      {"operator = le\nthresh_type = NONE", kThreshNone, kOpLessEqual, -1.1, 0,
       0, 0, nullptr},
      {"", kThreshUnknown, kOpUnknown, -1.1, 0, 0, 0, nullptr},
      {"operator = gt\nthresh_type = dynamic", kThreshUnknown, kOpUnknown, -1.1,
       0, 0, 0, "thresh_type = 'DYNAMIC' is no known thresh type"},
      {"operator = gt", kThreshUnknown, kOpUnknown, -1.1, 0, 0, 0,
       "operator = 'GT' is no known operator"},
      {"tot = yes\ntot_slider = 10\ntot_slider_units = minutes\n"
       "tot_time_frame = 1\ntot_time_frame_units = hours",
       kThreshUnknown, kOpUnknown, -1.1, 0, 600, 3600, nullptr},
      {"tot = yes\ntot_slider = 10\ntot_slider_units = Minutes", kThreshUnknown,
       kOpUnknown, -1.1, 0, 0, 0, "'Minutes' is neither minutes nor hours"},
      {"tot = no\ntot_slider = 10\ntot_slider_units = minutes", kThreshUnknown,
       kOpUnknown, -1.1, 0, 0, 0, nullptr},
      {"tot = yes\ntot_slider = 99999999999\ntot_slider_units = hours",
       kThreshUnknown, kOpUnknown, -1.1, 0, 0, 0,
       "time window '99999999999 hours' is out of range"},
      {"tot = yes\ntot_slider = -5\ntot_slider_units = minutes", kThreshUnknown,
       kOpUnknown, -1.1, 0, 0, 0, "time window '-5 minutes' is out of range"},
      {"tot = maybe\ntot_slider = 5\ntot_slider_units = minutes",
       kThreshUnknown, kOpUnknown, -1.1, 0, 0, 0,
       "tot = 'maybe' is neither yes nor no; default no used"},
      {"threshold = 12.5\nseverity = 4", kThreshUnknown, kOpUnknown, 12.5, 4, 0,
       0, nullptr},
      {"threshold = high", kThreshUnknown, kOpUnknown, -1.1, 0, 0, 0,
       "threshold = 'high' is not a finite number"},
      {"threshold = nan", kThreshUnknown, kOpUnknown, -1.1, 0, 0, 0,
       "threshold = 'nan' is not a finite number"},
      {"severity = 9", kThreshUnknown, kOpUnknown, -1.1, 0, 0, 0,
       "severity = '9' is outside 0..5"},
      {"severity = major", kThreshUnknown, kOpUnknown, -1.1, 0, 0, 0,
       "severity = 'major' is not a whole number"},
  };
  // Builds one rules section with a subsection rN for case N, so case i is read back by the path
  // /rules/ri.
  std::string text = "<rules>\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    text += "<r" + std::to_string(i) + ">\n" + cases[i].keys + "\n</r" +
            std::to_string(i) + ">\n";
  }
  WriteConfig(text + "</rules>\n");
  CfgHandle* handle = cfgOpen(cfg_.c_str(), 1);
  ASSERT_NE(handle, nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.keys);
    // read_alarm_rule hands the rule to the caller, which frees it here through unique_ptr.
    std::unique_ptr<alarm_rule> rule(
        read_alarm_rule(handle, ("/rules/r" + std::to_string(i)).c_str()));
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->thresh_type, c.thresh_type);
    EXPECT_EQ(rule->op, c.op);
    EXPECT_EQ(rule->threshold, c.threshold);
    EXPECT_EQ(rule->severity, c.severity);
    EXPECT_EQ(rule->large_window, c.large_window);
    EXPECT_EQ(rule->small_window, c.small_window);
    if (c.log != nullptr) {
      EXPECT_TRUE(Logged(c.log));
    }
  }
  cfgClose(handle);
}

// The seconds are the number times 60 for "minutes" or 3600 for "hours". Any other unit, including
// "Minutes", gives 0. Only the leading whole number counts: " 3x" gives 3 × 60 = 180 and "abc"
// gives 0. The result must fit in int32: 596523 × 3600 = 2147482800 fits, while 596524 × 3600 =
// 2147486400 exceeds INT32_MAX and gives 0.
TEST(ProbeConfigParts, TotSeconds) {
  const struct {
    const char* number;
    const char* units;
    int32_t seconds;
  } cases[] = {{"10", "minutes", 600},
               {"2", "hours", 7200},
               {"10", "Minutes", 0},
               {"10", "days", 0},
               {"10", "", 0},
               {"", "minutes", 0},
               {"abc", "hours", 0},
               {" 3x", "minutes", 180},
               {"596523", "hours", 2147482800},
               {"596524", "hours", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(tot_seconds(c.number, c.units), c.seconds)
        << c.number << " " << c.units;
  }
  // A null number gives 0.
  EXPECT_EQ(tot_seconds(nullptr, "minutes"), 0);
}

// A leading "udata." is stripped from the key, but "my.udata.x" keeps its whole key. A tilde
// followed by more text becomes a pattern with no literal. A lone "~" is a literal. An empty value
// gives neither a literal nor a pattern.
TEST(ProbeConfigParts, MatchFilters) {
  const struct {
    const char* key;
    const char* value;
    const char* stored_key;
    const char* literal;  // nullptr: none
    int is_pattern;
    const char* matching;  // a value the pattern matches
  } cases[] = {
      {"udata.source", "web1", "source", "web1", 0, nullptr},
      {"qos", "QOS_CPU", "qos", "QOS_CPU", 0, nullptr},
      {"qos", "~.*", "qos", nullptr, 1, "anything"},
      {"qos", "~.+", "qos", nullptr, 1, "anything"},
      {"qos", "~*", "qos", nullptr, 1, "anything"},
      {"qos", "~QOS_*", "qos", nullptr, 1, "QOS_DISK"},
      {"qos", "~", "qos", "~", 0, nullptr},
      {"qos", "", "qos", nullptr, 0, nullptr},
      {"my.udata.x", "v", "my.udata.x", "v", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    std::unique_ptr<match_filter> f(make_match_filter(c.key, c.value));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->key, c.stored_key);
    if (c.literal != nullptr) {
      EXPECT_EQ(f->literal, c.literal);
    } else {
      EXPECT_EQ(f->literal, std::nullopt);
    }
    EXPECT_EQ(f->is_pattern, c.is_pattern);
    if (c.matching != nullptr) {
      ASSERT_NE(f->pattern, nullptr);
      EXPECT_EQ(cslRegExpMatch(c.matching, f->pattern), 1);
    } else {
      EXPECT_EQ(f->pattern, nullptr);
    }
  }
}

// The templates of alarm messages are made through the hooks of the upper
// parts, and released with the rule.
int g_made = 0;
// The three counters record hook calls; the test sets them back to 0 after installing the hooks.
int g_freed = 0;
int g_resets = 0;
// Checks that templates are only made for the message field from non-empty text, and returns a
// heap int disguised as an alarm_field so that FakeFree can delete it.
alarm_field* FakeMake(const char* path, const char* text) {
  EXPECT_STREQ(path, "udata.message");
  EXPECT_NE(text[0], '\0');
  ++g_made;
  return reinterpret_cast<alarm_field*>(new int(1));
}
void FakeFree(alarm_field* field) {
  ++g_freed;
  delete reinterpret_cast<int*>(field);
}
void FakeReset() { ++g_resets; }

TEST_F(ProbeConfigTest, HooksMakeAndFreeTemplatesAndResetTheMatchCache) {
  // Installs reset, make and free; the fourth hook stays null.
  set_probe_config_hooks({FakeReset, FakeMake, FakeFree, nullptr});
  g_made = g_freed = g_resets = 0;
  WriteConfig(kConfig);
  ASSERT_EQ(ReadAll(), 0);
  // A full read resets the match cache once.
  EXPECT_EQ(g_resets, 1);
  EXPECT_EQ(g_made, 2);  // the warning's message, the critical's clear text
  const auto& rules =
      find_probe_config("cpuprobe")->definitions[0]->alarm_rules;
  // The critical rule has only a clear message and gets only a clear template; the warning has
  // only a custom message and gets only a message template.
  EXPECT_NE(rules[0]->clear_template, nullptr);
  EXPECT_EQ(rules[0]->message_template, nullptr);
  EXPECT_NE(rules[1]->message_template, nullptr);
  EXPECT_EQ(reconfigure_probe("cpuprobe"), 0);
  // Reconfiguring cpuprobe frees both templates of the old rules.
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(g_resets, 4);  // dropped, made empty, and the re-read's own
}

TEST_F(ProbeConfigTest, ConfigurationAsThePdsOfGetConfig) {
  WriteConfig(kConfig);
  ASSERT_EQ(ReadAll(), 0);
  PDS* raw = nullptr;
  // On success the PDS is handed to the caller, who wraps it in UniquePds so that it is freed.
  ASSERT_EQ(probe_map_to_PDS("cpuprobe", &raw), 0);
  UniquePds pds(raw);
  EXPECT_TRUE(
      Logged("probe_map_to_PDS - get probe map info for probe = cpuprobe "
             "succeeded, rc = 0"));
  char* text = nullptr;
  ASSERT_EQ(pdsGet_CPCH(pds.get(), "probe_name", &text), 0);
  EXPECT_STREQ(text, "cpuprobe");
  PDS* metric = nullptr;
  // Row 0 of metric_info is cpuprobe's first definition.
  ASSERT_EQ(pdsGetTable(pds.get(), PDS_PDS, "metric_info", 0, &metric), 0);
  UniquePds cpu(metric);
  ASSERT_EQ(pdsGet_CPCH(cpu.get(), "metric", &text), 0);
  EXPECT_STREQ(text, "QOS_CPU_USAGE");
  int32_t n = 0;
  EXPECT_EQ(pdsGet_INT(cpu.get(), "alarm_count", &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(pdsGet_INT(cpu.get(), "precedence", &n), 0);
  EXPECT_EQ(n, 10);
  PDS* alarm = nullptr;
  // The alarm_info rows follow the rule order, so row 0 is the critical rule with its tot window
  // of 600.
  ASSERT_EQ(pdsGetTable(cpu.get(), PDS_PDS, "alarm_info", 0, &alarm), 0);
  UniquePds critical(alarm);
  ASSERT_EQ(pdsGet_CPCH(critical.get(), "type", &text), 0);
  EXPECT_STREQ(text, "DYN_PCT");
  EXPECT_EQ(pdsGet_INT(critical.get(), "tot_large_window", &n), 0);
  EXPECT_EQ(n, 600);
  double threshold = 0;
  EXPECT_EQ(pdsGet_F(critical.get(), "threshold", &threshold), 0);
  EXPECT_EQ(threshold, 95.5);
  PDS* second = nullptr;
  ASSERT_EQ(pdsGetTable(cpu.get(), PDS_PDS, "alarm_info", 1, &second), 0);
  UniquePds warning(second);
  // Without tot there are no window elements.
  EXPECT_NE(pdsGet_INT(warning.get(), "tot_large_window", &n), 0);
  EXPECT_EQ(pdsGet_INT(warning.get(), "ttt", &n), 0);

  raw = nullptr;
  // An unknown probe returns 3, leaves the out pointer null and logs the failure.
  EXPECT_EQ(probe_map_to_PDS("unknown", &raw), 3);
  EXPECT_EQ(raw, nullptr);
  EXPECT_TRUE(Logged("probe_map_to_PDS - probe to PDS failed with rc = 3"));
  // A null name also returns 3, but logs that the name is empty.
  EXPECT_EQ(probe_map_to_PDS(nullptr, &raw), 3);
  EXPECT_TRUE(Logged("probe_map_to_PDS - invalid input - empty name"));
}

}  // namespace
}  // namespace metricbase
