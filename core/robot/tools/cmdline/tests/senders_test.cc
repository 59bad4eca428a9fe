// The three senders run as programs against the stand-in controller and
// spooler: for each command line the exit code, what the program printed
// and exactly what the spooler received.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kox/ci.h"
#include "kox/status.h"
#include "testsupport/env_guard.h"
#include "testsupport/files.h"
#include "testsupport/program.h"
#include "testsupport/saves.h"
#include "testsupport/standin.h"
#include "testsupport/temp_dir.h"

namespace kox::cmdline {
namespace {

namespace fs = std::filesystem;
using test::Standin;
using test::StandinElement;
using test::StandinFrame;
using test::StandinOptions;

// The room koxqos has for a timer file's name, its terminating zero
// included.
constexpr size_t kTimerNameLimit = 2048;

// Written as the robot's device id into the store of each Check run; Render turns it back into
// "<dev>".
constexpr char kDeviceId[] = "D0123456789ABCDEF0123456789ABCDEF";

// The id of the remote device "host1" seen from this robot, its name taken
// as its address (KOX_CI_NOLOOKUP).
std::string RemoteDeviceId() {
  // The key is built from the same robot id and remote name "host1" that the remote-item cases
  // pass, so a dev_id equal to it renders as "<host1>".
  char id[40] = "";
  ciCreateKey('D', kDeviceId, "host1", nullptr, id, sizeof id);
  return id;
}

using Result = test::ProgramResult;
using test::ReadFile;
using test::RunProgram;

std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// An element as "key=text", "key" for one of size 0, "key={...}" for
// nested elements; values that change from run to run become a marker.
std::string Render(const StandinElement& e) {
  if (!e.nested.empty()) {
    std::string text = e.key + "={";
    for (size_t i = 0; i < e.nested.size(); ++i)
      text += (i ? "," : "") + Render(e.nested[i]);
    return text + "}";
  }
  if (e.size == 0) return e.key;
  std::string value = e.Text();
  // Static, so the pattern is compiled once for all elements rendered.
  static const std::regex metric_id("M[0-9A-F]{32}");
  if (e.key == "dev_id" && value == kDeviceId) value = "<dev>";
  if (e.key == "dev_id" && value == RemoteDeviceId()) value = "<host1>";
  if (e.key == "met_id" && std::regex_match(value, metric_id)) value = "<met>";
  // A sampletime within ten minutes of the test's clock renders as "<now>", so posts made during
  // the run compare equal while a time far from now keeps its digits and fails the comparison.
  if (e.key == "sampletime" &&
      std::abs(std::atoll(value.c_str()) - std::time(nullptr)) < 600) {
    value = "<now>";
  }
  return e.key + "=" + value;
}

std::vector<std::string> RenderData(const StandinFrame& frame) {
  std::vector<std::string> out;
  for (const StandinElement& e : frame.data) out.push_back(Render(e));
  return out;
}

// The header elements a post's receivers go by.
std::vector<std::string> RenderHeader(const StandinFrame& frame) {
  std::vector<std::string> out;
  for (const StandinElement& e : frame.header) {
    // Keys are matched while walking the frame's header, so the output follows the frame's order;
    // header elements not listed here never enter the comparison.
    for (const char* key :
         {"subject", "pri", "dev_id", "met_id", "suppression", "prid"}) {
      if (e.key == key) out.push_back(Render(e));
    }
  }
  return out;
}

// Only "post" frames the spooler received, oldest first; controller traffic is left out.
std::vector<StandinFrame> Posts(const Standin& standin) {
  std::vector<StandinFrame> posts;
  for (const StandinFrame& f : standin.FramesOf("spooler"))
    if (f.Cmd() == "post") posts.push_back(f);
  return posts;
}

// True when any frame the controller received carried `cmd`.
bool Asked(const Standin& standin, const char* cmd) {
  for (const StandinFrame& f : standin.FramesOf("controller"))
    if (f.Cmd() == cmd) return true;
  return false;
}

// A command line and what must come of it.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  // Empty means the run must post nothing at all; `data` is then not looked at.
  std::vector<std::string> header;  // empty: nothing may be posted
  std::vector<std::string> data;
  std::string out_has = "";         // text the standard output must hold
  // Each line is handed to StandinOptions::Rule, e.g. "on spooler post status=7" to make the
  // spooler refuse.
  std::vector<std::string> rules = {};  // stand-in script
  // With false, KOX_ROOT is unset for the run so the program has to find its root through the
  // controller.
  bool keep_root = true;            // false: KOX_ROOT is unset
  std::vector<std::pair<std::string, std::string>> env = {};
  std::string err = "";             // the standard error output, exactly
};

// Starts a stand-in with a store that holds the robot's device id, runs
// the case in a fresh folder and checks it.
void Check(const std::string& program, const Case& c) {
  SCOPED_TRACE(c.name);
  StandinOptions options;
  for (const std::string& rule : c.rules) options.Rule(rule);
  Standin standin(options);
  ASSERT_TRUE(standin.ok()) << standin.error();
  // The device id file in the store's ktlcache folder gives the program the robot's id, which item
  // cases expect to see as dev_id=<dev>.
  fs::create_directories(standin.root() / "ktlcache");
  std::ofstream(standin.root() / "ktlcache" / ".robot_device_id")
      << kDeviceId;
  test::EnvGuard env;
  if (!c.keep_root) env.Unset("KOX_ROOT");
  for (const auto& [name, value] : c.env) env.Set(name, value);
  // A fresh working folder keeps timer files and other leftovers of one case away from the next.
  test::TempDir cwd;
  Result r = RunProgram(program, c.args, cwd.path());
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  EXPECT_EQ(r.err,
            Replace(c.err, "<spooler>",
                    "127.0.0.1:" + std::to_string(standin.spooler_port())));
  if (!c.out_has.empty()) {
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
  }
  std::vector<StandinFrame> posts = Posts(standin);
  // With no header expected, any post at all fails the case.
  if (c.header.empty()) {
    EXPECT_TRUE(posts.empty());
    return;
  }
  ASSERT_FALSE(posts.empty()) << r.out << r.err;
  // Only the last post is compared; earlier posts of the same run are not checked.
  EXPECT_EQ(RenderHeader(posts.back()), c.header);
  EXPECT_EQ(RenderData(posts.back()), c.data);
  // A post filed under a metric must have left "<met_id>.met" in the store's ktlcache folder.
  const StandinElement* met = posts.back().Header("met_id");
  if (met != nullptr && !met->Text().empty()) {
    EXPECT_TRUE(fs::exists(standin.root() / "ktlcache" /
                           (met->Text() + ".met")));
  }
}

// Arguments come in the order head, the required names, tail; Qos({"-i", "60"}) gives -q QOS_CPU
// -s src -t tgt -i 60.
std::vector<std::string> Qos(std::vector<std::string> tail,
                             std::vector<std::string> head = {}) {
  std::vector<std::string> args = head;
  for (const char* a : {"-q", "QOS_CPU", "-s", "src", "-t", "tgt"})
    args.push_back(a);
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

// With an item the post also carries dev_id and met_id between pri and prid.
std::vector<std::string> QosHeader(bool item = false) {
  if (item)
    return {"subject=QOS_MESSAGE", "pri=1", "dev_id=<dev>", "met_id=<met>",
            "prid=koxqos"};
  return {"subject=QOS_MESSAGE", "pri=1", "prid=koxqos"};
}

// A periodic sample has sampletype 0 plus stdev and a rate of 60, matching the "-i 60" those cases
// pass; an asynchronous one has sampletype 1 and neither.
std::vector<std::string> QosData(const char* value, bool periodic = true) {
  std::vector<std::string> data = {"qos=QOS_CPU", "source=src", "target=tgt",
                                   "sampletime=<now>"};
  data.push_back(periodic ? "sampletype=0" : "sampletype=1");
  data.push_back(std::string("samplevalue=") + value);
  if (periodic) {
    data.push_back("samplestdev=0.000000");
    data.push_back("samplerate=60");
  }
  return data;
}

TEST(KoxqosTest, CommandLines) {
  // samplemax is expected last, after the rate.
  std::vector<std::string> with_max = QosData("12.500000");
  with_max.push_back("samplemax=100");
  // Interval 4294967356 is 2^32 + 60, which a 32-bit wrap would turn into a valid rate of 60, and
  // 2147483648 is INT_MAX + 1; both must end with exit code 2 and no post. Exit code 3 comes from
  // a missing -t, also when an operand stops getopt before it.
  const Case cases[] = {
      {"periodic value", Qos({"-i", "60", "-v", "12.5"}), 0, QosHeader(),
       QosData("12.500000")},
      {"maximum", Qos({"-i", "60", "-v", "12.5", "-m", "100"}), 0,
       QosHeader(), with_max},
      {"asynchronous sample needs no interval", Qos({"-a", "-v", "3"}), 0,
       QosHeader(), QosData("3.000000", false)},
      {"NULL sample", Qos({"-n", "-i", "60", "-v", "7"}), 0, QosHeader(),
       QosData("-987654321.000000")},
      {"grouped flags and attached arguments",
       {"-nqQOS_CPU", "-ssrc", "-ttgt", "-i60"}, 0, QosHeader(),
       QosData("-987654321.000000")},
      {"no interval", Qos({}), 2, {}, {}, "qos: sample rate is not set!"},
      {"interval 0", Qos({"-i", "0"}), 2, {}, {}},
      {"interval above the int range is not wrapped",
       Qos({"-i", "4294967356"}), 2, {}, {}, "sample rate is not set!"},
      {"interval just above the int range", Qos({"-i", "2147483648"}), 2, {},
       {}},
      {"missing target", {"-q", "Q", "-s", "S", "-i", "60"}, 3, {}, {}},
      {"operand ends the options", {"-q", "Q", "-s", "S", "x", "-t", "T"}, 3,
       {}, {}},
      {"item and metric", Qos({"-D", "1", "-i", "60", "-T", "disk.fs", "-N", "/var",
                               "-M", "used"}),
       0, QosHeader(true), QosData("0.000000"), "KOX_ROOT="},
      {"item without metric goes out unbound",
       Qos({"-i", "60", "-T", "disk.fs", "-N", "/var"}), 0, QosHeader(),
       QosData("0.000000"),
       "the CI interface has been used in this probe and should be "
       "implemented for this QoS as well!!!"},
      {"item of a remote device",
       Qos({"-i", "60", "-T", "disk.fs", "-N", "/var", "-M", "used", "-R",
            "host1"}),
       0,
       {"subject=QOS_MESSAGE", "pri=1", "dev_id=<host1>", "met_id=<met>",
        "prid=koxqos"},
       QosData("0.000000"), "", {}, true, {{"KOX_CI_NOLOOKUP", "1"}}},
      {"debug level 3 traces the messages", Qos({"-D", "3", "-i", "60"}), 0,
       QosHeader(), QosData("0.000000"), "SREQUEST: post"},
      {"type without name: no item", Qos({"-i", "60", "-T", "disk.fs", "-M",
                                          "used"}),
       0, QosHeader(), QosData("0.000000")},
      {"controller's workdir becomes the root",
       Qos({"-D", "1", "-i", "60", "-T", "disk.fs", "-N", "/var", "-M", "used"}), 0,
       QosHeader(true), QosData("0.000000"), "setting KOX_ROOT=/", {},
       false},
      {"relative workdir is not taken",
       Qos({"-i", "60", "-T", "disk.fs", "-N", "/var", "-M", "used"}), 0,
       QosHeader(), QosData("0.000000"), "",
       {"set controller get_info workdir=relative/root"}, false},
      {"workdir with a parent step is not taken",
       Qos({"-i", "60", "-T", "disk.fs", "-N", "/var", "-M", "used"}), 0,
       QosHeader(), QosData("0.000000"), "",
       {"set controller get_info workdir=/tmp/../root"}, false},
      {"spooler refuses", Qos({"-D", "1", "-i", "60"}), 7, QosHeader(),
       QosData("0.000000"), "Send QoS failed: temporarily out of resources",
       {"on spooler post status=7"}, true, {},
       "koxqos: posting the sample to the spooler at <spooler> failed: "
       "temporarily out of resources (status 7)\n"},
      {"spooler takes TLS only", Qos({"-i", "60"}), 22, QosHeader(),
       QosData("0.000000"), "", {"on spooler post status=22"}, true, {},
       "koxqos: posting the sample to the spooler at <spooler> failed: SSL "
       "connection required (status 22)\n"},
      {"numbers with blanks around them", Qos({"-i", " 60\t", "-v", " 12.5 ",
                                               "-D", " 0 "}),
       0, QosHeader(), QosData("12.500000")},
      {"signs, exponents and a value too small to hold",
       Qos({"-i", "+60", "-v", "-1.25e1", "-m", "1e-400"}), 0, QosHeader(),
       QosData("-12.500000")},
      {"the last of a repeated option counts",
       Qos({"-i", "x", "-i", "60", "-v", "nan", "-v", "3"}), 0, QosHeader(),
       QosData("3.000000")},
  };
  for (const Case& c : cases) Check(KOXQOS_PATH, c);
}

// The timer: -b writes the begin time in "<tag>.dta"; -e reads and deletes
// it and sends the milliseconds since then, stamped with its seconds.
TEST(KoxqosTest, Timer) {
  Standin standin;
  ASSERT_TRUE(standin.ok()) << standin.error();
  test::TempDir cwd;
  fs::path file = cwd.path() / "t1.dta";

  std::time_t before = std::time(nullptr);
  // CheckOptions skips the name checks under -b, so -b alone succeeds.
  Result r = RunProgram(KOXQOS_PATH, {"-b", "t1"}, cwd.path());  // no -q needed
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::string begin = ReadFile(file);
  // The fraction is milliseconds times 1000, so its last three digits are always 000.
  EXPECT_TRUE(std::regex_match(begin, std::regex("[0-9]+\\.[0-9]{3}000")))
      << begin;
  // atoll stops at the '.', leaving the seconds.
  EXPECT_GE(std::atoll(begin.c_str()), before);
  EXPECT_TRUE(Posts(standin).empty());

  // A begin time 3 seconds back, rather than a wait.
  long long start = static_cast<long long>(std::time(nullptr)) - 3;
  // By the test's clock at least 3 - 0.25 = 2.75 s have passed since this begin time; the bound of
  // 1750 ms below leaves a second to spare and the upper bound allows 30 s for the run.
  std::ofstream(file) << start << ".250000";
  r = RunProgram(KOXQOS_PATH, Qos({"-e", "t1", "-i", "60", "-v", "5"}), cwd.path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Reading the timer file for -e also removes it.
  EXPECT_FALSE(fs::exists(file));
  std::vector<StandinFrame> posts = Posts(standin);
  ASSERT_EQ(posts.size(), 1u);
  // The sample time is the begin time's whole seconds, not the time of the post.
  EXPECT_EQ(posts[0].DataText("sampletime"), std::to_string(start));
  long long elapsed = std::atoll(posts[0].DataText("samplevalue").c_str());
  EXPECT_GE(elapsed, 1750);
  EXPECT_LT(elapsed, 1750 + 30000);

  // Without a timer file the -v value goes out.
  r = RunProgram(KOXQOS_PATH, Qos({"-e", "t1", "-i", "60", "-v", "5"}), cwd.path());
  EXPECT_EQ(r.exit_code, 0);
  posts = Posts(standin);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].DataText("samplevalue"), "5.000000");

  // -n wins over -e, whose file is still used up; so does a missing -t.
  std::ofstream(file) << start << ".000000";
  // Under -n the elapsed time is not computed, but the timer file is still taken and so removed.
  r = RunProgram(KOXQOS_PATH, Qos({"-n", "-e", "t1", "-i", "60"}), cwd.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(file));
  posts = Posts(standin);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2].DataText("samplevalue"), "-987654321.000000");
  std::ofstream(file) << start << ".000000";
  // Run takes the timer file before it checks for the required names, so the file is gone even
  // though the run ends with exit code 3.
  r = RunProgram(KOXQOS_PATH, {"-e", "t1", "-q", "Q", "-s", "S"}, cwd.path());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(fs::exists(file));

  // A timer file that cannot be written is a failure.
  fs::create_directory(cwd.path() / "t2.dta");
  r = RunProgram(KOXQOS_PATH, {"-b", "t2"}, cwd.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("qos: failed to write timer file t2.dta"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "koxqos: cannot write the timer file t2.dta: " +
                       std::string(std::strerror(EISDIR)) + "\n");
  // The failed -b adds no post to the three before.
  EXPECT_EQ(Posts(standin).size(), 3u);
}

// Every entry under `root` with its kind and, for files, its bytes.
std::vector<std::string> Snapshot(const fs::path& root) {
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string line = fs::relative(e.path(), root).string();
    if (e.is_symlink())
      line += " -> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      line += " = " + ReadFile(e.path());
    else if (e.is_directory())
      line += "/";
    entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A tag is a plain file name in the working folder: anything else stops
// both -b and -e before a file is made, read or removed.
TEST(KoxqosTest, BadTimerTagsTouchNothing) {
  Standin standin;
  ASSERT_TRUE(standin.ok()) << standin.error();
  test::TempDir root;
  fs::path work = root.path() / "work";
  fs::create_directories(work / "sub");
  // Files a tag escaping the working folder could reach: one above it, one in a sub-folder, and
  // the names "." and ".." would give with ".dta" appended.
  std::ofstream(root.path() / "outside.dta") << "1000.000000";
  std::ofstream(work / "sub" / "t.dta") << "1000.000000";
  std::ofstream(work / "..dta") << "1000.000000";
  std::ofstream(work / "...dta") << "1000.000000";
  // 2044 characters plus the 5 bytes of ".dta" and its zero make 2049, one over the limit; the
  // 2043-character tag used below makes exactly 2048 and is accepted.
  const std::string longest_cut(kTimerNameLimit - 4, 'a');
  struct TagCase {
    const char* name;
    std::string tag;
    const char* problem;
  };
  const TagCase cases[] = {
      {"empty", "", "it is empty"},
      {"parent folder", "../outside", "path separator"},
      {"sub-folder", "sub/t", "path separator"},
      {"absolute path", (root.path() / "outside").string(), "path separator"},
      {"back slash", "sub\\t", "path separator"},
      {"dot", ".", "it names a folder"},
      {"dot dot", "..", "it names a folder"},
      {"name that would be cut", longest_cut, "it is too long"},
  };
  const std::vector<std::string> before = Snapshot(root.path());
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* option : {"-b", "-e"}) {
      SCOPED_TRACE(option);
      // Qos adds the required names, so only the tag can stop the run.
      Result r = RunProgram(KOXQOS_PATH, Qos({option, c.tag, "-i", "60"}),
                            work);
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("qos: bad timer tag"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out;
      // No run may add, change or remove anything under the root.
      EXPECT_EQ(Snapshot(root.path()), before);
    }
  }
  EXPECT_TRUE(Posts(standin).empty());
  // The longest tag that still fits is taken as a name.
  Result r = RunProgram(KOXQOS_PATH, {"-e", longest_cut.substr(1)}, work);
  EXPECT_EQ(r.out.find("bad timer tag"), std::string::npos) << r.out;
}

// Only a regular file is a timer file: a link is not followed, a FIFO not
// waited on, a folder not removed.
TEST(KoxqosTest, TimerFileThatIsNoRegularFile) {
  Standin standin;
  ASSERT_TRUE(standin.ok()) << standin.error();
  test::TempDir root;
  fs::path work = root.path() / "work";
  fs::create_directories(work);
  std::ofstream(root.path() / "target.dta") << "1000.000000";
  struct KindCase {
    const char* name;
    void (*make)(const fs::path& at);
    std::string why;  // of the line on standard error
  };
  // Each kind is made at "t.dta" in turn and removed at the end of its round.
  const KindCase kinds[] = {
      {"link to a file",
       [](const fs::path& at) { fs::create_symlink("../target.dta", at); },
       "it is a symbolic link"},
      {"link to nothing",
       [](const fs::path& at) { fs::create_symlink("../made.dta", at); },
       "it is a symbolic link"},
      {"FIFO", [](const fs::path& at) { mkfifo(at.c_str(), 0600); },
       "it is not a regular file"},
      {"folder",
       [](const fs::path& at) {
         fs::create_directory(at);
         // A file inside makes any removal of the folder show in the snapshot.
         std::ofstream(at / "inside") << "kept";
       },
       std::strerror(EISDIR)},
  };
  size_t posts = 0;
  for (const KindCase& k : kinds) {
    SCOPED_TRACE(k.name);
    k.make(work / "t.dta");
    const std::vector<std::string> before = Snapshot(root.path());

    Result r = RunProgram(KOXQOS_PATH, {"-b", "t"}, work);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("qos: failed to write timer file t.dta"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "koxqos: cannot write the timer file t.dta: " + k.why +
                         "\n");
    // The link's target keeps its bytes and a dangling link's target is not created.
    EXPECT_EQ(Snapshot(root.path()), before);

    // For -e such a file is logged and taken as no timer file, so the run succeeds and sends the
    // -v value.
    r = RunProgram(KOXQOS_PATH, Qos({"-e", "t", "-i", "60", "-v", "5"}),
                   work);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("timer file t.dta is not a regular file"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Snapshot(root.path()), before);
    // Each kind adds exactly one post.
    ASSERT_EQ(Posts(standin).size(), ++posts);
    EXPECT_EQ(Posts(standin).back().DataText("samplevalue"), "5.000000");
    // remove_all removes a link itself, not what it points to.
    fs::remove_all(work / "t.dta");
  }
}

// The timer file is written under a temporary name of its own beside it
// and put in place in one step: a link at the name earlier versions used
// ("<tag>.dta.new") is never written through, and a second name of the old
// file (a hard link) keeps its bytes.
TEST(KoxqosTest, TimerFileIsWrittenAnewBesideIt) {
  test::TempDir root;
  fs::path work = root.path() / "work";
  fs::create_directories(work);
  std::ofstream(root.path() / "target.dta") << "1000.000000";
  std::ofstream(root.path() / "shared.dta") << "1000.000000";
  // "h.dta" and "shared.dta" are one file under two names; a write in place would change both.
  fs::create_hard_link(root.path() / "shared.dta", work / "h.dta");
  // Links at "<tag>.dta.new", one to an existing file and one to a name that does not exist.
  fs::create_symlink("../target.dta", work / "t.dta.new");
  fs::create_symlink("../made.dta", work / "d.dta.new");
  for (const char* tag : {"t", "d", "h"}) {
    SCOPED_TRACE(tag);
    Result r = RunProgram(KOXQOS_PATH, {"-b", tag}, work);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path file = work / (std::string(tag) + ".dta");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_NE(ReadFile(file), "1000.000000");
    // The links are left where they are; only tag "h" had no ".new" name.
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(file.string() + ".new")),
              std::string(tag) != "h");
  }
  EXPECT_TRUE(test::TemporaryNames(work).empty());
  EXPECT_EQ(ReadFile(root.path() / "target.dta"), "1000.000000");
  EXPECT_EQ(ReadFile(root.path() / "shared.dta"), "1000.000000");
  // The dangling link was not written through.
  EXPECT_FALSE(fs::exists(root.path() / "made.dta"));
}

// Every tag whose timer file fits a file name can be used, also one too
// long to take the temporary name's suffix whole.
TEST(KoxqosTest, LongestTagsThatNameAFile) {
  test::TempDir root;
  // With ".dta" these tags make names of 244 to 255 characters, all of which the test expects to
  // work.
  for (size_t length : {240u, 247u, 248u, 251u}) {
    SCOPED_TRACE(length);
    const std::string tag(length, 't');
    Result r = RunProgram(KOXQOS_PATH, {"-b", tag}, root.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_regular_file(root.path() / (tag + ".dta")));
    EXPECT_TRUE(test::TemporaryNames(root.path()).empty());
    fs::remove(root.path() / (tag + ".dta"));
  }
  // One whose timer file would not fit is refused by the file system.
  const std::string tag(252, 't');
  Result r = RunProgram(KOXQOS_PATH, {"-b", tag}, root.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(std::strerror(ENAMETOOLONG)), std::string::npos)
      << r.err;
}

// Cron jobs that share a timer tag start at once: eight runs at a time,
// two hundred each, each write reports success and every read of the
// timer file finds one whole begin time.
TEST(KoxqosTest, RunsAtOnceEachWriteAWholeTimerFile) {
  test::TempDir root;
  const fs::path file = root.path() / "t.dta";
  std::ofstream(file) << "1000.000000";
  const std::regex begin_time("[0-9]+\\.[0-9]{3}000");
  test::SaveRaceResult r = test::RaceSaves(
      file.string(), 8, 200,
      [&](int, int) {
        // Flushed before the fork so the child does not write a copy of the test's buffered
        // output.
        std::fflush(nullptr);
        pid_t child = ::fork();
        if (child == 0) {
          // The child's output goes to /dev/null and it runs in the test folder; 126 marks a
          // failed setup and 127 a failed exec, both through _exit so the test's exit handlers do
          // not run in the child.
          int null = ::open("/dev/null", O_WRONLY);
          if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
              ::chdir(root.path().c_str()) != 0)
            ::_exit(126);
          ::execl(KOXQOS_PATH, KOXQOS_PATH, "-b", "t",
                  static_cast<char*>(nullptr));
          ::_exit(127);
        }
        int status = 0;
        // A writer counts as successful only when the child exited with code 0.
        return child > 0 && ::waitpid(child, &status, 0) == child &&
               test::ExitCode(status) == 0;
      },
      [&](const std::string& bytes) {
        // A read must hold one whole begin time; an empty, mixed or cut read fails the pattern.
        return std::regex_match(bytes, begin_time);
      });
  EXPECT_EQ(r.writers_failed, 0);
  EXPECT_EQ(r.writers_hung, 0);
  EXPECT_GT(r.reads, 0);
  EXPECT_EQ(r.torn_reads, 0) << r.first_torn;
  EXPECT_TRUE(test::TemporaryNames(root.path()).empty());
}

// A begin time so far away that the elapsed milliseconds do not fit (or
// no number at all) is an unreadable timer file: the -v value goes out.
TEST(KoxqosTest, TimerFileOutOfRange) {
  Standin standin;
  ASSERT_TRUE(standin.ok()) << standin.error();
  test::TempDir cwd;
  fs::path file = cwd.path() / "t.dta";
  // Each content fails a different way: "nan", "-1e300" and "-inf" fail the begin >= 0 test,
  // "text" and "" are no number, "inf" makes the elapsed time infinite, and the rest give
  // milliseconds far outside the int range; "0.000000" does too, being the whole time since 1970.
  const char* contents[] = {
      "1e300", "inf",   "99999999999999999999", "-1e300",
      "nan",   "1e12",  "0.000000",             "-inf",
      "text",  "",
  };
  size_t posts = 0;
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    std::ofstream(file) << content;
    Result r = RunProgram(KOXQOS_PATH,
                          Qos({"-D", "1", "-e", "t", "-i", "60", "-v", "5"}),
                          cwd.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(fs::exists(file));
    // Without a "time = " log line the elapsed branch was not taken.
    EXPECT_EQ(r.out.find("time = "), std::string::npos) << r.out;
    std::vector<StandinFrame> sent = Posts(standin);
    ASSERT_EQ(sent.size(), ++posts);
    EXPECT_EQ(sent.back().DataText("samplevalue"), "5.000000");
    // The value sample is stamped with the current time, not with the rejected begin time.
    EXPECT_LT(std::abs(std::atoll(sent.back().DataText("sampletime").c_str()) -
                       static_cast<long long>(std::time(nullptr))),
              600);
  }
}

// A port nobody listens on: bound, so that no one else takes it, but not
// listening, so that connects are refused. Closed with the object.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // Port 0 in the address lets the system choose a free port, which getsockname reads back.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 &&
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) ==
            0) {
      // port_ stays 0 when any step fails, which the tests guard against with ASSERT_GT.
      port_ = ntohs(address.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A failed post says what failed and why in one line on standard error,
// beside the log lines, which stay as they are.
TEST(SendersTest, FailedPostsSayWhy) {
  test::TempDir cwd;
  {
    SCOPED_TRACE("no spooler answering");
    Standin standin(StandinOptions().Spooler(false));
    ASSERT_TRUE(standin.ok()) << standin.error();
    ClosedPort closed;
    ASSERT_GT(closed.port(), 0);
    test::EnvGuard env;
    env.Set("KOX_SPOOLER_PORT", std::to_string(closed.port()));
    const std::string at = "127.0.0.1:" + std::to_string(closed.port());
    struct Run {
      const char* program;
      const char* name;
      std::vector<std::string> args;
      const char* log_line;  // the Part's line at -D 1 / -d 1
    } runs[] = {
        {KOXQOS_PATH, "koxqos", Qos({"-D", "1", "-i", "60"}),
         "Send QoS failed: communication error"},
        {KOXQOSDEFINITION_PATH, "koxqosdefinition",
         {"-D", "1", "-q", "Q", "-d", "D", "-u", "U"},
         "Send QoS definition failed: communication error"},
        {KOXALARM_PATH, "koxalarm", {"-d", "1", "m"}, "koxAlarm returned 2"},
    };
    for (const Run& run : runs) {
      SCOPED_TRACE(run.name);
      Result r = RunProgram(run.program, run.args, cwd.path());
      // Each program exits with status 2, which koxqos logs as a communication error.
      EXPECT_EQ(r.exit_code, 2) << r.out;
      EXPECT_NE(r.out.find(run.log_line), std::string::npos) << r.out;
      EXPECT_EQ(r.err, std::string(run.name) + ": no spooler answered at " +
                           at + ": connection refused\n");
    }
    EXPECT_TRUE(Posts(standin).empty());
  }
  {
    SCOPED_TRACE("a spooler that takes TLS only");
    // "--tls-mode 2" makes the spooler refuse a post without TLS, which comes back as
    // KOX_SSL_REQUIRED.
    Standin standin(StandinOptions().Arg("--tls-mode").Arg("2"));
    ASSERT_TRUE(standin.ok()) << standin.error();
    Result r = RunProgram(KOXQOS_PATH, Qos({"-i", "60"}), cwd.path());
    EXPECT_EQ(r.exit_code, KOX_SSL_REQUIRED) << r.out;
    EXPECT_EQ(r.err, "koxqos: posting the sample to the spooler at 127.0.0.1:" +
                         std::to_string(standin.spooler_port()) +
                         " failed: SSL connection required (status 22)\n");
  }
  {
    SCOPED_TRACE("a controller that does not answer is not the reason");
    // No controller answers and KOX_ROOT is unset while an item is asked for; the line on standard
    // error must still name the spooler's status 7.
    Standin standin(StandinOptions().Controller(false).Rule(
        "on spooler post status=7"));
    ASSERT_TRUE(standin.ok()) << standin.error();
    ClosedPort closed;
    test::EnvGuard env;
    env.Set("KOX_CONTROLLER_PORT", std::to_string(closed.port()));
    env.Unset("KOX_ROOT");
    Result r = RunProgram(
        KOXQOS_PATH, Qos({"-i", "60", "-T", "disk.fs", "-N", "/var"}),
        cwd.path());
    EXPECT_EQ(r.exit_code, 7) << r.out;
    EXPECT_EQ(r.err, "koxqos: posting the sample to the spooler at 127.0.0.1:" +
                         std::to_string(standin.spooler_port()) +
                         " failed: temporarily out of resources (status 7)\n");
  }
}

// A number option must hold one whole, finite number (blanks around it
// allowed) and a required name must not be empty: otherwise nothing is
// started or sent, one line on standard error names the option and the
// argument, and the exit code is the usage code.
TEST(SendersTest, BadOptionArgumentsSendNothing) {
  struct Bad {
    const char* program;
    std::vector<std::string> args;
    std::string line;  // the whole standard error output
  };
  // 200 digits plus "x" are cut to the first 80 characters followed by "...".
  const std::string long_text(200, '7');
  const Bad bads[] = {
      {KOXQOS_PATH, Qos({"-i", "60", "-v", "abc"}),
       "koxqos: option -v: \"abc\" is not a number"},
      {KOXQOS_PATH, Qos({"-i", "60", "-v", "12abc"}),
       "koxqos: option -v: \"12abc\" is not a number"},
      {KOXQOS_PATH, Qos({"-i", "60", "-v", "1 2"}),
       "koxqos: option -v: \"1 2\" is not a number"},
      {KOXQOS_PATH, Qos({"-i", "60", "-v", ""}),
       "koxqos: option -v: \"\" is not a number"},
      {KOXQOS_PATH, Qos({"-i", "60", "-v", "  "}),
       "koxqos: option -v: \"  \" is not a number"},
      {KOXQOS_PATH, Qos({"-i", "60", "-v", "nan"}),
       "koxqos: option -v: \"nan\" is not a finite number"},
      {KOXQOS_PATH, Qos({"-i", "60", "-v", "-inf"}),
       "koxqos: option -v: \"-inf\" is not a finite number"},
      {KOXQOS_PATH, Qos({"-i", "60", "-v", "1e400"}),
       "koxqos: option -v: \"1e400\" is out of range"},
      {KOXQOS_PATH, Qos({"-i", "60", "-v", "-1e400"}),
       "koxqos: option -v: \"-1e400\" is out of range"},
      {KOXQOS_PATH, Qos({"-i", "60", "-v", "1\n2"}),
       "koxqos: option -v: \"1\\x0a2\" is not a number"},
      {KOXQOS_PATH, Qos({"-i", "6x"}),
       "koxqos: option -i: \"6x\" is not a whole number"},
      {KOXQOS_PATH, Qos({"-i", "60.0"}),
       "koxqos: option -i: \"60.0\" is not a whole number"},
      {KOXQOS_PATH, Qos({"-i", "0x3c"}),
       "koxqos: option -i: \"0x3c\" is not a whole number"},
      {KOXQOS_PATH, Qos({"-i", "99999999999999999999"}),
       "koxqos: option -i: \"99999999999999999999\" is out of range"},
      {KOXQOS_PATH, Qos({"-a", "-m", "inf"}),
       "koxqos: option -m: \"inf\" is not a finite number"},
      {KOXQOS_PATH, Qos({"-i", "60", "-D", "x"}),
       "koxqos: option -D: \"x\" is not a whole number"},
      {KOXQOS_PATH, Qos({"-i", "60", "-v", long_text + "x"}),
       "koxqos: option -v: \"" + long_text.substr(0, 80) +
           "...\" is not a number"},
      {KOXQOS_PATH, {"-q", "", "-s", "src", "-t", "tgt", "-i", "60"},
       "koxqos: option -q: \"\" is empty"},
      {KOXQOS_PATH, {"-q", "Q", "-s", "", "-t", "tgt", "-i", "60"},
       "koxqos: option -s: \"\" is empty"},
      {KOXQOS_PATH, {"-q", "Q", "-s", "src", "-t", "", "-i", "60"},
       "koxqos: option -t: \"\" is empty"},
      {KOXQOS_PATH, {"-b", "t1", "-D", "1x"},
       "koxqos: option -D: \"1x\" is not a whole number"},
      {KOXQOSDEFINITION_PATH, {"-q", "", "-d", "D", "-u", "U"},
       "koxqosdefinition: option -q: \"\" is empty"},
      {KOXQOSDEFINITION_PATH, {"-q", "Q", "-d", "", "-u", "U"},
       "koxqosdefinition: option -d: \"\" is empty"},
      {KOXQOSDEFINITION_PATH, {"-q", "Q", "-d", "D", "-u", ""},
       "koxqosdefinition: option -u: \"\" is empty"},
      {KOXQOSDEFINITION_PATH, {"-D", "two", "-q", "Q", "-d", "D", "-u", "U"},
       "koxqosdefinition: option -D: \"two\" is not a whole number"},
      {KOXALARM_PATH, {"-l", "abc", "disk full"},
       "koxalarm: option -l: \"abc\" is not a whole number"},
      {KOXALARM_PATH, {"-l", "", "disk full"},
       "koxalarm: option -l: \"\" is not a whole number"},
      {KOXALARM_PATH, {"-l", "1.0", "disk full"},
       "koxalarm: option -l: \"1.0\" is not a whole number"},
      {KOXALARM_PATH, {"-l", "2 3", "disk full"},
       "koxalarm: option -l: \"2 3\" is not a whole number"},
      {KOXALARM_PATH, {"-l", "99999999999999999999", "disk full"},
       "koxalarm: option -l: \"99999999999999999999\" is out of range"},
      {KOXALARM_PATH, {"-d", "1x", "disk full"},
       "koxalarm: option -d: \"1x\" is not a whole number"},
  };
  Standin standin;
  ASSERT_TRUE(standin.ok()) << standin.error();
  test::TempDir cwd;
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.line);
    Result r = RunProgram(bad.program, bad.args, cwd.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, bad.line + "\n");
    EXPECT_EQ(r.out, "");  // neither the usage text nor a log line
    // An empty working folder shows that no timer file was written.
    EXPECT_TRUE(fs::is_empty(cwd.path())) << "a timer file was written";
  }
  // Not even the controller was asked.
  EXPECT_TRUE(standin.Frames().empty());

  // -b ignores every option but -D.
  Result r = RunProgram(KOXQOS_PATH, {"-b", "t1", "-v", "abc", "-q", ""},
                        cwd.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(cwd.path() / "t1.dta"));
}

TEST(KoxqosdefinitionTest, CommandLines) {
  // RenderHeader keeps only the listed keys, and a definition carries just these two.
  const std::vector<std::string> header = {"subject=QOS_DEFINITION", "pri=1"};
  const std::vector<std::string> required = {"-q", "QOS_CPU_USAGE", "-d",
                                             "CPU Usage", "-u",
                                             "Milliseconds"};
  // The extra options come before the required ones.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), required.begin(), required.end());
    return args;
  };
  auto data = [](const char* group, const char* unit_short, const char* flags,
                 const char* type) {
    return std::vector<std::string>{
        "name=QOS_CPU_USAGE", group, "description=CPU Usage",
        "unit=Milliseconds", unit_short, flags, type};
  };
  // "-bmar" sets all four flag bits, 1 + 2 + 8192 + 16384 = 24579; without -g the group element
  // has no text and renders as "group".
  const Case cases[] = {
      {"required only", required, 0, header,
       data("group", "unit_short=", "flags=0", "type=0")},
      {"group, short unit, all flags",
       with({"-g", "QOS_MACHINE", "-s", "ms", "-bmar"}), 0, header,
       data("group=QOS_MACHINE", "unit_short=ms", "flags=24579", "type=1")},
      {"redefine alone", with({"-r"}), 0, header,
       data("group", "unit_short=", "flags=16384", "type=0")},
      {"debug level 3 shows the traced messages", with({"-D", "3"}), 0,
       header,
       data("group", "unit_short=", "flags=0", "type=0"), "SREQUEST: post"},
      {"missing unit", {"-q", "Q", "-d", "D"}, 1, {}, {},
       "usage: koxqosdefinition [options]\n"},
      {"spooler refuses", with({"-D", "1"}), 4, header,
       data("group", "unit_short=", "flags=0", "type=0"),
       "Send QoS definition failed: not found", {"on spooler post status=4"},
       true, {},
       "koxqosdefinition: posting the definition to the spooler at <spooler> "
       "failed: not found (status 4)\n"},
  };
  for (const Case& c : cases) Check(KOXQOSDEFINITION_PATH, c);
}

TEST(KoxalarmTest, CommandLines) {
  // A 700-character checkpoint id must reach the suppression text whole.
  const std::string long_id(700, 'k');
  auto header = [](const char* pri, std::vector<std::string> middle = {}) {
    std::vector<std::string> h = {"subject=alarm", std::string("pri=") + pri};
    h.insert(h.end(), middle.begin(), middle.end());
    h.push_back("prid=TestAlarmProbe");
    return h;
  };
  // Level 4294967297 is 2^32 + 1, which a 32-bit wrap would turn into the valid level 1, so it
  // must be refused with exit code 3 and nothing sent.
  const Case cases[] = {
      {"defaults", {"disk full"}, 0, header("1"),
       {"level=1", "subsys=1.1", "message=disk full"}},
      {"every field",
       {"-l", "4", "-s", "2.3", "-S", "host1", "-1", "a", "-2", "b", "-3",
        "c", "-4", "d", "-5", "e", "-a", "tok", "msg", "ignored"},
       0, header("4"),
       {"level=4", "source=host1", "subsys=2.3", "message=msg", "custom_1=a",
        "custom_2=b", "custom_3=c", "custom_4=d", "custom_5=e", "token=tok"}},
      {"checkpoint", {"-l", "0", "-c", "disk1", "m"}, 0,
       header("0", {"suppression=y+000000000#disk1"}),
       {"level=0", "subsys=1.1", "message=m"}},
      {"long checkpoint keeps its whole text", {"-c", long_id, "m"}, 0,
       header("1", {"suppression=y+000000000#" + long_id}),
       {"level=1", "subsys=1.1", "message=m"}},
      {"values", {"-v", "a=1;b=2;;x;c=", "m"}, 0, header("1"),
       {"level=1", "subsys=1.1", "message=m", "values={a=1,b=2,x,c=}"}},
      {"separators only: no values", {"-v", ";;", "m"}, 0, header("1"),
       {"level=1", "subsys=1.1", "message=m"}},
      {"item of the local device",
       {"-t", "disk.fs", "-n", "/var", "-m", "used", "m"}, 0,
       header("1", {"dev_id=<dev>", "met_id=<met>"}),
       {"level=1", "subsys=1.1", "message=m"}},
      {"item of a remote device",
       {"-S", "host1", "-t", "disk.fs", "-n", "/var", "-m", "used", "m"}, 0,
       header("1", {"dev_id=<host1>", "met_id=<met>"}),
       {"level=1", "source=host1", "subsys=1.1", "message=m"}, "", {}, true,
       {{"KOX_CI_NOLOOKUP", "1"}}},
      {"source without an item", {"-S", "host1", "m"}, 0, header("1"),
       {"level=1", "source=host1", "subsys=1.1", "message=m"}},
      {"level above 5", {"-l", "7", "m"}, 3, {}, {}, "", {}, true, {},
       "koxalarm: option -l: level 7 is outside 0 to 5: nothing sent\n"},
      {"negative level", {"-l", "-1", "m"}, 3, {}, {}, "", {}, true, {},
       "koxalarm: option -l: level -1 is outside 0 to 5: nothing sent\n"},
      {"level that would wrap to 1", {"-l", "4294967297", "m"}, 3, {}, {}, "",
       {}, true, {},
       "koxalarm: option -l: level 4294967297 is outside 0 to 5: nothing "
       "sent\n"},
      {"level with blanks and a sign", {"-l", " +4 ", "-d", " 0", "m"}, 0,
       header("4"), {"level=4", "subsys=1.1", "message=m"}},
      {"spooler refuses, logged", {"-d", "1", "m"}, 6, header("1"),
       {"level=1", "subsys=1.1", "message=m"}, "koxalarm: koxAlarm returned 6",
       {"on spooler post status=6"}, true, {},
       "koxalarm: posting the alarm to the spooler at <spooler> failed: "
       "permission denied (status 6)\n"},
  };
  for (const Case& c : cases) Check(KOXALARM_PATH, c);
}

// A refused level contacts nobody; -i prints the message id alone.
TEST(KoxalarmTest, LevelCheckAndMessageId) {
  Standin standin;
  ASSERT_TRUE(standin.ok()) << standin.error();
  test::TempDir cwd;
  // A refused level ends the run before any contact, even with item options given.
  Result r = RunProgram(KOXALARM_PATH, {"-l", "9", "-t", "a", "-n", "b", "m"},
                 cwd.path());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(standin.Frames().empty());

  r = RunProgram(KOXALARM_PATH, {"-i", "m"}, cwd.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("KX[0-9A-F]{8}-[0-9]{5}")))
      << r.out;
  // Printing the message id needs no workdir from the controller.
  EXPECT_FALSE(Asked(standin, "get_info"));
}

// Usage texts, version lines and wrong command lines of the three programs.
TEST(SendersTest, UsageAndVersion) {
  const std::string qos_usage =
      "usage: koxqos [required] [optional] [ci extensions]\n"
      "where required are:\n"
      "   -q <QoS>\n"
      "   -s <source>\n"
      "   -t <target>\n"
      "   -v <value>\tignored when you use -b or -e\n"
      "   -i <inteval>\n"
      "where optional are:\n"
      "   -n \tsend NULL instead of value\n"
      "   -b <tag>\tbegin a new timer; ignore all other options\n"
      "   -e <tag>\tend timer; used together with the other options\n"
      "   -m <value>\tmax value\n"
      "   -D <debug level>\n"
      "   -V \tprint version\n"
      "where configuration item extensions are:\n"
      "   -T <type>\n"
      "   -N <name>\n"
      "   -M <metric>\n"
      "   -R <remote system>\tlocal system if not set\n";
  const std::string definition_usage =
      "usage: koxqosdefinition [options]\n"
      "where options are:\n"
      "   -q <QoS>         required; e.g. QOS_CPU_USAGE\n"
      "   -g <group>                 e.g. QOS_MACHINE \n"
      "   -d <description> required; e.g. \"CPU Usage\"\n"
      "   -u <unit>        required; e.g Milliseconds\n"
      "   -s <unit short>            e.g ms\n"
      "flags:\n"
      "   -b \tis a boolean type; send 0 or 1\n"
      "   -m \thas a maximum value: e.g. disks\n"
      "   -a \tis a asychronous data type; e.g. up or down\n"
      "   -r \tredefine an existing QoS\n"
      "   -D <debug level>\n"
      "   -V \tprint version\n";
  const std::string alarm_usage =
      "usage: koxalarm [options] message-string\n"
      "where options are:\n"
      "   -l <severity level>\n"
      "   -s <subsystem id>\n"
      "   -c <checkpoint id>\n"
      "   -d <debug level>\n"
      "   -S <source/hostname>\n"
      "   -i \treturn message-id\n"
      "   -1 <custom1>\n"
      "   -2 <custom2>\n"
      "   -3 <custom3>\n"
      "   -4 <custom4>\n"
      "   -5 <custom5>\n"
      "   -t <CI type>\n"
      "   -n <CI name>\n"
      "   -m <CI metric>\n"
      "   -a <alarm token>\n"
      "   -v <message values e.g. key1=val1;key2=val2...>\n"
      "   -V \tprint version\n";
  const char* version = " 7.96 [Build 7.96.230, Oct 18 2018]\n";
  struct Line {
    const char* program;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  // -V alone or after valid options prints the version; a wrong option, -h, an option missing its
  // argument or a missing message prints the usage with exit code 1, even when -V was given too.
  const Line lines[] = {
      {KOXQOS_PATH, {"-V"}, 0, std::string("koxqos") + version},
      {KOXQOS_PATH, {"-q", "Q", "-V", "-i", "5"}, 0,
       std::string("koxqos") + version},
      {KOXQOS_PATH, {"-h"}, 1, qos_usage},
      {KOXQOS_PATH, {"-?"}, 1, qos_usage},
      {KOXQOS_PATH, {"-V", "-x"}, 1, qos_usage},
      {KOXQOS_PATH, {"-q"}, 1, qos_usage},
      {KOXQOSDEFINITION_PATH, {"-V"}, 0,
       std::string("koxqosdefinition") + version},
      {KOXQOSDEFINITION_PATH, {"-z"}, 1, definition_usage},
      {KOXQOSDEFINITION_PATH, {"-h", "-V"}, 1, definition_usage},
      {KOXALARM_PATH, {"-V"}, 0, std::string("koxalarm") + version},
      {KOXALARM_PATH, {"-V", "message"}, 0,
       std::string("koxalarm") + version},
      {KOXALARM_PATH, {"-x", "message"}, 1, alarm_usage},
      {KOXALARM_PATH, {"-l", "2"}, 1, alarm_usage},
      {KOXALARM_PATH, {"-l"}, 1, alarm_usage},
  };
  test::TempDir cwd;
  for (const Line& line : lines) {
    SCOPED_TRACE(std::string(line.program) + " " +
                 (line.args.empty() ? "" : line.args[0]));
    Result r = RunProgram(line.program, line.args, cwd.path());
    EXPECT_EQ(r.exit_code, line.exit_code);
    EXPECT_EQ(r.out, line.out);
    // The usage and version texts go to standard output, never to standard error.
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace kox::cmdline
