// spoolhost with the test plug-in: posts in, delivered messages out, the
// interval row on the test time unit, the orderly stop, and the start-up
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kox/alarm.h"
#include "kox/init.h"
#include "kox/pds.h"
#include "kox/request.h"
#include "kox/session.h"
#include "kox/status.h"
#include "testsupport/delivered.h"
#include "testsupport/env_guard.h"
#include "testsupport/files.h"
#include "testsupport/program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_spooler.h"
#include "testsupport/wait.h"

namespace kox::spoolhost {

using test::ReadRecord;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// How long the tests wait for what the spooler delivers.
constexpr milliseconds kWait(15000);

// Splits text at each newline. Empty text gives no lines, and a last line without a newline still
// counts.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Text(PDS* pds, const char* key) {
  char* text = nullptr;
  if (pds == nullptr || pdsGet_CPCH(pds, key, &text) != 0 || text == nullptr) {
    return "<none>";
  }
  return text;
}

// Starts at -1 and ignores the return code, so a key that pdsGet_INT does not fill reads as -1.
// The tests use that for "not set".
int Int(PDS* pds, const char* key) {
  int32_t value = -1;
  pdsGet_INT(pds, key, &value);
  return value;
}

// Each test gets its own temporary folder as KOX_ROOT. Start launches the host there through
// TestSpooler, and TearDown stops it before freeing delivered messages and calling koxEnd.
class SpoolhostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KOX_ROOT", dir_.path().string());
    env_.Set("KOX_CONTROLLER_PORT", "1");  // no controller: no waiting
    // Runs after the environment is set, so koxInit sees the temporary KOX_ROOT.
    ASSERT_EQ(koxInit(), 0);
  }
  void TearDown() override {
    // Stops the host here as well, for tests that failed before StopAndCollect; delivered PDSs are
    // freed before koxEnd.
    Stop();
    for (PDS* pds : delivered_) pdsDelete(pds);
    koxEnd();
  }

  // The folder where the plug-in writes test_plugin.trace.
  fs::path Work() const { return dir_.path() / "robot"; }

  // Starts the host with the test plug-in; waits until it listens.
  void Start(const std::vector<std::string>& extra) {
    // "-r out.pds" and "-t out.txt" name the delivered record and its text lines, which
    // StopAndCollect and DeliveredLines read. Extra arguments come after these.
    std::vector<std::string> args = {"-p", TEST_PLUGIN_PATH, "-r",
                                     "out.pds", "-t", "out.txt", "-d", "5"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(spooler_.Start(SPOOLHOST_PATH, args, dir_.path()))
        << spooler_.error();
    post_port_ = spooler_.post_port();
  }

  // SIGTERM and a bounded wait; the exit code (-1 killed or crashed).
  int Stop() { return spooler_.Stop(); }

  // Posts one message on a new connection: the status; the id in *id.
  int Post(const char* subject, PDS* data, std::string* id) {
    // Uses a new session per call; rc stays -1 when the session or the connection fails.
    KoxSession* session = koxSessionNew();
    if (session == nullptr) return -1;
    int rc = -1;
    if (koxSessionConnect(session, "127.0.0.1", post_port_, 5) == 0) {
      char* raw = nullptr;
      rc = koxSessionPostMessage(session, subject, 1, nullptr, data, &raw);
      // The id is copied before koxFree releases the raw text.
      if (raw != nullptr) *id = raw;
      koxFree(raw);
    }
    koxSessionFree(session);
    return rc;
  }

  // Polled until enough lines appear, because delivery runs apart from the post replies.
  size_t DeliveredLines() {
    return Lines(test::ReadFile((dir_.path() / "out.txt").string())).size();
  }

  // Stops the host and reads back what it delivered.
  void StopAndCollect() {
    // Stop must return exit code 0, and out.pds is read only after the host has ended.
    ASSERT_EQ(Stop(), 0);
    delivered_ = ReadRecord((dir_.path() / "out.pds").string());
  }

  std::vector<std::string> Trace() {
    return Lines(test::ReadFile((Work() / "test_plugin.trace").string()));
  }

  test::TempDir dir_;
  test::EnvGuard env_;
  test::TestSpooler spooler_;
  int post_port_ = 0;
  std::vector<PDS*> delivered_;
};

// Of the four posts, only the two QOS_MESSAGEs carry data that the plug-in marks and counts. The
// alarm post and the QOS_DEFINITION post must come out untouched.
TEST_F(SpoolhostTest, PostsGoThroughTheMessageRow) {
  Start({"-s", "setup"});
  struct Input {
    const char* subject;
    const char* qos;  // nullptr: no data
  } posts[] = {{"QOS_MESSAGE", "QOS_CPU"},
               {"alarm", nullptr},
               {"QOS_MESSAGE", "QOS_DISK"},
               {"QOS_DEFINITION", "QOS_CPU"}};
  std::vector<std::string> ids;
  for (const Input& p : posts) {
    SCOPED_TRACE(p.subject);
    PDS* data = nullptr;
    if (p.qos != nullptr) {
      data = pdsCreate();
      pdsPut_PCH(data, "qos", p.qos);
      pdsPut_INT(data, "samplevalue", 12);
    }
    std::string id;
    EXPECT_EQ(Post(p.subject, data, &id), 0);
    // rfind with position 0 checks a prefix: every id must begin with "SH".
    EXPECT_EQ(id.rfind("SH", 0), 0u) << id;
    ids.push_back(id);
    pdsDelete(data);
  }
  std::sort(ids.begin(), ids.end());
  // After sorting, std::unique finds no adjacent duplicate only when all four ids differ.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());  // fresh ids
  ASSERT_TRUE(test::WaitUntil([&] { return DeliveredLines() >= 4; }, kWait));
  StopAndCollect();
  ASSERT_EQ(delivered_.size(), 4u);

  // What each delivered message carries, by the id its post was given.
  std::map<std::string, PDS*> by_id;
  // Four map entries show that the four delivered messages carry distinct koxid values.
  for (PDS* m : delivered_) by_id[Text(m, "koxid")] = m;
  ASSERT_EQ(by_id.size(), 4u);
  int seen = 0;
  for (PDS* m : delivered_) {
    const std::string subject = Text(m, "subject");
    SCOPED_TRACE(subject);
    EXPECT_EQ(Text(m, "origin"), "spoolhost");
    EXPECT_EQ(Text(m, "cmd"), "<none>");  // transport keys are gone
    EXPECT_EQ(Text(m, "mtype"), "<none>");
    PDS* udata = nullptr;
    ASSERT_EQ(pdsGet_PDS(m, "udata", &udata), 0);
    if (subject == "QOS_MESSAGE") {
      // plugin_seen is summed so the check does not depend on delivery order.
      seen += Int(m, "plugin_seen");
      EXPECT_EQ(Text(udata, "stage"), "mark");
      EXPECT_NE(Text(udata, "qos"), "<none>");
      EXPECT_EQ(Int(udata, "samplevalue"), 12);
    } else {
      EXPECT_EQ(Int(m, "plugin_seen"), -1);  // passed on unchanged
      EXPECT_EQ(Text(udata, "stage"), "<none>");
    }
    pdsDelete(udata);
  }
  EXPECT_EQ(seen, 1 + 2);  // the two QOS_MESSAGEs were numbered 1 and 2
}

// With "-c spool.cfg", "-u 10" sets the time unit to 10 ms, so an interval of 3 ticks every 30 ms.
TEST_F(SpoolhostTest, IntervalRowRunsOnTheTestUnitAndStopIsOrderly) {
  // Interval 3 in units of 10 ms.
  Start({"-s", "setup", "-u", "10", "-c", "spool.cfg"});
  // Waits for at least three TICK lines; more may arrive before the stop.
  ASSERT_TRUE(test::WaitUntil([&] { return DeliveredLines() >= 3; }, kWait));
  StopAndCollect();
  ASSERT_GE(delivered_.size(), 3u);
  for (size_t i = 0; i < delivered_.size(); ++i) {
    PDS* m = delivered_[i];
    EXPECT_EQ(Text(m, "subject"), "TICK");
    EXPECT_EQ(Text(m, "prid"), "test_plugin");
    EXPECT_EQ(Text(m, "origin"), "spoolhost");
    PDS* udata = nullptr;
    ASSERT_EQ(pdsGet_PDS(m, "udata", &udata), 0);
    // Ticks count from 1 in delivery order, so message i carries tick i + 1.
    EXPECT_EQ(Int(udata, "tick"), static_cast<int>(i + 1));
    pdsDelete(udata);
  }
  // The plug-in's relative paths land under the root; the calls came in
  // the host's order, and no row ran after the unload.
  std::vector<std::string> expected = {
      "configureEx spool.cfg setup host constructor", "register_callbacks",
      "unregister_callbacks",
      "unload messages=0 ticks=" + std::to_string(delivered_.size())};
  // The unload line reports as many ticks as were delivered, so none was made after unloading or
  // lost.
  EXPECT_EQ(Trace(), expected);
}

TEST_F(SpoolhostTest, PluginCommandIsAnsweredOverTheBus) {
  Start({"-s", "setup"});
  PDS* data = pdsCreate();
  pdsPut_PCH(data, "qos", "QOS_CPU");
  std::string id;
  ASSERT_EQ(Post("QOS_MESSAGE", data, &id), 0);
  pdsDelete(data);
  ASSERT_TRUE(test::WaitUntil([&] { return DeliveredLines() >= 1; }, kWait));
  // Commands go to their own port, apart from post_port_.
  const int command_port = spooler_.command_port();
  PDS* reply = nullptr;
  ASSERT_EQ(koxRequest("127.0.0.1", command_port, "test_plugin_stats", nullptr,
                       &reply, 10),
            0);
  // messages is 1 for the one post; ticks is 0 because no TICK was made in this run.
  EXPECT_EQ(Int(reply, "messages"), 1);
  EXPECT_EQ(Int(reply, "ticks"), 0);
  pdsDelete(reply);
  // An unknown command is answered with KOX_COMMAND_NOT_FOUND.
  EXPECT_EQ(koxRequest("127.0.0.1", command_port, "no_such_command", nullptr,
                       nullptr, 10),
            KOX_COMMAND_NOT_FOUND);
  StopAndCollect();
  EXPECT_EQ(delivered_.size(), 1u);
}

// Each case runs the program to its end, not through TestSpooler. It then checks the exit code and
// that standard error is one line starting with the program path and the expected text.
TEST_F(SpoolhostTest, StartUpFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool root;
    int exit_code;
    std::string err;  // the start of the one line on standard error
  } cases[] = {
      {"missing library",
       {"-p", "/nonexistent/plugin"},
       true,
       1,
       ": could not load the plug-in /nonexistent/plugin: "
       "/nonexistent/plugin.so: "},
      {"configuration refused",
       {"-p", TEST_PLUGIN_PATH, "-s", "refuse"},
       true,
       1,
       std::string(": could not configure the plug-in ") + TEST_PLUGIN_PATH +
           " with section refuse of spoolhost.cfg: the plug-in refused the "
           "configuration or gave a broken row table"},
      {"a row count beyond the table",
       {"-p", TEST_PLUGIN_PATH, "-s", "broken"},
       true,
       1,
       std::string(": could not configure the plug-in ") + TEST_PLUGIN_PATH +
           " with section broken of spoolhost.cfg: "},
      {"no plug-in", {"-s", "setup"}, true, 1, ""},
      {"no KOX_ROOT", {"-p", TEST_PLUGIN_PATH}, false, 1,
       ": KOX_ROOT is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvGuard env;
    // Only the "no KOX_ROOT" case unsets the variable, through its own EnvGuard.
    if (!c.root) env.Unset("KOX_ROOT");
    test::ProgramResult r =
        test::RunProgram(SPOOLHOST_PATH, c.args, dir_.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // An empty err means the case only checks the exit code; "no plug-in" prints the usage text.
    if (c.err.empty()) continue;  // the usage text
    // The expected text is a prefix. For "missing library" it ends at ".so: ", so the loader's own
    // message may follow.
    EXPECT_EQ(r.err.rfind(std::string(SPOOLHOST_PATH) + c.err, 0), 0u)
        << r.err;
    // Exactly one newline means exactly one line of error output.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
}  // namespace kox::spoolhost
