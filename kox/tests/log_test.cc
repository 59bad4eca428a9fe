// The process-wide log: line format, levels, filter, truncation by size and
// by age, reopen failures and concurrent writers.
#include "kox/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kox/pds.h"
#include "log/log.h"
#include "platform/platform.h"
#include "testsupport/file_kinds.h"
#include "testsupport/files.h"
#include "testsupport/open_checks.h"
#include "testsupport/temp_dir.h"

namespace {

using ::kox::test::ReadFile;
using ::kox::test::WriteFile;

namespace fs = std::filesystem;

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the alarm hook received.
struct Alarms {
  std::atomic<int> count{0};
  std::string message;
  int level = 0;
  std::string subsystem;
};
Alarms g_alarms;

void RecordAlarm(const char* message, int level, const char* subsystem) {
  g_alarms.message = message;
  g_alarms.level = level;
  g_alarms.subsystem = subsystem;
  g_alarms.count++;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;  // March
    tm.tm_mday = 5;
    tm.tm_hour = 9;
    tm.tm_min = 8;
    tm.tm_sec = 7;
    tm.tm_isdst = -1;
    start_ = std::mktime(&tm);
    SetNow(start_, 45);
    g_alarms.count = 0;
    kox::SetLogAlarmHook(&RecordAlarm);
    path_ = dir_.File("app.log");
    backup_ = dir_.File("_app.log");
  }
  void TearDown() override {
    koxLogClose();
    koxLogTruncateSize(100000);
    koxLogTruncateTime(0);
    koxLogSetModule(nullptr);
    koxLogSetLevel(0);
    kox::SetLogAlarmHook(nullptr);
    kox::plat::ClearFixedClock();
  }
  void SetNow(std::time_t t, int ms = 0) {
    kox::plat::SetFixedClock(static_cast<int64_t>(t) * 1000 + ms);
  }

  kox::test::TempDir dir_;
  std::string path_;
  std::string backup_;
  std::time_t start_ = 0;
};

constexpr const char* kStamp = "Mar  5 09:08:07:045 ";

TEST_F(LogTest, LinesCarryStampModuleAndOneNewline) {
  ASSERT_EQ(koxLogSet(path_.c_str(), "probe", 3, 0), 0);
  koxLog(1, "value %d", 5);
  koxLog(3, "ends with newline\n");
  koxLog(2, "%s", "argument ends with newline\n");
  koxLog(4, "above the level");
  koxLog(-3, "negative counts as %s", "0");
  int (*log)(int, const char*, ...) = koxLog;  // an empty format, unchecked
  log(0, "");
  koxLog(0, nullptr);
  std::string s(kStamp);
  EXPECT_EQ(ReadLines(path_),
            (std::vector<std::string>{
                s + "probe: value 5", s + "probe: ends with newline",
                s + "probe: argument ends with newline", "",
                s + "probe: negative counts as 0", s + "probe: "}));
}

// A line keeps its bytes at every length, whether it is made on the stack
// or in memory of its own: the stamp, the module, the text, and one
// newline unless the format ends with one (a text's own is kept).
TEST_F(LogTest, LinesOfEveryLengthKeepTheirBytes) {
  ASSERT_EQ(koxLogSet(path_.c_str(), "m", 1, 0), 0);
  std::string expected;
  for (size_t n : {0u, 1u, 900u, 972u, 973u, 974u, 975u, 1000u, 1023u, 1024u,
                   1025u, 4096u, 5030u, 70000u}) {
    const std::string text(n, static_cast<char>('a' + n % 26));
    koxLog(1, "%s", text.c_str());
    koxLog(1, "%s\n", text.c_str());
    koxLog(1, "%s", (text + "\n").c_str());
    koxLog(1, "<%s|%d>", text.c_str(), 7);
    const std::string line = std::string(kStamp) + "m: " + text + "\n";
    expected += line + line + line + "\n" + std::string(kStamp) + "m: <" +
                text + "|7>\n";
  }
  EXPECT_EQ(ReadAll(path_), expected);
}

TEST_F(LogTest, ModuleNameIsDataAndThreadIdIsOptional) {
  std::string long_name(100, 'n');
  const struct {
    const char* module;
    int flags;
    const char* pattern;
  } cases[] = {
      {nullptr, 0, "^Mar  5 09:08:07:045 kox: x 1$"},
      {"a%sb%n%%", 0, "^Mar  5 09:08:07:045 a%sb%n%%: x 1$"},
      {"mod", 4, "^Mar  5 09:08:07:045 \\[[0-9]{4,}\\] mod: x 1$"},
      {long_name.c_str(), 0, "^Mar  5 09:08:07:045 n{63}: x 1$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    ASSERT_EQ(koxLogSet(path_.c_str(), c.module, 1, c.flags | 2), 0);
    koxLog(1, "x %d", 1);
    std::vector<std::string> lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.pattern))) << lines[0];
  }
  // The thread id is the caller's.
  ASSERT_EQ(koxLogSet(path_.c_str(), "mod", 1, 4 | 2), 0);
  koxLog(1, "main");
  std::thread([] { koxLog(1, "other"); }).join();
  std::vector<std::string> lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].substr(20, lines[0].find(']') - 20),
            lines[1].substr(20, lines[1].find(']') - 20));
}

TEST_F(LogTest, LevelRuleAndAutomaticTruncationSwitch) {
  koxLogTruncateSize(10);
  // Each row: level given to koxLogSet, expected level, truncation on.
  const struct {
    int set;
    int level;
    bool truncates;
  } cases[] = {{13, 3, false}, {3, 3, true}, {10, 0, false}, {-1, -1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    fs::remove(backup_);
    ASSERT_EQ(koxLogSet(path_.c_str(), "m", c.set, 2), 0);
    EXPECT_EQ(koxLogGetLevel(), c.level);
    koxLog(0, "level zero line");
    koxLogTruncate();
    EXPECT_EQ(fs::exists(backup_), c.truncates && c.level >= 0);
  }
  // Current level -1: not even level 0 is written.
  EXPECT_TRUE(ReadLines(path_).empty());

  ASSERT_EQ(koxLogSet(path_.c_str(), "m", 3, 2), 0);
  EXPECT_EQ(koxLogSetLevel(12), 3);
  EXPECT_EQ(koxLogGetLevel(), 2);
  koxLog(0, "line");
  fs::remove(backup_);
  koxLogTruncate();
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_EQ(koxLogSetLevel(4), 2);
  koxLogTruncate();
  EXPECT_TRUE(fs::exists(backup_));

  char name[8] = "x";
  int level = 0, third = 0;
  koxLogInfo(name, &level, &third);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(level, 4);
  EXPECT_EQ(third, -1);
  koxLogInfo(nullptr, nullptr, nullptr);

  EXPECT_EQ(koxLogSet(nullptr, "m", 1, 0), 3);
  EXPECT_EQ(koxLogInit(nullptr, "m"), 3);
}

TEST_F(LogTest, ModuleFilter) {
  ASSERT_EQ(koxLogSet(path_.c_str(), "m", 5, 0), 0);
  koxLogSetModule("sock ssl");
  EXPECT_EQ(koxLogModule(1, "cfg", "dropped"), 0);
  koxLogModule(1, "ssl", "from ssl");
  koxLogModule(1, nullptr, "no module");
  koxLogSetModule("");
  koxLogModule(1, "cfg", "no filter");
  std::string s(kStamp);
  EXPECT_EQ(ReadLines(path_),
            (std::vector<std::string>{s + "m: from ssl", s + "m: no module",
                                      s + "m: no filter"}));
}

TEST_F(LogTest, DataLinesAreBoundedAndNotCounted) {
  ASSERT_EQ(koxLogSet(path_.c_str(), "m%d", 5, 4), 0);
  koxLogTruncateSize(10);
  koxLogData(5, nullptr, nullptr, "data %d", 1);
  koxLogData(5, nullptr, nullptr, "with newline\n");
  koxLogData(6, nullptr, nullptr, "above the level");
  koxLogData(-1, nullptr, nullptr, nullptr);
  std::string big(10000, 'z');
  koxLogData(1, nullptr, nullptr, "%s", big.c_str());
  for (int i = 0; i < 300; ++i) koxLogData(1, nullptr, nullptr, "more");
  EXPECT_FALSE(fs::exists(backup_));  // never a truncation check

  std::vector<std::string> lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 303u);
  std::string s(kStamp);
  EXPECT_EQ(lines[0], s + "m%d: data 1");  // no thread id
  EXPECT_EQ(lines[1], s + "m%d: with newline");
  EXPECT_EQ(lines[2].size(), 4094u);  // cut to the buffer, newline kept
  EXPECT_EQ(lines[2].substr(0, 25), s + "m%d: ");
  EXPECT_EQ(lines[2].back(), 'z');
}

// The calls that open, move aside, dump into and close the log leave
// errno as the caller had it, also where a step of theirs failed.
TEST_F(LogTest, EveryCallLeavesTheCallersErrno) {
  PDS* pds = pdsCreate();
  ASSERT_NE(pds, nullptr);
  pdsPut_INT(pds, "n", 5);
  const std::string missing = dir_.File("no/such/folder.log");
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"a log that cannot be opened",
       [&] { koxLogSet(missing.c_str(), "m", 5, 0); }},
      {"a log opened", [&] { koxLogSet(path_.c_str(), "m", 5, 0); }},
      {"a move aside", [] { koxLogTruncateNow(); }},
      {"a line", [] { koxLog(1, "line"); }},
      {"a line of a module filtered out",
       [] {
         koxLogSetModule("kept");
         koxLogModule(1, "other", "line");
         koxLogSetModule(nullptr);
       }},
      {"a record dumped", [&] { koxLogPds(pds, "title", 3, 0); }},
      {"the log closed", [] { koxLogClose(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = EXDEV;
    c.call();
    EXPECT_EQ(errno, EXDEV);
  }
  pdsDelete(pds);
  EXPECT_EQ(ReadLines(backup_).size(), 0u);
  EXPECT_EQ(ReadLines(path_).size(), 3u);  // the line and the dump
}

TEST_F(LogTest, SizeCheckRunsAtThe200thLineAndReplacesTheBackup) {
  WriteFile(backup_, "older backup\n");
  ASSERT_EQ(koxLogSet(path_.c_str(), "m", 1, 0), 0);
  std::string text(600, 'a');
  for (int i = 1; i < 200; ++i) koxLog(1, "%03d %s", i, text.c_str());
  EXPECT_GT(fs::file_size(path_), 100000u);
  EXPECT_EQ(ReadAll(backup_), "older backup\n");
  koxLog(1, "%03d %s", 200, text.c_str());

  std::vector<std::string> backup = ReadLines(backup_);
  std::vector<std::string> live = ReadLines(path_);
  ASSERT_EQ(backup.size(), 199u);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].substr(20, 7), "m: 200 ");

  // A log found over the limit is moved aside when it is opened.
  koxLogClose();
  WriteFile(path_, std::string(100001, 'x'));
  ASSERT_EQ(koxLogSet(path_.c_str(), "m", 1, 0), 0);
  EXPECT_EQ(fs::file_size(backup_), 100001u);
  EXPECT_EQ(fs::file_size(path_), 0u);
}

TEST_F(LogTest, AgeCheckCutsAfterTheIntervalWhateverTheSize) {
  ASSERT_EQ(koxLogSet(path_.c_str(), "m", 1, 0), 0);
  koxLogTruncateTime(3600);
  koxLogTruncateSize(10);  // not looked at in time mode
  SetNow(start_ + 1800);
  for (int i = 1; i <= 200; ++i) koxLog(1, "line %d", i);
  EXPECT_FALSE(fs::exists(backup_));
  SetNow(start_ + 3601);
  for (int i = 201; i <= 400; ++i) koxLog(1, "line %d", i);
  EXPECT_EQ(ReadLines(backup_).size(), 399u);
  ASSERT_EQ(ReadLines(path_).size(), 1u);
  EXPECT_EQ(ReadLines(path_)[0].substr(20), "m: line 400");

  // The interval counts again from the cut.
  SetNow(start_ + 3601 + 3000);
  for (int i = 0; i < 200; ++i) koxLog(1, "later");
  EXPECT_EQ(ReadLines(path_).size(), 201u);
}

TEST_F(LogTest, TruncateNowIgnoresSettingsButNeverStandardOutput) {
  ASSERT_EQ(koxLogInit(path_.c_str(), "m"), 0);
  EXPECT_EQ(koxLogGetLevel(), 0);
  koxLog(0, "small");
  koxLogTruncate();  // automatic truncation is off after koxLogInit
  EXPECT_FALSE(fs::exists(backup_));
  koxLogTruncateNow();
  EXPECT_EQ(ReadLines(backup_).size(), 1u);
  EXPECT_EQ(fs::file_size(path_), 0u);

  ::testing::internal::CaptureStdout();
  ASSERT_EQ(koxLogSet("stdout", "out", 1, 0), 0);
  koxLogTruncateSize(1);
  koxLog(1, "one");
  koxLogTruncateNow();
  koxLogClose();  // a log on standard output stays on it
  koxLog(1, "two");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string(kStamp) + "out: one\n" + kStamp + "out: two\n");
  EXPECT_FALSE(fs::exists("_stdout"));
}

TEST_F(LogTest, ReopenFailureRaisesOneAlarmAndStopsLogging) {
  fs::create_directory(dir_.path() / "sub");
  std::string path = dir_.File("sub/app.log");
  ASSERT_EQ(koxLogSet(path.c_str(), "m", 1, 0), 0);
  koxLog(1, "before");
  fs::remove_all(dir_.path() / "sub");  // the parent folder goes away
  koxLogTruncateNow();
  ASSERT_EQ(g_alarms.count, 1);
  EXPECT_EQ(g_alarms.message, "Failed to re-open log file " + path +
                                  " 5 times. Logging is deactivated. "
                                  "Error: No such file or directory");
  EXPECT_EQ(g_alarms.level, 4);
  EXPECT_EQ(g_alarms.subsystem, "1.1");

  fs::create_directory(dir_.path() / "sub");
  koxLog(1, "after");
  koxLogTruncateNow();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(g_alarms.count, 1);

  ASSERT_EQ(koxLogSet(path.c_str(), "m", 1, 0), 0);  // logging resumes
  koxLog(1, "resumed");
  EXPECT_EQ(ReadLines(path).size(), 1u);
}

TEST_F(LogTest, LogKeptWhenItCannotBeMovedAside) {
  // A non-empty folder where the backup should go.
  fs::create_directory(backup_);
  WriteFile(backup_ + "/keep", "x");
  ASSERT_EQ(koxLogSet(path_.c_str(), "m", 1, 0), 0);
  koxLog(1, "first");
  koxLogTruncateNow();
  koxLog(1, "second");
  std::vector<std::string> lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), "m: first");
  EXPECT_EQ(lines[1].substr(20), "m: second");
  EXPECT_EQ(g_alarms.count, 0);
  EXPECT_TRUE(fs::exists(backup_ + "/keep"));
}

TEST_F(LogTest, FolderAsLogFileLeavesLoggingOff) {
  std::string folder = dir_.File("folder.log");
  fs::create_directory(folder);
  EXPECT_EQ(koxLogSet(folder.c_str(), "m", 1, 0), 0);
  koxLog(1, "nowhere");
  koxLogData(1, nullptr, nullptr, "nowhere");
  koxLogTruncateNow();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(g_alarms.count, 0);
}

// The log is written only at its own name and only into a regular file: a
// link there is not followed (lines could go into any file the process may
// write, and an emptying open would cut it), and a FIFO is not written to
// (it would hold every writer once full). Logging is then off, as for a
// file that cannot be opened, and nothing is changed or made anywhere.
TEST_F(LogTest, WrittenOnlyAtItsOwnNameIntoARegularFile) {
  kox::test::Outside outside(dir_.path() / "outside");
  const auto before = outside.Snapshot();
  for (kox::test::Planted kind : kox::test::kAllPlanted) {
    for (int flags : {0, static_cast<int>(KOX_LOG_EMPTY)}) {
      SCOPED_TRACE(std::string(kox::test::PlantedName(kind)) + " flags " +
                   std::to_string(flags));
      fs::remove_all(path_);
      outside.Plant(kind, path_);
      const auto planted = kox::test::Outside::SnapshotOf(dir_.path());
      ASSERT_EQ(koxLogSet(path_.c_str(), "m", 1, flags), 0);
      koxLog(1, "nowhere");
      koxLogData(1, nullptr, nullptr, "nowhere");
      koxLogTruncateNow();
      koxLogClose();
      EXPECT_EQ(kox::test::Outside::SnapshotOf(dir_.path()), planted);
      EXPECT_EQ(g_alarms.count, 0);
    }
  }
  EXPECT_EQ(outside.Snapshot(), before);

  // A link at the backup name is removed, not written through, when the
  // log is moved aside.
  fs::remove_all(path_);
  outside.Plant(kox::test::Planted::kLinkToFile, backup_);
  ASSERT_EQ(koxLogSet(path_.c_str(), "m", 1, 0), 0);
  koxLog(1, "first");
  koxLogTruncateNow();
  koxLog(1, "second");
  EXPECT_EQ(ReadLines(backup_).size(), 1u);
  EXPECT_EQ(ReadLines(path_).size(), 1u);
  EXPECT_EQ(outside.Snapshot(), before);
}

// An existing log is written only when it is the process's own: one that
// another user made where both may write (who would read the lines) and one
// with a second name (the lines, and an emptying, would go into that other
// file) are left as they are, logging is off, and standard error says why,
// the log itself being no place to. A log the process made itself is kept,
// moved aside and made again, also in a folder another user owns.
TEST_F(LogTest, AnotherUsersLogOrOneWithASecondNameIsNeverWritten) {
  auto refused = [&](const std::string& path, const char* why) {
    for (int flags : {0, static_cast<int>(KOX_LOG_EMPTY)}) {
      SCOPED_TRACE("flags " + std::to_string(flags));
      const auto planted = kox::test::Outside::SnapshotOf(dir_.path());
      ::testing::internal::CaptureStderr();
      ASSERT_EQ(koxLogSet(path.c_str(), "m", 1, flags), 0);
      const std::string said = ::testing::internal::GetCapturedStderr();
      koxLog(1, "nowhere");
      koxLogData(1, nullptr, nullptr, "nowhere");
      koxLogTruncateNow();
      koxLogClose();
      EXPECT_EQ(said, "log file " + path + " " + why + "; logging is off\n");
      EXPECT_EQ(kox::test::Outside::SnapshotOf(dir_.path()), planted);
      EXPECT_EQ(g_alarms.count, 0);
    }
  };
  kox::test::Outside outside(dir_.path() / "outside");
  fs::create_hard_link(outside.dir() / "target", path_);
  refused(path_, "has more than one link");
  fs::remove(path_);

  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can act as another user here";
  const fs::path shared = dir_.path() / "shared";
  kox::test::MakeSharedFolder(dir_.path(), shared);
  const std::string theirs = (shared / "app.log").string();
  int made = kox::test::AsOtherUser([&] {
    std::ofstream(theirs) << "their line\n";
    return ReadAll(theirs) == "their line\n" ? 0 : 1;
  });
  if (made == kox::test::kCannotBeOther)
    GTEST_SKIP() << "the system does not let a child become another user";
  ASSERT_EQ(made, 0);
  refused(theirs, "belongs to another user");

  // The process's own log in a folder another user owns.
  const fs::path users = dir_.path() / "users";
  fs::create_directory(users);
  ASSERT_EQ(::chown(users.c_str(), kox::test::kOtherUid, kox::test::kOtherGid),
            0);
  const std::string own = (users / "app.log").string();
  ASSERT_EQ(koxLogSet(own.c_str(), "m", 1, 0), 0);
  koxLog(1, "first");
  koxLogTruncateNow();
  koxLog(1, "second");
  ASSERT_EQ(koxLogSet(own.c_str(), "m", 1, 0), 0);
  koxLog(1, "third");
  EXPECT_EQ(ReadLines((users / "_app.log").string()).size(), 1u);
  EXPECT_EQ(ReadLines(own).size(), 2u);
  EXPECT_EQ(g_alarms.count, 0);
}

// Two processes of one user share a log: each moves it aside in turn and
// makes it again, and each takes up the log the other made.
TEST_F(LogTest, TwoProcessesShareOneLogAcrossMovesAside) {
  ASSERT_EQ(koxLogSet(path_.c_str(), "m", 1, 0), 0);
  koxLog(1, "parent one");
  auto child = [&](const char* line) {
    return kox::test::InChildWithin([&] {
      if (koxLogSet(path_.c_str(), "m", 1, 0) != 0) return 1;
      koxLogTruncateNow();
      koxLog(1, "%s", line);
      koxLogClose();
      return g_alarms.count == 0 ? 0 : 2;
    });
  };
  ASSERT_EQ(child("child one"), 0);
  // The parent still writes the file it opened, now the backup.
  koxLog(1, "parent two");
  EXPECT_EQ(ReadLines(path_),
            std::vector<std::string>{std::string(kStamp) + "m: child one"});
  koxLogTruncateNow();  // moves the child's log aside
  koxLog(1, "parent three");
  ASSERT_EQ(child("child two"), 0);
  ASSERT_EQ(koxLogSet(path_.c_str(), "m", 1, 0), 0);  // the child's log
  koxLog(1, "parent four");
  EXPECT_EQ(ReadLines(backup_),
            std::vector<std::string>{std::string(kStamp) + "m: parent three"});
  EXPECT_EQ(ReadLines(path_),
            (std::vector<std::string>{std::string(kStamp) + "m: child two",
                                      std::string(kStamp) + "m: parent four"}));
  EXPECT_EQ(g_alarms.count, 0);
}

// Checks the lines of a backup followed by those of its log against
// `pattern` (group 1 the writer, below `writers`; group 2 its line number):
// every writer's `each` lines are found once, whole, numbered from 0 in the
// order written.
void ExpectEveryLineOnceInOrder(const std::vector<std::string>& lines,
                                const std::regex& pattern, int writers,
                                int each) {
  ASSERT_EQ(lines.size(), static_cast<size_t>(writers * each));
  std::vector<int> next(static_cast<size_t>(writers), 0);
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, pattern)) << l;
    int w = std::stoi(m[1]);
    ASSERT_LT(w, writers);
    ASSERT_EQ(std::stoi(m[2]), next[static_cast<size_t>(w)]++)
        << "writer " << w;
  }
}

// A process whose log another process moved aside takes up the log at its
// name at its next check and moves nothing: its file, over the limit or past
// its age, is the backup now and keeps the lines written to it meanwhile;
// and in age mode the log just made is not cut again at the check after
// because this process's own interval had run out.
TEST_F(LogTest, ALogMovedAsideByAnotherProcessIsTakenUpAtItsName) {
  struct Mode {
    const char* name;
    int size_limit;
    std::time_t interval;
  };
  const std::string long_text(100, 'a');
  for (const Mode& mode : {Mode{"size", 10000, 0}, Mode{"age", 100000, 3600}}) {
    SCOPED_TRACE(mode.name);
    fs::remove(path_);
    fs::remove(backup_);
    SetNow(start_, 45);
    koxLogTruncateSize(mode.size_limit);
    koxLogTruncateTime(mode.interval);
    ASSERT_EQ(koxLogSet(path_.c_str(), "m", 1, 0), 0);
    // About 25,000 bytes, one line before the check.
    for (int i = 1; i < 200; ++i) koxLog(1, "%03d %s", i, long_text.c_str());
    SetNow(start_ + 3601, 45);  // past the interval
    // Another process moves the log aside (its own checks off: level 11).
    ASSERT_EQ(kox::test::InChildWithin([&] {
                if (koxLogSet(path_.c_str(), "m", 11, 0) != 0) return 1;
                koxLogTruncateNow();
                koxLog(1, "child");
                koxLogClose();
                return g_alarms.count == 0 ? 0 : 2;
              }),
              0);
    for (int i = 200; i <= 400; ++i) koxLog(1, "%03d", i);  // two checks
    koxLogClose();

    std::vector<std::string> backup = ReadLines(backup_);
    std::vector<std::string> live = ReadLines(path_);
    ASSERT_EQ(backup.size(), 199u);
    EXPECT_EQ(backup.front().substr(20, 7), "m: 001 ");
    EXPECT_EQ(backup.back().substr(20, 7), "m: 199 ");
    ASSERT_EQ(live.size(), 202u);
    EXPECT_EQ(live[0].substr(20), "m: child");
    EXPECT_EQ(live[1].substr(20), "m: 200");
    EXPECT_EQ(live.back().substr(20), "m: 400");
    EXPECT_EQ(g_alarms.count, 0);
  }
}

// A log moved aside by another process whose name now holds what the log is
// never written into (here a link) cannot be taken up: the check raises the
// alarm and logging stops, nothing is written through the link, and the
// lines written before stay in the backup.
TEST_F(LogTest, AMovedLogThatCannotBeTakenUpStopsLoggingWithTheAlarm) {
  kox::test::Outside outside(dir_.path() / "outside");
  const auto before = outside.Snapshot();
  ASSERT_EQ(koxLogSet(path_.c_str(), "m", 1, 0), 0);
  koxLog(1, "first");
  fs::rename(path_, backup_);  // as another process moves it aside
  outside.Plant(kox::test::Planted::kLinkToFile, path_);
  for (int i = 2; i <= 200; ++i) koxLog(1, "line %d", i);  // the check
  koxLog(1, "after");
  ASSERT_EQ(g_alarms.count, 1);
  EXPECT_EQ(g_alarms.message, "Failed to re-open log file " + path_ +
                                  " 5 times. Logging is deactivated. "
                                  "Error: Too many levels of symbolic links");
  EXPECT_EQ(ReadLines(backup_).size(), 199u);
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(outside.Snapshot(), before);
}

// Moving the log aside is one step across the processes that share it: a
// check finds the log over its limit, but another process holds the log's
// lock (it is moving the log aside that moment), so the log is left as it
// is; the first check after the lock is let go moves it.
TEST_F(LogTest, NoMoveAsideWhileAnotherProcessHoldsTheLogsLock) {
  ASSERT_EQ(koxLogSet(path_.c_str(), "m", 1, 0), 0);
  koxLogTruncateSize(10);
  koxLog(1, "first");
  int other = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  koxLogTruncate();
  koxLogTruncateNow();
  koxLog(1, "second");
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_EQ(ReadLines(path_).size(), 2u);
  ::close(other);  // lets the lock go
  koxLogTruncate();
  koxLog(1, "third");
  EXPECT_EQ(ReadLines(backup_).size(), 2u);
  EXPECT_EQ(ReadLines(path_).size(), 1u);
  EXPECT_EQ(g_alarms.count, 0);
}

// Runs body(0) .. body(count - 1) in as many child processes, let go at
// once, and gives their results (0 to 255; -1 for one that had not ended
// within `limit` and was killed, -2 for one that could not be started).
std::vector<int> RunProcessesAtOnce(int count,
                                    const std::function<int(int)>& body,
                                    std::chrono::seconds limit) {
  std::vector<int> results(static_cast<size_t>(count), -2);
  int start[2];
  if (::pipe(start) != 0) return results;
  std::fflush(nullptr);
  std::vector<pid_t> children(static_cast<size_t>(count), -1);
  for (int i = 0; i < count; ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      ::close(start[1]);
      char go;
      while (::read(start[0], &go, 1) < 0 && errno == EINTR) {
      }
      ::_exit(body(i) & 0xff);
    }
    children[static_cast<size_t>(i)] = child;
  }
  ::close(start[0]);
  ::close(start[1]);  // the end of the pipe lets them all go
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < count; ++i) {
    pid_t child = children[static_cast<size_t>(i)];
    if (child <= 0) continue;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) != child) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    results[static_cast<size_t>(i)] = status == -1        ? -1
                                      : WIFEXITED(status) ? WEXITSTATUS(status)
                                                          : -3;
  }
  return results;
}

// Several processes write one log whose limit lets the log and its backup
// hold every line, each checking the limit on its own every 200 lines: one
// of them moves the log aside, the others take up the new log, and every
// line is found once, whole, each process's lines in the order written
// (those in the backup before those in the log).
TEST_F(LogTest, SeveralProcessesShareOneLogAndLoseNoLineAcrossAMoveAside) {
  constexpr int kProcesses = 4;
  constexpr int kLines = 4000;
  const std::string padding(47, 'p');  // 92 bytes a line
  std::vector<int> results = RunProcessesAtOnce(
      kProcesses,
      [&](int process) {
        koxLogTruncateSize(1000000);
        if (koxLogSet(path_.c_str(), "m", 1, 0) != 0) return 1;
        for (int i = 0; i < kLines; ++i)
          koxLog(1, "process %d line %05d %s", process, i, padding.c_str());
        koxLogClose();
        return g_alarms.count == 0 ? 0 : 2;
      },
      std::chrono::seconds(120));
  EXPECT_EQ(results, std::vector<int>(kProcesses, 0));

  std::vector<std::string> lines = ReadLines(backup_);
  ASSERT_FALSE(lines.empty());  // the log was moved aside
  const size_t in_backup = lines.size();
  for (const std::string& l : ReadLines(path_)) lines.push_back(l);
  EXPECT_LT(in_backup, lines.size());
  ExpectEveryLineOnceInOrder(
      lines,
      std::regex("^Mar  5 09:08:07:045 m: process ([0-9]) line ([0-9]{5}) " +
                 padding + "$"),
      kProcesses, kLines);
}

// Processes sharing a log each put a line out whole, in one write, however
// long it is (longer than a stream's buffer, up to a megabyte): no line of
// one lands inside another's, and each process's lines come in its order.
// The log's limit is far above what they write, so nothing is moved aside.
TEST_F(LogTest, LongLinesOfSeveralProcessesAreNeverTorn) {
  struct Case {
    size_t size;  // of each line's text
    int processes;
    int lines;  // each
  };
  const Case cases[] = {
      {4030, 16, 100}, {5030, 16, 200}, {70000, 8, 16}, {1 << 20, 4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove(path_);
    auto text_of = [&c](int process, int line) {
      return std::string(c.size,
                         static_cast<char>('a' + (process * 7 + line) % 26));
    };
    auto line_of = [&](int process, int line) {
      char head[64];
      std::snprintf(head, sizeof head, "m: process %d line %05d ", process,
                    line);
      return kStamp + std::string(head) + text_of(process, line);
    };
    std::vector<int> results = RunProcessesAtOnce(
        c.processes,
        [&](int process) {
          koxLogTruncateSize(1 << 30);
          if (koxLogSet(path_.c_str(), "m", 1, 0) != 0) return 1;
          for (int i = 0; i < c.lines; ++i)
            koxLog(1, "process %d line %05d %s", process, i,
                   text_of(process, i).c_str());
          koxLogClose();
          return 0;
        },
        std::chrono::seconds(300));
    EXPECT_EQ(results, std::vector<int>(c.processes, 0));
    EXPECT_FALSE(fs::exists(backup_));

    const std::vector<std::string> lines = ReadLines(path_);
    EXPECT_EQ(lines.size(), static_cast<size_t>(c.processes * c.lines));
    std::vector<int> next(static_cast<size_t>(c.processes), 0);
    int torn = 0;
    std::string first_torn;
    for (const std::string& l : lines) {
      int process = -1, line = -1;
      const bool whole = l.size() > 20 &&
                         std::sscanf(l.c_str() + 20, "m: process %d line %d ",
                                     &process, &line) == 2 &&
                         process >= 0 && process < c.processes &&
                         line == next[static_cast<size_t>(process)] &&
                         l == line_of(process, line);
      if (whole) {
        ++next[static_cast<size_t>(process)];
      } else if (torn++ == 0) {
        first_torn = l.substr(0, 80);
      }
    }
    EXPECT_EQ(torn, 0) << first_torn;
  }
}

// Two writers and a thread that keeps asking for the truncation check: the
// log is cut exactly once (the limit allows no second cut), and every line
// is found once, whole, in its writer's order.
TEST_F(LogTest, ConcurrentWritersAcrossTruncation) {
  constexpr int kWriters = 2;
  constexpr int kLines = 2000;
  ASSERT_EQ(koxLogSet(path_.c_str(), "m", 1, 0), 0);
  koxLogTruncateSize(150000);
  std::atomic<bool> done{false};
  std::thread checker([&] {
    while (!done) koxLogTruncate();
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kLines; ++i)
        koxLog(1, "writer %d line %05d %s", w, i, "padding-padding-padding");
    });
  }
  for (std::thread& t : writers) t.join();
  done = true;
  checker.join();

  std::vector<std::string> lines = ReadLines(backup_);
  ASSERT_FALSE(lines.empty());
  for (const std::string& l : ReadLines(path_)) lines.push_back(l);
  ExpectEveryLineOnceInOrder(
      lines,
      std::regex("^Mar  5 09:08:07:045 m: writer ([0-9]) line ([0-9]{5}) "
                 "padding-padding-padding$"),
      kWriters, kLines);
}

// Switching and closing the log while another thread writes.
TEST_F(LogTest, SwitchAndCloseWhileWriting) {
  std::string other = dir_.File("other.log");
  ASSERT_EQ(koxLogSet(path_.c_str(), "m", 1, 0), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) koxLog(1, "busy");
  });
  for (int i = 0; i < 200; ++i) {
    koxLogSet(i % 2 ? other.c_str() : path_.c_str(), "m", 1, 0);
    if (i % 3 == 0) koxLogClose();
  }
  done = true;
  writer.join();
  for (const std::string& file : {path_, other})
    for (const std::string& l : ReadLines(file))
      ASSERT_EQ(l, std::string(kStamp) + "m: busy");
}

}  // namespace

class LogPdsTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    ASSERT_EQ(koxLogSet(path_.c_str(), "m", 3, 2), 0);
    pds_ = pdsCreate();
    ASSERT_NE(pds_, nullptr);
  }
  void TearDown() override {
    pdsDelete(pds_);
    LogTest::TearDown();
  }
  // The text of each line after the time stamp and "m: ".
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const std::string& l : ReadLines(path_)) texts.push_back(l.substr(23));
    return texts;
  }
  PDS* pds_ = nullptr;
};

TEST_F(LogPdsTest, OneLinePerElementWithNestingAndLimits) {
  PDS* nested = pdsCreate();
  pdsPut_INT(nested, "inner", 7);
  std::string long_text(399, 'a');
  pdsPut_PCH(pds_, "text", "abc");
  pdsPut_PCH(pds_, "empty", nullptr);
  pdsPut_PCH(pds_, "long", long_text.c_str());
  pdsPut_PDS(pds_, "values", nested);
  pdsPut_PDS(pds_, "other", nested);
  const unsigned char bytes[20] = {0x00, 0x01, 0xab, 0xff, 4,  5,  6,
                                   7,    8,    9,    10,   11, 12, 13,
                                   14,   15,   16,   17,   18, 19};
  pdsPut_VOID(pds_, "raw", bytes, sizeof bytes);
  pdsPutTable(pds_, PDS_PDS, "tbl", nested);
  pdsPutTable(pds_, PDS_PDS, "tbl", nested);
  pdsDelete(nested);

  koxLogPds(pds_, "title", 3, 0);
  koxLogPds(pds_, nullptr, 4, 0);  // above the level: nothing
  std::vector<std::string> t = Texts();
  ASSERT_EQ(t.size(), 13u);
  EXPECT_EQ(t[0], "title Size=" + std::to_string(pds_->used));
  EXPECT_EQ(t[1], "text            PDS_PCH           4 abc");
  EXPECT_EQ(t[2], "empty           PDS_PCH           0 NULL");
  EXPECT_EQ(t[3], "long            PDS_PCH         400 " +
                      std::string(300, 'a') + "~");
  EXPECT_EQ(t[4], "values          PDS_PDS          12 ");
  EXPECT_EQ(t[5], " inner           PDS_I             2 7");
  EXPECT_EQ(t[6], "other           PDS_PDS          12 [PDS CONTENT SKIPPED]");
  EXPECT_EQ(t[7],
            "raw             PDS_VOID         20 "
            "HEX:0001abff0405060708090a0b0c0d0e0f");
  EXPECT_EQ(t[8], "tbl             PDS_PPDS         40 ");
  EXPECT_EQ(t[9], "tbl[0]          PDS_PPDS         12 ");
  EXPECT_EQ(t[10], " inner           PDS_I             2 7");
  EXPECT_EQ(t[11], "tbl[1]          PDS_PPDS         12 ");
  EXPECT_EQ(t[12], " inner           PDS_I             2 7");

  // With flags 1 long values are shown whole; the cursor is left rewound.
  ASSERT_EQ(koxLogSet(path_.c_str(), "m", 3, 2), 0);
  koxLogPds(pds_, nullptr, 3, 1);
  t = Texts();
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[2], "long            PDS_PCH         400 " + long_text);
  EXPECT_EQ(pds_->cursor, pds_->buffer);
}

TEST_F(LogPdsTest, DeepOrMalformedInputIsBounded) {
  // Nested far deeper than the dump follows.
  PDS* inner = pdsCreate();
  pdsPut_INT(inner, "leaf", 1);
  for (int i = 0; i < 400; ++i) {
    PDS* outer = pdsCreate();
    pdsPut_PDS(outer, "udata", inner);
    pdsDelete(inner);
    inner = outer;
  }
  koxLogPds(inner, nullptr, 3, 0);
  pdsDelete(inner);
  std::vector<std::string> t = Texts();
  EXPECT_GT(t.size(), 200u);
  EXPECT_LT(t.size(), 400u);
  EXPECT_EQ(t[100].find_first_not_of(' '), 0u);  // no indent past 79

  // Bytes that claim more data than they hold, and a key without its end.
  const char broken[] =
      "k\0"
      "21\0"
      "999\0"
      "x\0"
      "3\0"
      "5";
  PDS* bad = pdsSet(broken, sizeof broken - 1);
  ASSERT_NE(bad, nullptr);
  koxLogPds(bad, "bad", 3, 0);
  pdsDelete(bad);
  const char unterminated[] = {'k', 'e', 'y'};
  bad = pdsSet(unterminated, sizeof unterminated);
  koxLogPds(bad, nullptr, 3, 0);
  pdsDelete(bad);
  koxLogPds(nullptr, "none", 0, 0);
  _koxLogPds(nullptr, 0, 0, 0);
}
