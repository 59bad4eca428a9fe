// metricbase end to end in the test spooler: samples posted by koxqos go
// through it, baselines, alarms and clears come out and are recorded, its
// bus commands answer with their access checks (the stand-in controller
// answers the checks), and its history survives a restart and, up to the
// last save, a kill.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kox/init.h"
#include "kox/pds.h"
#include "kox/request.h"
#include "switches.h"
#include "testsupport/delivered.h"
#include "testsupport/env_guard.h"
#include "testsupport/files.h"
#include "testsupport/fixtures.h"
#include "testsupport/program.h"
#include "testsupport/standin.h"
#include "testsupport/test_spooler.h"
#include "testsupport/wait.h"

namespace metricbase::test {
namespace {

namespace fs = std::filesystem;
using kox::test::ReadRecord;
using kox::test::WaitUntil;
using std::chrono::milliseconds;

// How long the tests wait for what the spooler delivers.
constexpr milliseconds kWait(20000);

// Top-level and udata elements as "key=value" (numbers as their text).
std::map<std::string, std::string> Fields(PDS* pds) {
  // Each element becomes one entry, and an element inside a nested PDS is keyed by its parent's
  // path plus a dot, so the samplevalue inside udata is read back as "udata.samplevalue".
  std::map<std::string, std::string> out;
  // The generic lambda is handed itself as `self` so that it can recurse into nested PDS values to
  // any depth, with prefixes chaining such as "a.b.".
  auto walk = [&](PDS* p, const std::string& prefix, auto& self) -> void {
    // Rewinding first makes the walk start at the first element even if the PDS was read from
    // before.
    pdsRewind(p);
    char* key = nullptr;
    int32_t type = 0;
    int64_t size = 0;
    char* data = nullptr;
    std::vector<std::string> nested;
    // The loop ends on a nonzero return or a null key, whichever comes first.
    while (pdsGetNext(p, &key, &type, &size, &data) == 0 && key != nullptr) {
      // Nested elements are only noted here and walked after this loop, so the scan of p's own
      // elements finishes before any nested PDS is fetched from p.
      if (type == PDS_PDS) {
        nested.push_back(key);
        continue;
      }
      // The value is taken as its raw bytes of the reported size, and text arrives with its
      // terminating NUL; the next line strips trailing NULs, so "koxqos\0" is stored as "koxqos".
      std::string value = data != nullptr ? std::string(data, size) : "";
      while (!value.empty() && value.back() == '\0') value.pop_back();
      // If a key appears twice at the same level, the later value replaces the earlier one in the
      // map.
      out[prefix + key] = value;
    }
    for (const std::string& k : nested) {
      PDS* view = nullptr;
      // A key whose nested PDS cannot be fetched is skipped silently; a fetched view is walked and
      // then deleted.
      if (pdsGet_CPDS(p, k.c_str(), &view) == 0) {
        self(view, prefix + k + ".", self);
        pdsDelete(view);
      }
    }
  };
  walk(pds, "", walk);
  return out;
}

// Each test gets a fresh controller and root; SetUp begins with no rules, and a test may call
// Begin again to replace both.
class MetricbaseSpoolhostTest : public ::testing::Test {
 protected:
  void SetUp() override { Begin({}); }
  void TearDown() override {
    // The host is stopped before the delivered messages are freed and the kox session ends.
    Kill(SIGTERM);
    for (PDS* pds : delivered_) pdsDelete(pds);
    koxEnd();
  }

  // A stand-in controller with the rules, the robot's root laid out, the
  // plug-in's configuration given (by default the metricbase.cfg fixture,
  // whose probe "koxqos" is the one koxqos posts as).
  void Begin(std::vector<std::string> rules, std::string config = "") {
    // Begin can run more than once per test, so the previous kox session is ended before a new one
    // is set up.
    koxEnd();
    kox::test::StandinOptions options;
    options.Spooler(false);
    for (std::string& r : rules) options.Rule(r);
    // The old controller is destroyed before the new one is made, so the two never exist at the
    // same time.
    standin_.reset();
    standin_ = std::make_unique<kox::test::Standin>(options);
    ASSERT_TRUE(standin_->ok()) << standin_->error();
    root_ = standin_->root();
    fs::create_directories(root_ / "robot");
    fs::create_directories(root_ / "ktlcache");
    kox::test::WriteFile((root_ / "ktlcache" / ".robot_device_id").string(),
                         "DDEMO");
    // An empty config selects the fixture, so an empty configuration text cannot be written
    // through this parameter.
    if (config.empty()) {
      config = kox::test::ReadFile(
          kox::test::FixturePath("metricbase.cfg").string());
    }
    kox::test::WriteFile((root_ / "robot" / "mb.cfg").string(), config);
    // koxInit runs only after the controller and the robot's files exist.
    ASSERT_EQ(koxInit(), 0);
  }

  fs::path Out(const char* name) const { return root_ / name; }

  // unit_ms is passed as -u, and the intervals scale with it: with 50 ms, 60 units give baselines
  // every 3 s and 5 units give housekeeping every 250 ms. Delivered messages go to out.pds and
  // out.txt under the root.
  void Start(int unit_ms) {
    ASSERT_TRUE(spooler_.Start(SPOOLHOST_PATH,
                               {"-p", METRICBASE_PLUGIN_PATH, "-c", "mb.cfg",
                                "-s", "setup", "-u", std::to_string(unit_ms),
                                "-r", Out("out.pds").string(), "-t",
                                Out("out.txt").string(), "-d", "5"},
                               root_))
        << spooler_.error();
    // The post port is known only after the host has started, so the senders' KOX_SPOOLER_PORT is
    // set here, after Start.
    env_.Set("KOX_SPOOLER_PORT", std::to_string(spooler_.post_port()));
  }

  // Ends the host with the signal (bounded); its exit code, -1 when killed.
  int Kill(int signal) { return spooler_.Stop(signal); }

  // The source is passed both as -s and as -N, so every source name yields its own metric.
  void Sample(const std::string& source, int value) {
    Send(KOXQOS_PATH, {"-q", "QOS_CPU", "-s", source, "-t", "total", "-v",
                       std::to_string(value), "-i", "60", "-T", "1.1", "-N",
                       source, "-M", "1.1:1"});
  }
  // Runs a sender program against the host; it must succeed.
  void Send(const char* program, std::vector<std::string> args) {
    kox::test::ProgramResult r = kox::test::RunProgram(program, args, root_);
    ASSERT_EQ(r.exit_code, 0) << program << ": " << r.err;
  }

  // The file is read afresh on each call, so the WaitUntil polls see lines written since the last
  // one.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(kox::test::ReadFile(Out("out.txt").string()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t CountLines(const std::string& part) {
    size_t n = 0;
    // A line counts once, however many times it contains the part.
    for (const std::string& l : Lines()) n += l.find(part) != std::string::npos;
    return n;
  }

  // The request's return code is passed back unchanged; a reply is filled only when the caller
  // gives a pointer for it.
  int Command(const char* command, std::map<std::string, std::string> args,
              PDS** reply = nullptr) {
    PDS* body = pdsCreate();
    for (const auto& [k, v] : args) pdsPut_PCH(body, k.c_str(), v.c_str());
    int rc = koxRequest("127.0.0.1", spooler_.command_port(), command, body,
                        reply, 10);
    pdsDelete(body);
    return rc;
  }

  // The stored context of the metric as the info command gives it.
  std::map<std::string, std::string> Context(const std::string& met_id) {
    // EXPECT rather than ASSERT, so a failed command yields an empty map and the caller's
    // comparison fails instead.
    PDS* reply = nullptr;
    EXPECT_EQ(Command("metric_metricbase_info", {{"metid", met_id}}, &reply),
              0);
    std::map<std::string, std::string> fields;
    if (reply != nullptr) fields = Fields(reply);
    pdsDelete(reply);
    return fields;
  }

  // Returns the met_id of the first QOS_MESSAGE in the record, or an empty string if there is
  // none; every message read is deleted.
  std::string MetId() {
    std::string met_id;
    for (PDS* m : ReadRecord(Out("out.pds").string())) {
      std::map<std::string, std::string> f = Fields(m);
      pdsDelete(m);
      if (met_id.empty() && f["subject"] == "QOS_MESSAGE") met_id = f["met_id"];
    }
    return met_id;
  }

  std::unique_ptr<kox::test::Standin> standin_;
  kox::test::EnvGuard env_;
  fs::path root_;
  kox::test::TestSpooler spooler_;
  std::vector<PDS*> delivered_;
};

TEST_F(MetricbaseSpoolhostTest, SamplesInBaselinesAlarmsAndClearsOut) {
  // 50 ms units make the interval rows fire quickly enough for the waits below.
  Start(50);  // baselines every 3 s, housekeeping every 250 ms
  const int64_t start = std::time(nullptr);
  Sample("web1", 50);
  Sample("web1", 95);
  Sample("web1", 40);
  // Only 95 breaches, so the two alarm lines are the alarm for 95 and the clear for 40.
  ASSERT_TRUE(
      WaitUntil([&] { return CountLines("subject=alarm") >= 2; }, kWait));
  // The command produces baselines without waiting for the interval.
  ASSERT_EQ(Command("metric_plugin_produce_baselines", {}), 0);
  ASSERT_TRUE(
      WaitUntil([&] { return CountLines("QOS_BASELINE") >= 1; }, kWait));
  // A zero exit code after SIGTERM means the host ended normally; the record is read only after
  // that, when nothing more is being written to it.
  ASSERT_EQ(Kill(SIGTERM), 0);
  delivered_ = ReadRecord(Out("out.pds").string());
  const int64_t end = std::time(nullptr);

  std::vector<std::map<std::string, std::string>> qos, alarms, baselines;
  for (PDS* m : delivered_) {
    std::map<std::string, std::string> f = Fields(m);
    if (f["subject"] == "QOS_MESSAGE") qos.push_back(f);
    if (f["subject"] == "alarm") alarms.push_back(f);
    if (f["subject"] == "QOS_BASELINE") baselines.push_back(f);
  }
  ASSERT_EQ(qos.size(), 3u);
  ASSERT_EQ(alarms.size(), 2u);
  ASSERT_GE(baselines.size(), 1u);
  const std::string met_id = qos[0]["met_id"];
  ASSERT_FALSE(met_id.empty());
  // The six decimals are how the sample values read back as text.
  const char* values[] = {"50.000000", "95.000000", "40.000000"};
  for (size_t i = 0; i < 3; ++i) {  // published unchanged
    SCOPED_TRACE(i);
    EXPECT_EQ(qos[i]["prid"], "koxqos");
    EXPECT_EQ(qos[i]["met_id"], met_id);
    EXPECT_EQ(qos[i]["udata.qos"], "QOS_CPU");
    EXPECT_EQ(qos[i]["udata.source"], "web1");
    EXPECT_EQ(qos[i]["udata.target"], "total");
    EXPECT_EQ(qos[i]["udata.samplevalue"], values[i]);
  }
  // A timestamp counts if it falls between the seconds read before the first sample and after the
  // stop, both bounds included.
  auto in_run = [&](const std::string& t) {
    int64_t v = std::atoll(t.c_str());
    return v >= start && v <= end;
  };
  const std::string key = met_id + "-STATIC-0";
  // The alarms keep their delivery order: the first is the breach, the second the clear.
  std::map<std::string, std::string> alarm = alarms[0], clear = alarms[1];
  EXPECT_TRUE(in_run(alarm["koxts"])) << alarm["koxts"];
  alarm.erase("koxts");
  // The exact map comparison fails on any missing field or any extra one, once koxts has been
  // checked and removed.
  EXPECT_EQ(alarm, (std::map<std::string, std::string>{
                       {"subject", "alarm"},
                       {"origin", "spoolhost"},
                       {"met_id", met_id},
                       {"suppression", "y+000000000#" + key},
                       {"supp_key", key},
                       {"udata.message", "CPU high"},
                       {"udata.level", "4"}}));
  EXPECT_TRUE(in_run(clear["koxts"])) << clear["koxts"];
  clear.erase("koxts");
  EXPECT_EQ(clear,
            (std::map<std::string, std::string>{{"subject", "alarm"},
                                                {"origin", "spoolhost"},
                                                {"prid", "koxqos"},
                                                {"met_id", met_id},
                                                {"dev_id", "DDEMO"},
                                                {"supp_key", key},
                                                {"udata.message", "CPU ok"},
                                                {"udata.level", "0"}}));
  // b is taken by value, so erasing its times leaves the baselines vector unchanged.
  for (std::map<std::string, std::string> b : baselines) {
    EXPECT_TRUE(in_run(b["udata.sampletime"])) << b["udata.sampletime"];
    EXPECT_TRUE(in_run(b["koxts"])) << b["koxts"];
    b.erase("udata.sampletime");
    b.erase("koxts");
    // The hour that just ended has no samples: its baseline is 0.
    EXPECT_EQ(b, (std::map<std::string, std::string>{
                     {"subject", "QOS_BASELINE"},
                     {"prid", "zorventa"},
                     {"origin", "spoolhost"},
                     {"met_id", met_id},
                     {"udata.samplevalue", "0.000000"},
                     {"udata.qos", "QOS_CPU"},
                     {"udata.interval", "3600"},
                     {"udata.source", "web1"},
                     {"udata.target", "total"},
                     {"udata.message_src_prid", "spooler"}}));
  }
}

// Every on/off of publish_qos, publish_baseline and alarm as the spooler
// feeds the plug-in: samples that breach and clear, a definition, an alarm
// and a post without a subject each leave the host once or are counted as
// filtered, and the host (under the sanitizers in that build) ends cleanly.
TEST_F(MetricbaseSpoolhostTest, EveryMessageLeavesOnceUnderEverySwitch) {
  // Begin replaces the SetUp setup with the switches configuration before the host starts.
  Begin({}, SwitchesConfig("koxqos"));
  Start(1000);
  // The definition, the koxalarm alarm and the post without a subject each count once, whatever
  // the switches.
  std::map<std::string, int> expected = {
      {"QOS_DEFINITION", 1}, {"alarm disk check", 1}, {"no subject", 1}};
  int filtered = 0;
  for (const Switches& s : AllSwitches()) {
    const std::string source = s.Source();
    Sample(source, 95);
    Sample(source, 40);
    // Two samples per combination: with publish_qos off, both count as filtered instead of being
    // delivered.
    if (s.publish_qos) expected["QOS_MESSAGE " + source] = 2;
    if (!s.publish_qos) filtered += 2;
    if (s.alarm) expected["alarm " + source + " high"] = 1;
    if (s.alarm) expected["alarm " + source + " ok"] = 1;
  }
  Send(KOXQOSDEFINITION_PATH, {"-q", "QOS_CPU", "-d", "CPU", "-u", "%"});
  Send(KOXALARM_PATH, {"-l", "2", "disk check"});
  PDS* body = pdsCreate();
  pdsPut_PCH(body, "note", "no subject");
  EXPECT_EQ(koxRequest("127.0.0.1", spooler_.post_port(), "post", body,
                       nullptr, 10),
            0);
  pdsDelete(body);
  size_t total = 0;
  for (const auto& [kind, n] : expected) total += n;
  // Each expected message is one line in out.txt, so the wait ends once at least their total has
  // been written.
  ASSERT_TRUE(WaitUntil([&] { return Lines().size() >= total; }, kWait));
  PDS* reply = nullptr;
  ASSERT_EQ(Command("metric_plugin_info", {}, &reply), 0);
  std::map<std::string, std::string> info = Fields(reply);
  pdsDelete(reply);
  // Three switches give eight combinations with two samples each, so 16 samples are processed.
  EXPECT_EQ(info["qos_msgs_processed"], "16");
  EXPECT_EQ(info["qos_msgs_filtered"], std::to_string(filtered));
  ASSERT_EQ(Kill(SIGTERM), 0);

  std::map<std::string, int> delivered;
  for (PDS* m : ReadRecord(Out("out.pds").string())) {
    std::map<std::string, std::string> f = Fields(m);
    pdsDelete(m);
    // A message without a subject is tallied under the same name that the expected map gives the
    // bare post.
    std::string kind = f.count("subject") ? f["subject"] : "no subject";
    if (kind == "QOS_MESSAGE") kind += " " + f["udata.source"];
    if (kind == "alarm") kind += " " + f["udata.message"];
    ++delivered[kind];
  }
  EXPECT_EQ(delivered, expected);
}

// The state-changing commands need access index 3; the others are open.
TEST_F(MetricbaseSpoolhostTest, CommandsAndTheirAccessChecks) {
  struct Case {
    const char* command;
    std::map<std::string, std::string> args;
    int allowed;   // status when the controller allows
    bool checked;  // refused when it denies
  } cases[] = {
      {"metric_plugin_info", {}, 0, false},
      {"metric_plugin_get_config", {{"probe", "koxqos"}}, 0, false},
      {"metric_plugin_get_config", {{"probe", "nosuch"}}, 3, false},
      {"metric_metricbase_info", {{"metid", "MNONE"}}, 0, false},
      {"metric_plugin_get_metrics", {}, 0, false},
      {"reconfig_plugin", {{"probe", "koxqos"}}, 0, true},
      {"reconfig_plugin", {}, 3, true},
      {"metric_plugin_produce_baselines", {}, 0, true},
      {"metric_plugin_persist", {}, 0, true},
      {"metric_plugin_clear_alarms", {{"probe", "koxqos"}}, 0, true},
      {"metric_plugin_clear_alarms", {{"probe", ""}}, 3, true},
  };
  // In this first pass, the controller allows every access check.
  Start(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Command(c.command, c.args), c.allowed);
  }
  PDS* reply = nullptr;
  ASSERT_EQ(Command("metric_plugin_info", {}, &reply), 0);
  std::map<std::string, std::string> info = Fields(reply);
  pdsDelete(reply);
  EXPECT_EQ(info["version"], "7.96");
  EXPECT_EQ(info["build_number"], "7.96.3413");
  EXPECT_EQ(info["build_date"], "Oct 18 2018");
  // No sample has been sent in this run, so no metric is stored.
  EXPECT_EQ(info["stored_metrics"], "0");
  // Exactly these keys, in this order.
  ASSERT_EQ(Command("metric_plugin_info", {}, &reply), 0);
  std::vector<std::string> keys;
  pdsRewind(reply);
  char* key = nullptr;
  int32_t type = 0;
  int64_t size = 0;
  char* data = nullptr;
  while (pdsGetNext(reply, &key, &type, &size, &data) == 0 && key != nullptr)
    keys.push_back(key);
  pdsDelete(reply);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "version", "build_number", "build_date", "alarms_sent",
                      "currently_open_alarms", "qos_msgs_processed",
                      "qos_msgs_filtered", "tracked_metrics", "stored_metrics",
                      "current_hour"}));
  // The first host is stopped before Begin replaces the controller with one that answers with the
  // rule.
  Kill(SIGTERM);

  // With this rule, the controller answers verify_login with status 13, which the checked commands
  // must treat as a refusal.
  Begin({"on controller verify_login status=13"});
  Start(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    int rc = Command(c.command, c.args);
    // A refusal must differ from the allowed status too: for cases whose allowed status is 3, this
    // shows that the failure is not just the argument error.
    if (c.checked) {
      EXPECT_NE(rc, 0);
      EXPECT_NE(rc, c.allowed);
    } else {
      EXPECT_EQ(rc, c.allowed);
    }
  }
}

TEST_F(MetricbaseSpoolhostTest, RestartKeepsEveryMetricsHistory) {
  Start(1000);
  Sample("web1", 50);
  Sample("web2", 60);
  Sample("web1", 70);
  // web1 and web2 give two metrics, whose IDs are collected from the three records.
  ASSERT_TRUE(WaitUntil([&] { return CountLines("QOS_MESSAGE") >= 3; }, kWait));
  std::map<std::string, std::map<std::string, std::string>> before;
  for (PDS* m : ReadRecord(Out("out.pds").string())) {
    std::map<std::string, std::string> f = Fields(m);
    pdsDelete(m);
    before[f["met_id"]] = {};
  }
  ASSERT_EQ(before.size(), 2u);
  // Each context is read while the host runs and is compared after a SIGTERM restart, so the stop
  // must have saved every metric.
  for (auto& [id, fields] : before) fields = Context(id);
  ASSERT_EQ(Kill(SIGTERM), 0);
  Start(1000);
  for (auto& [id, fields] : before) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(fields.empty());
    EXPECT_EQ(Context(id), fields);
  }
}

TEST_F(MetricbaseSpoolhostTest, KillLosesOnlySamplesSinceTheLastSave) {
  Start(1000);
  Sample("web1", 50);
  Sample("web1", 60);
  ASSERT_TRUE(WaitUntil([&] { return CountLines("QOS_MESSAGE") >= 2; }, kWait));
  const std::string met_id = MetId();
  // The explicit persist fixes what a kill may keep; the later 70 sample changes the live context,
  // as the next check confirms.
  ASSERT_EQ(Command("metric_plugin_persist", {}), 0);
  std::map<std::string, std::string> saved = Context(met_id);
  ASSERT_FALSE(saved.empty());
  Sample("web1", 70);
  ASSERT_TRUE(WaitUntil([&] { return CountLines("QOS_MESSAGE") >= 3; }, kWait));
  EXPECT_NE(Context(met_id), saved);
  // The return is not checked, since SIGKILL gives -1 and the host has no chance to save.
  Kill(SIGKILL);
  Start(1000);
  EXPECT_EQ(Context(met_id), saved);
}

}  // namespace
}  // namespace metricbase::test
