// The plug-in as its host drives it: the entry table, the message row on
// good and bad input, and the unload that saves what was stored.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "alarm_support.h"
#include "plugin_dir.h"
#include "switches.h"
#include "testsupport/file_kinds.h"
#include "testsupport/fixtures.h"
#include "testsupport/plugin.h"

namespace metricbase::test {
namespace {

namespace fs = std::filesystem;
using kox::spoolhost::MakeMessage;
using kox::test::LoadedPlugin;
using kox::test::QosSampleMessage;

class PluginRowsTest : public PluginDirTest {
 protected:
  void SetUp() override {
    PluginDirTest::SetUp();
    ASSERT_TRUE(plugin_.loaded()) << plugin_.error();
    config_ = Path("metricbase.cfg");
    fs::copy_file(kox::test::FixturePath("metricbase.cfg"), config_);
    ASSERT_EQ(plugin_.Configure(config_), 0);
  }
  void TearDown() override {
    plugin_.Unload();
    PluginDirTest::TearDown();
  }
  fs::path MetricsFile(const std::string& met_id) {
    return dir_.path() / "metrics" / (met_id + ".pds");
  }

  LoadedPlugin plugin_{METRICBASE_PLUGIN_PATH};
  std::string config_;
  const int64_t now_ = std::time(nullptr);
};

TEST_F(PluginRowsTest, EntryTable) {
  struct Row {
    const char* name;
    int32_t kind;
    int64_t interval;
  } expected[] = {{"on_message_process_message", BUS_PLUGIN_MESSAGE, 0},
                  {"on_interval_produce_baselines", BUS_PLUGIN_INTERVAL, 60},
                  {"on_interval_persist", BUS_PLUGIN_INTERVAL, 60},
                  {"on_interval_housekeeping", BUS_PLUGIN_INTERVAL, 5}};
  ASSERT_EQ(plugin_.row_count(), 4u);
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(plugin_.row(i).name, expected[i].name);
    EXPECT_EQ(bus_plugin_entry_kind(&plugin_.row(i)), expected[i].kind);
    EXPECT_EQ(plugin_.row(i).interval, expected[i].interval);
    EXPECT_EQ(plugin_.row(i).basic, nullptr);
    EXPECT_NE(plugin_.row(i).handler, nullptr);
  }
}

TEST(PluginConfigure, RefusesWithoutConstructor) {
  LoadedPlugin plugin(METRICBASE_PLUGIN_PATH);
  ASSERT_TRUE(plugin.loaded()) << plugin.error();
  auto configure = plugin.Export<bus_plugin_configure_ex>("configureEx");
  ASSERT_NE(configure, nullptr);
  bus_plugin_entry* rows = nullptr;
  uint64_t count = 0;
  EXPECT_EQ(configure(nullptr, nullptr, "setup", nullptr, &rows, &count), 3);
}

// A configuration file that is no regular file is refused at once: a FIFO
// (nobody writing to it) no longer holds configureEx, and with it a host
// that waits for the plug-in before it takes signals, for ever.
class PluginConfigureFile : public PluginDirTest {};

TEST_F(PluginConfigureFile, NoRegularFileIsRefusedWithoutWaiting) {
  const std::string fifo = Path("fifo.cfg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = Path("folder.cfg");
  fs::create_directory(folder);
  for (const std::string& config : {fifo, folder, std::string("/dev/null")}) {
    SCOPED_TRACE(config);
    EXPECT_EQ(kox::test::InChildWithin([&] {
                LoadedPlugin plugin(METRICBASE_PLUGIN_PATH);
                if (!plugin.loaded()) return 100;
                int configured = plugin.Configure(config);
                plugin.Unload();
                return configured;
              }),
              0);
    EXPECT_TRUE(Logged("(Metric Plugin): Unable to read " + config)) << Log();
  }
}

// Messages the pipeline must not take: each comes out alone and unchanged,
// and no metrics file is made or changed.
TEST_F(PluginRowsTest, BadInputPassesThroughUnchanged) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A sample whose "sampletime" is the text (none: no sample time).
  auto time_as = [&](const char* text) {
    PDS* m = QosSampleMessage("MBAD", 95, now_);
    PDS* u = nullptr;
    pdsGet_PDS(m, "udata", &u);
    pdsRemove(u, "sampletime");
    if (text != nullptr) pdsPut_PCH(u, "sampletime", text);
    pdsPut_PDS(m, "udata", u);
    pdsDelete(u);
    return m;
  };
  struct Case {
    const char* name;
    PDS* message;
  } cases[] = {
      {"no subject",
       [] {
         PDS* m = pdsCreate();
         pdsPut_PCH(m, "prid", "koxqos");
         return m;
       }()},
      {"no udata",
       [] {
         PDS* m = QosSampleMessage("MBAD", 1, 0);
         pdsRemove(m, "udata");
         return m;
       }()},
      {"value is text",
       [&] {
         PDS* m = pdsCreate();
         pdsPut_PCH(m, "subject", "QOS_MESSAGE");
         pdsPut_PCH(m, "prid", "koxqos");
         pdsPut_PCH(m, "met_id", "MBAD");
         PDS* u = pdsCreate();
         pdsPut_PCH(u, "qos", "QOS_CPU");
         pdsPut_PCH(u, "source", "web1");
         pdsPut_PCH(u, "target", "total");
         pdsPut_INT(u, "sampletime", static_cast<int32_t>(now_));
         pdsPut_PCH(u, "samplevalue", "high");
         pdsPut_PDS(m, "udata", u);
         pdsDelete(u);
         return m;
       }()},
      {"NaN", QosSampleMessage("MBAD", nan, now_)},
      {"infinite", QosSampleMessage("MBAD", inf, now_)},
      {"negative infinite", QosSampleMessage("MBAD", -inf, now_)},
      {"time is text", time_as("yesterday")},
      {"no sample time", time_as(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = Flatten(c.message);
    int status = -1;
    std::vector<PDS*> out = plugin_.Run(0, {c.message}, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.message);
    EXPECT_EQ(Flatten(out[0]), before);
    for (PDS* m : out) pdsDelete(m);
  }
  int status = -1;
  plugin_.Run(2, {}, &status);  // persist
  EXPECT_FALSE(fs::exists(MetricsFile("MBAD")));
  EXPECT_TRUE(Logged("QoS message with a missing or invalid sample"));
}

// A sample is stored and evaluated whatever its time: a backlog weeks old,
// a robot clock a year ahead, a time long before the metric's first one.
TEST_F(PluginRowsTest, SamplesOfAnyTimeAreStoredAndEvaluated) {
  const int64_t week = 7 * 86400;
  int status = -1;
  for (int64_t time : {now_ - 10 * week, now_ + 52 * week, int64_t{100}}) {
    SCOPED_TRACE(time);
    std::vector<PDS*> out =
        plugin_.Run(0, {QosSampleMessage("MOLD", 95, time)}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.size(), 2u);  // the sample and its alarm
    for (PDS* m : out) pdsDelete(m);
  }
  plugin_.Run(2, {}, &status);  // persist
  metric_context* saved =
      read_context_from_pds(MetricsFile("MOLD").string().c_str());
  ASSERT_NE(saved, nullptr);
  uint64_t samples = 0;
  int_bucket_map_iter* it = int_bucket_map_iter_new(saved->buckets);
  int32_t slot = 0;
  sample_bucket* bucket = nullptr;
  while (int_bucket_map_iter_at_end(it) == 0) {
    int_bucket_map_iter_next(it, &slot, &bucket);
    samples += bucket->count;
  }
  int_bucket_map_iter_free(it);
  release_metric_context(saved);
  EXPECT_EQ(samples, 3u);
}

// A breach gives an alarm behind its sample, the next good sample a clear;
// other subjects pass on behind the QoS messages; unload saves the samples.
TEST_F(PluginRowsTest, SamplesAlarmsAndUnloadSaves) {
  PDS* other = pdsCreate();
  pdsPut_PCH(other, "subject", "alarm");
  int status = -1;
  std::vector<PDS*> out = plugin_.Run(
      0,
      {QosSampleMessage("MCPU", 50, now_), other,
       QosSampleMessage("MCPU", 95, now_)},
      &status);
  EXPECT_EQ(status, 0);
  std::vector<std::string> subjects;
  for (PDS* m : out) {
    char* s = nullptr;
    pdsGet_CPCH(m, "subject", &s);
    subjects.push_back(s != nullptr ? s : "");
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"QOS_MESSAGE", "QOS_MESSAGE",
                                                "alarm", "alarm"}));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3], other);
  PDS* udata = nullptr;
  ASSERT_EQ(pdsGet_PDS(out[2], "udata", &udata), 0);
  char* text = nullptr;
  int32_t level = -1;
  EXPECT_EQ(pdsGet_CPCH(udata, "message", &text), 0);
  EXPECT_STREQ(text, "CPU high");
  EXPECT_EQ(pdsGet_INT(udata, "level", &level), 0);
  EXPECT_EQ(level, 4);
  pdsDelete(udata);
  for (PDS* m : out) pdsDelete(m);

  out = plugin_.Run(0, {QosSampleMessage("MCPU", 40, now_)}, &status);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(pdsGet_PDS(out[1], "udata", &udata), 0);
  EXPECT_EQ(pdsGet_CPCH(udata, "message", &text), 0);
  EXPECT_STREQ(text, "CPU ok");
  EXPECT_EQ(pdsGet_INT(udata, "level", &level), 0);
  EXPECT_EQ(level, 0);
  pdsDelete(udata);
  for (PDS* m : out) pdsDelete(m);

  EXPECT_FALSE(fs::exists(MetricsFile("MCPU")));
  plugin_.Unload();
  ASSERT_TRUE(fs::exists(MetricsFile("MCPU")));
  // Loaded again, the samples are back: the forced baseline is their mean.
  ASSERT_EQ(plugin_.Configure(config_), 0);
  out = plugin_.Run(0, {QosSampleMessage("MCPU", 55, now_)}, &status);
  for (PDS* m : out) pdsDelete(m);
  out = plugin_.Run(1, {}, &status);  // the first run after loading
  ASSERT_EQ(out.size(), 1u);
  for (PDS* m : out) pdsDelete(m);
}

// Every on/off of publish_qos, publish_baseline and alarm, each in one
// batch with a sample that breaches, a definition, a message of another
// subject, one without a subject and a sample that clears: every message
// comes out once, in order, or is deleted (a message read after its
// deletion, deleted twice or never released fails the sanitizer build).
TEST_F(PluginRowsTest, EveryMessageLeavesTheRowOnceUnderEverySwitch) {
  plugin_.Unload();
  kox::test::WriteFile(config_, SwitchesConfig("koxqos"));
  ASSERT_EQ(plugin_.Configure(config_), 0);
  // Each input carries its name under "koxid"; new messages have none.
  auto named = [](PDS* message, const char* name) {
    pdsPut_PCH(message, "koxid", name);
    return message;
  };
  for (const Switches& s : AllSwitches()) {
    const std::string source = s.Source();
    const std::string met_id = "M" + source;
    SCOPED_TRACE(source);
    PDS* definition = pdsCreate();
    pdsPut_PCH(definition, "name", "QOS_CPU");
    pdsPut_PCH(definition, "unit", "%");
    PDS* bare = pdsCreate();
    pdsPut_PCH(bare, "prid", "koxqos");
    std::vector<PDS*> in = {
        named(QosSampleMessage(met_id.c_str(), 95, now_, source.c_str()),
              "breach"),
        named(MakeMessage(nullptr, definition, "koxqos", "QOS_DEFINITION"),
              "definition"),
        named(MakeMessage(nullptr, nullptr, "koxqos", "alarm"), "other"),
        named(bare, "no subject"),
        named(QosSampleMessage(met_id.c_str(), 40, now_, source.c_str()),
              "clear")};
    pdsDelete(definition);
    int status = -1;
    std::vector<PDS*> out = plugin_.Run(0, in, &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> seen;
    for (PDS* m : out) {
      char* text = nullptr;
      PDS* udata = nullptr;
      if (pdsGet_CPCH(m, "koxid", &text) == 0) {
        seen.push_back(text);
      } else if (pdsGet_CPDS(m, "udata", &udata) == 0 &&
                 pdsGet_CPCH(udata, "message", &text) == 0) {
        seen.push_back(text);
      } else {
        seen.push_back("?");
      }
      pdsDelete(udata);
      pdsDelete(m);
    }
    std::vector<std::string> expected;
    if (s.publish_qos) expected.push_back("breach");
    if (s.alarm) expected.push_back(source + " high");
    if (s.publish_qos) expected.push_back("clear");
    if (s.alarm) expected.push_back(source + " ok");
    expected.insert(expected.end(), {"definition", "other", "no subject"});
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(PluginRowsTest, RowArgumentsChecked) {
  PDS** out = nullptr;
  uint64_t out_n = 0;
  EXPECT_EQ(plugin_.row(0).handler(nullptr, 0, nullptr, &out, &out_n), 3);
  PDS* message = pdsCreate();
  PDS* in[] = {message};
  out_n = 2;  // a count without an array
  EXPECT_EQ(plugin_.row(0).handler(in, 1, nullptr, &out, &out_n), 3);
  pdsDelete(message);
}

}  // namespace
}  // namespace metricbase::test
