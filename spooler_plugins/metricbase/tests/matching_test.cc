/*
 * Tests the matching module: literal and "~" pattern filters, dotted-path lookup in nested PDSs,
 * and whether a metric definition matches a QoS message. It also covers checks against the local
 * information store, precedence selection across all probes, list queries, the cache of matched
 * definitions and definition equality. The probe map and the matched-definition cache are
 * process-wide state, so the fixture clears both before and after each test. Messages and
 * definitions come from the QosMessage and Definition builders; AddProbe places definitions into
 * the probe map.
 */
#include "matching.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "message_builder.h"
#include "plugin_dir.h"

namespace metricbase {
namespace {

using test::Definition;
using test::QosMessage;
using test::UniquePds;

class Matching : public test::PluginDirTest {
 protected:
  void SetUp() override {
    PluginDirTest::SetUp();
    // Clears leftovers of an earlier test so they cannot join this test's matches.
    destroy_probe_map();
    destroy_matched_definitions();
  }
  void TearDown() override {
    // The cache is emptied before the probe map it may refer to.
    destroy_matched_definitions();
    destroy_probe_map();
    PluginDirTest::TearDown();
  }

  // The precedences of the definitions matched, in list order.
  static std::vector<int32_t> Precedences(const definition_list* list) {
    std::vector<int32_t> out;
    for (uint64_t i = 0; i < list->count; ++i)
      out.push_back(list->items[i]->precedence);
    return out;
  }
};

TEST_F(Matching, FilterMatchesText) {
  struct Case {
    const char* value;  // as written in the configuration
    const char* text;
    int expected;
  };
  // Literals compare whole text regardless of case: "Total" matches "total" but not "totals". A
  // "~" value is a pattern with * and ?. Empty or null text never matches, and an empty value is
  // neither literal nor pattern.
  const Case cases[] = {
      {"Total", "total", 1},  {"total", "totals", 0},
      {"~web*", "web12", 1},  {"~web*", "db1", 0},
      {"~.*", "anything", 1}, {"~w?b", "web", 1},
      {"total", "", 0},       {"total", nullptr, 0},
      {"", "total", 0},  // neither literal nor pattern
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " / " + (c.text ? c.text : "(null)"));
    std::unique_ptr<match_filter> filter(make_match_filter("k", c.value));
    EXPECT_EQ(filter_matches_text(filter.get(), c.text), c.expected);
  }
  // A null filter matches nothing.
  EXPECT_EQ(filter_matches_text(nullptr, "x"), 0);
}

TEST_F(Matching, FindPathTextWalksNestedPdss) {
  // Builds {a: {b: {c: "deep"}}, top: "t"}; each dot-separated part of a key descends one nested
  // PDS.
  UniquePds inner(pdsCreate());
  pdsPut_PCH(inner.get(), "c", "deep");
  UniquePds middle(pdsCreate());
  pdsPut_PDS(middle.get(), "b", inner.get());
  UniquePds outer(pdsCreate());
  pdsPut_PDS(outer.get(), "a", middle.get());
  pdsPut_PCH(outer.get(), "top", "t");
  struct Case {
    const char* key;
    int status;
    const char* text;
  };
  const Case cases[] = {{"a.b.c", 0, "deep"},
                        {"top", 0, "t"},
                        {"a.x.c", 1, nullptr},
                        {"a.b.missing", 1, nullptr},
                        {"top.c", 1, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    char* text = nullptr;
    EXPECT_EQ(find_path_text(outer.get(), c.key, &text), c.status);
    if (c.text != nullptr) {
      EXPECT_STREQ(text, c.text);
    }
  }
  char* text = nullptr;
  EXPECT_EQ(find_path_text(nullptr, "a", &text), 3);
  EXPECT_EQ(find_path_text(outer.get(), nullptr, &text), 3);
}

TEST_F(Matching, MatchMetricDefinition) {
  struct Case {
    const char* name;
    Definition definition;
    QosMessage message;
    int expected;
  };
  QosMessage plain;
  QosMessage with_origin = plain;
  with_origin.top = {{"origin", "hub1"}};
  with_origin.udata = {{"robot", "r1"}, {"blank", ""}};
  Definition def;
  // Copies def with its filter list replaced, so each case changes only the filters.
  auto filtered = [&](test::Texts filters) {
    Definition d = def;
    d.filters = std::move(filters);
    return d;
  };
  // Applies one change to a copy of the plain message, which matches def unchanged.
  auto message = [&](auto change) {
    QosMessage m = plain;
    change(m);
    return m;
  };
  // The QoS name matches regardless of case. A message without target or udata never matches. A
  // filter key is looked up at the top level and in udata, with or without "udata.". A key found
  // nowhere passes, but one found with an empty value fails even against "~*". All filters must
  // pass.
  const Case cases[] = {
      {"same texts", def, plain, 1},
      {"qos differs in case only", def,
       message([](QosMessage& m) { m.qos = "qos_cpu_USAGE"; }), 1},
      {"other qos", def, message([](QosMessage& m) { m.qos = "QOS_MEM"; }), 0},
      {"source pattern",
       [&] {
         Definition d = def;
         d.source = "~web*";
         return d;
       }(),
       message([](QosMessage& m) { m.source = "web7"; }), 1},
      {"source pattern misses",
       [&] {
         Definition d = def;
         d.source = "~db*";
         return d;
       }(),
       plain, 0},
      {"target differs", def,
       message([](QosMessage& m) { m.target = "other"; }), 0},
      {"no target", def, message([](QosMessage& m) { m.target = ""; }), 0},
      {"no udata", def, message([](QosMessage& m) { m.with_udata = false; }),
       0},
      {"top-level filter", filtered({{"origin", "HUB1"}}), with_origin, 1},
      {"top-level filter misses", filtered({{"origin", "hub2"}}), with_origin,
       0},
      {"udata filter", filtered({{"robot", "r1"}}), with_origin, 1},
      {"udata filter with prefix", filtered({{"udata.robot", "~r*"}}),
       with_origin, 1},
      {"udata filter misses", filtered({{"robot", "r2"}}), with_origin, 0},
      {"key in neither place", filtered({{"nowhere", "x"}}), with_origin, 1},
      {"value found but empty", filtered({{"blank", "~*"}}), with_origin, 0},
      {"every filter must pass",
       filtered({{"origin", "hub1"}, {"robot", "r9"}}), with_origin, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = c.definition.Build();
    UniquePds m = c.message.Build();
    EXPECT_EQ(match_metric_definition(d.get(), m.get()), c.expected);
  }
}

// The store is asked about the metric only when a matcher is a pattern;
// what it does not know passes.
TEST_F(Matching, InformationStoreChecksOnlyWithPatterns) {
  std::filesystem::create_directory(Path("ktlcache"));
  auto store = [&](const std::string& name, test::Texts kv) {
    UniquePds pds(pdsCreate());
    for (const auto& [k, v] : kv) pdsPut_PCH(pds.get(), k.c_str(), v.c_str());
    kox::test::WriteFile(Path("ktlcache/" + name),
                         std::string(pds->buffer, pds->used));
  };
  // MCPU.met points at item CCPU, whose name is "cpu0"; MUNKNOWN has no file.
  store("MCPU.met", {{"ci_id", "CCPU"}, {"ci_metric_type", "1.5:1"}});
  store("CCPU.ci", {{"ci_name", "cpu0"}});
  struct Case {
    const char* source;
    const char* metric_type_id;
    const char* ci_name;
    const char* met_id;
    int expected;
  };
  // With a literal source the store is not consulted, so "9.9:9" and "other" still match. With a
  // pattern, "1.5:2" against the stored "1.5:1" fails, as does "cpu1" against "cpu0".
  const Case cases[] = {
      {"web1", "9.9:9", "other", "MCPU", 1},  // literal: never asked
      {"~web*", "1.5:1", "cpu0", "MCPU", 1},
      {"~web*", "1.5:2", "", "MCPU", 0},
      {"~web*", "", "cpu1", "MCPU", 0},
      {"~web*", "9.9:9", "other", "MUNKNOWN", 1},  // store knows nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.metric_type_id + " " +
                 c.ci_name + " " + c.met_id);
    Definition d;
    d.source = c.source;
    d.metric_type_id = c.metric_type_id;
    d.ci_name = c.ci_name;
    QosMessage m;
    m.met_id = c.met_id;
    EXPECT_EQ(match_metric_definition(d.Build().get(), m.Build().get()),
              c.expected);
  }
}

TEST_F(Matching, PrecedenceKeepsTheHighestAndTheDefault) {
  struct Case {
    std::vector<int32_t> given;
    std::vector<int32_t> kept;
  };
  // Only the highest precedence is kept, together with every -1 definition, in list order. {3, -1,
  // 5, 0} keeps {-1, 5}; {-1, 0, -1} keeps all three because 0 is the highest.
  const Case cases[] = {
      {{5, 3}, {5}},
      {{3, -1, 5, 0}, {-1, 5}},
      {{-1, 0, -1}, {-1, 0, -1}},
      {{-1}, {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.given));
    // AddProbe appends to an existing probe, so each case starts from an empty map.
    destroy_probe_map();
    std::vector<Definition> defs;
    for (int32_t p : c.given) {
      Definition d;
      d.precedence = p;
      defs.push_back(d);
    }
    test::AddProbe("cpuprobe", defs);
    // An unmatched definition of high precedence plays no part.
    Definition other;
    other.qos = "QOS_OTHER";
    other.precedence = 99;
    test::AddProbe("cpuprobe", {other});
    UniquePds m = QosMessage{}.Build();
    definition_list* list = find_matching_definitions(m.get());
    EXPECT_EQ(Precedences(list), c.kept);
    free_definition_list(list);
  }
}

TEST_F(Matching, DefinitionsOfAnyProbeMatch) {
  test::AddProbe("probe_a", {Definition{}});
  // probe_b has no definitions, yet its message matches probe_a's: matching is not limited to the
  // sending probe.
  test::AddProbe("probe_b", {});
  QosMessage from_b;
  from_b.prid = "probe_b";
  UniquePds m = from_b.Build();
  definition_list* list = find_matching_definitions(m.get());
  ASSERT_EQ(list->count, 1u);
  EXPECT_EQ(list->items[0]->probe->name, "probe_a");
  free_definition_list(list);
  // A null message still yields a list, just an empty one, which must be freed as usual.
  list = find_matching_definitions(nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 0u);
  free_definition_list(list);
}

TEST_F(Matching, ListQuestions) {
  auto rule = [](int32_t tot) {
    auto r = std::make_unique<alarm_rule>();
    r->tot = tot;
    return r;
  };
  struct Case {
    const char* name;
    int32_t publish_qos, publish_baseline, publish_alarm, tot;
    int publishes_qos, publishes_baseline, needs_samples;
  };
  // Samples are needed for a baseline, or for an alarm with any rule whose tot is nonzero. Rule 0
  // comes first, so a later rule counts too.
  const Case cases[] = {
      {"qos only", 1, 0, 0, 0, 1, 0, 0},
      {"baseline", 0, 1, 0, 0, 0, 1, 1},
      {"alarm with tot", 0, 0, 1, 1, 0, 0, 1},
      {"alarm without tot", 0, 0, 1, 0, 0, 0, 0},
      {"tot without alarm", 0, 0, 0, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Definition d;
    d.publish_qos = c.publish_qos;
    d.publish_baseline = c.publish_baseline;
    d.publish_alarm = c.publish_alarm;
    auto def = d.Build();
    def->alarm_rules.push_back(rule(0));
    def->alarm_rules.push_back(rule(c.tot));
    metric_definition* items[] = {def.get()};
    // The list and its items array live on the stack, so free_definition_list is not called here.
    definition_list list{1, 1, items};
    EXPECT_EQ(list_publishes_qos(&list), c.publishes_qos);
    EXPECT_EQ(list_publishes_baseline(&list), c.publishes_baseline);
    EXPECT_EQ(list_needs_samples(&list), c.needs_samples);
  }
  // A default list and a null list both answer 0.
  definition_list empty;
  EXPECT_EQ(list_publishes_qos(&empty), 0);
  EXPECT_EQ(list_needs_samples(nullptr), 0);
}

// A metric that matched nothing keeps its empty list until the
// configuration is read again.
TEST_F(Matching, CacheLivesUntilTheConfigurationIsRead) {
  install_matched_definitions_reset();
  create_probe_map();
  auto* empty = new definition_list;
  // An empty list is cached like any other, so a metric that matched nothing is answered from the
  // cache by the same pointer; the test never deletes these lists itself.
  ASSERT_EQ(cache_matched_definitions("MNONE", empty), 0);
  auto* list = new definition_list;
  ASSERT_EQ(cache_matched_definitions("MCPU", list), 0);
  EXPECT_EQ(find_matched_definitions("MNONE"), empty);
  EXPECT_EQ(string_map_size(matched_definitions()), 2u);
  EXPECT_EQ(metric_publishes_baseline("MCPU"), 0);
  // A null metric id is refused with 3. Forgetting the same id twice gives kMapAbsent the second
  // time.
  EXPECT_EQ(cache_matched_definitions(nullptr, list), 3);
  EXPECT_EQ(forget_matched_definitions("MCPU"), 0);
  EXPECT_EQ(forget_matched_definitions("MCPU"), kMapAbsent);

  // A configuration with no probes: reading it succeeds and runs the installed reset.
  kox::test::WriteFile(Path("metric.cfg"),
                       "<spooler-metrics>\n</spooler-metrics>\n");
  ASSERT_EQ(read_probes_from_metric_cfg(Path("metric.cfg").c_str(), nullptr),
            0);
  EXPECT_EQ(find_matched_definitions("MNONE"), nullptr);
  EXPECT_EQ(string_map_size(matched_definitions()), 0u);
}

TEST_F(Matching, SameMetricDefinition) {
  Definition a;
  Definition b;
  b.qos = "qos_cpu_usage";
  b.source = "WEB1";
  Definition c;
  c.target = "idle";
  auto da = a.Build(), db = b.Build(), dc = c.Build();
  // QoS name and source are compared regardless of case, so b equals a; a different target makes c
  // differ, and a null definition never equals one.
  EXPECT_EQ(same_metric_definition(da.get(), da.get()), 1);
  EXPECT_EQ(same_metric_definition(da.get(), db.get()), 1);
  EXPECT_EQ(same_metric_definition(da.get(), dc.get()), 0);
  EXPECT_EQ(same_metric_definition(da.get(), nullptr), 0);
}

}  // namespace
}  // namespace metricbase
