// Process mode with a real stand-in robot program, the home folder and
// the start-up choice of mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kox/log.h"
#include "robot_control.h"
#include "settings.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace kox::boss {
namespace {

using kox::test::ReadFile;
using kox::test::TempDir;

// A home folder with the stand-in robot copied in as bin/w95quarlo.
class ProcessModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path().string();
    std::filesystem::create_directories(dir_.path() / "bin");
    program_ = DefaultRobotProgram(home_);
    std::filesystem::copy_file(KOXBOSS_TEST_ROBOT, program_);
    unsetenv("KOXBOSS_ROBOT_EXIT");
    ProcessOptions options;
    options.home = home_;
    options.program = program_;
    options.start_grace_ms = 200;
    robot_ = MakeProcessRobot(options);
  }
  void TearDown() override {
    if (robot_ && robot_->ReadState().state == kStateRunning) robot_->Stop();
    unsetenv("KOXBOSS_ROBOT_EXIT");
  }

  // Reads the state until it is `want` (bounded).
  bool WaitState(int want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (robot_->ReadState().state == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // What the robot wrote about itself, once it has.
  std::string Facts() {
    std::string path = dir_.File("robot.facts");
    for (int i = 0; i < 500; ++i) {
      std::string text = ReadFile(path);
      if (!text.empty()) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  // true once `pid` is no child of this process any more (reaped by the
  // state reads), looked at without reaping it here.
  bool Reaped(pid_t pid) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      siginfo_t info = {};
      if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
          errno == ECHILD) {
        return true;
      }
      robot_->ReadState();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // true once `pid` has ended: gone, or a zombie that its new parent has
  // not reaped yet.
  bool Gone(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 500; ++i) {
      std::string stat = ReadFile(path);
      std::size_t at = stat.rfind(") ");
      if (stat.empty() || (at != std::string::npos && stat[at + 2] == 'Z'))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  pid_t PidFromFile() {
    return static_cast<pid_t>(std::atoi(ReadFile(program_ + ".pid").c_str()));
  }

  // The pid the robot program itself reports.
  pid_t RobotPid() {
    std::string facts = Facts();
    std::size_t at = facts.find("pid=");
    return at == std::string::npos
               ? 0
               : static_cast<pid_t>(std::atoi(facts.c_str() + at + 4));
  }

  // Another control of the same robot, as a later run of the program has.
  std::unique_ptr<RobotControl> LaterRun() {
    ProcessOptions options;
    options.home = home_;
    options.program = program_;
    return MakeProcessRobot(options);
  }

  TempDir dir_;
  std::string home_;
  std::string program_;
  std::unique_ptr<RobotControl> robot_;
};

TEST_F(ProcessModeTest, StartStateStop) {
  RobotStatus before = robot_->ReadState();
  EXPECT_EQ(before.state, kStateStopped);
  EXPECT_EQ(before.running, -1);
  EXPECT_FALSE(robot_->MayControl());

  ASSERT_EQ(robot_->Start(), 0);
  RobotStatus running = robot_->ReadState();
  EXPECT_EQ(running.state, kStateRunning);
  EXPECT_EQ(running.running, 1);
  EXPECT_TRUE(robot_->MayControl());

  // Started from an argument vector in its own session, in the home
  // folder, its streams on the null device.
  std::string facts = Facts();
  pid_t pid = PidFromFile();
  ASSERT_GT(pid, 0);
  EXPECT_NE(facts.find("pid=" + std::to_string(pid) + "\n"), std::string::npos)
      << facts;
  EXPECT_NE(facts.find("sid=" + std::to_string(pid) + "\n"), std::string::npos);
  for (const char* stream : {"stdin", "stdout", "stderr"})
    EXPECT_NE(facts.find(std::string(stream) + "=/dev/null"),
              std::string::npos);

  // A second start leaves the one robot alone and fails.
  EXPECT_EQ(robot_->Start(), -1);
  EXPECT_EQ(PidFromFile(), pid);

  EXPECT_EQ(robot_->Stop(), 0);
  EXPECT_TRUE(WaitState(kStateStopped));
  // Reaped: no zombie of it is left.
  EXPECT_TRUE(Reaped(pid));
  EXPECT_FALSE(std::filesystem::exists(program_ + ".pid"));
  EXPECT_EQ(robot_->Stop(), 1);  // nothing left to stop
}

TEST_F(ProcessModeTest, RobotThatEndsAtOnceOrIsMissing) {
  // The start waits for the robot's end only this long, so give a slow
  // machine room; an ending robot is reported as soon as it ends.
  ProcessOptions patient;
  patient.home = home_;
  patient.program = program_;
  patient.start_grace_ms = 10000;
  robot_ = MakeProcessRobot(patient);
  setenv("KOXBOSS_ROBOT_EXIT", "7", 1);
  EXPECT_EQ(robot_->Start(), 7);
  EXPECT_EQ(robot_->ReadState().state, kStateStopped);
  unsetenv("KOXBOSS_ROBOT_EXIT");

  std::filesystem::remove(program_);
  EXPECT_EQ(robot_->Start(), -1);
  EXPECT_EQ(robot_->ReadState().state, kStateStopped);

  std::filesystem::copy_file(KOXBOSS_TEST_ROBOT, program_);
  ProcessOptions relative;
  relative.home = home_;
  relative.program = "bin/w95quarlo";
  EXPECT_EQ(MakeProcessRobot(relative)->Start(), -1);
}

TEST_F(ProcessModeTest, RobotThatDiesOnItsOwn) {
  ASSERT_EQ(robot_->Start(), 0);
  pid_t pid = PidFromFile();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(WaitState(kStateStopped));
  EXPECT_TRUE(Reaped(pid));
}

// The start time of `pid` as the kernel reports it (field 22 of its stat
// line, after the name in parentheses).
unsigned long long StartTime(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  const char* p = stat.c_str() + at + 2;
  for (int field = 3; field < 22; ++field) p = std::strchr(p, ' ') + 1;
  return std::strtoull(p, nullptr, 10);
}

TEST_F(ProcessModeTest, SignalsOnlyTheRobotItRecorded) {
  // The pid file names processes that are not the robot: this test
  // itself, and a child running another program, each by its pid alone
  // (the form older runs wrote) or with another start time. Neither is
  // signalled.
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "20", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(other, 0);
  for (pid_t pid : {getpid(), other}) {
    std::string id = std::to_string(pid);
    std::string late = std::to_string(StartTime(pid) + 1);
    for (const std::string& text : {id + "\n", id + " " + late + "\n"}) {
      SCOPED_TRACE(text);
      kox::test::WriteFile(program_ + ".pid", text);
      EXPECT_EQ(robot_->ReadState().state, kStateStopped);
      EXPECT_FALSE(robot_->MayControl());
      kox::test::WriteFile(program_ + ".pid", text);
      EXPECT_EQ(robot_->Stop(), 1);
    }
  }
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);  // still running
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);

  // Damaged pid files count as no robot.
  std::string self = std::to_string(getpid());
  for (std::string text :
       {std::string(), std::string("abc\n"), std::string("-5 1\n"),
        std::string("99999999999999 1\n"), self + " abc\n", self + " -1\n",
        self + "  1\n", self + " 1 2\n", " " + self + " 1\n"}) {
    kox::test::WriteFile(program_ + ".pid", text);
    EXPECT_EQ(robot_->ReadState().state, kStateStopped) << text;
  }
}

// A robot started by a run that wrote the pid alone is not known to a
// later run: it says stopped and signals nothing.
TEST_F(ProcessModeTest, PidFileWithAPidAloneNamesNoRobot) {
  ASSERT_EQ(robot_->Start(), 0);
  pid_t pid = PidFromFile();
  EXPECT_EQ(ReadFile(program_ + ".pid"),
            std::to_string(pid) + " " + std::to_string(StartTime(pid)) + "\n");
  kox::test::WriteFile(program_ + ".pid", std::to_string(pid) + "\n");
  auto later = LaterRun();
  EXPECT_EQ(later->ReadState().state, kStateStopped);
  EXPECT_EQ(later->Stop(), 1);
  EXPECT_EQ(robot_->ReadState().state, kStateRunning);  // untouched
  EXPECT_EQ(kill(pid, 0), 0);
}

// A robot program that is a script: it runs the robot by exec, as its
// child and waits for it, or in the background and ends (with 0 or with a
// failure of its own). The robot is the session the script was started
// in: it is seen running, refuses a second start, is found by a later run
// through its pid file and stops with everything the script ran.
TEST_F(ProcessModeTest, ScriptRobotWithAndWithoutExec) {
  struct Case {
    const char* name;
    const char* line;  // %s: the robot
    int start;         // what Start gives
  } cases[] = {
      {"exec", "exec '%s'\n", 0},
      {"child", "'%s'\ncode=$?\nexit $code\n", 0},
      {"background", "'%s' &\nexit 0\n", 0},
      {"background, then a failure", "'%s' &\nexit 3\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(program_);
    std::filesystem::remove(dir_.File("robot.facts"));
    char body[1024];
    std::snprintf(body, sizeof body, c.line, KOXBOSS_TEST_ROBOT);
    kox::test::WriteFile(program_, std::string("#!/bin/sh\n") + body);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);

    ASSERT_EQ(robot_->Start(), c.start);
    pid_t started = PidFromFile();
    pid_t robot = RobotPid();
    ASSERT_GT(started, 0);
    ASSERT_GT(robot, 0);
    // By exec the robot is the started process; otherwise it is not.
    EXPECT_EQ(robot == started, std::string(c.name) == "exec");
    EXPECT_EQ(robot_->ReadState().state, kStateRunning);
    EXPECT_TRUE(robot_->MayControl());
    std::string record = ReadFile(program_ + ".pid");
    EXPECT_EQ(robot_->Start(), -1);
    EXPECT_EQ(ReadFile(program_ + ".pid"), record);

    auto later = LaterRun();
    EXPECT_EQ(later->ReadState().state, kStateRunning);
    EXPECT_TRUE(later->MayControl());
    EXPECT_EQ(later->Start(), -1);
    EXPECT_EQ(ReadFile(program_ + ".pid"), record);

    EXPECT_EQ(later->Stop(), 0);
    EXPECT_TRUE(WaitState(kStateStopped));
    EXPECT_TRUE(Reaped(started));
    EXPECT_TRUE(Gone(robot));
    EXPECT_EQ(later->ReadState().state, kStateStopped);
    EXPECT_FALSE(std::filesystem::exists(program_ + ".pid"));
    EXPECT_EQ(later->Stop(), 1);
  }
}

// A robot left running in the background by its script ends on its own:
// both this run and a later one see it stopped, and its pid file goes.
TEST_F(ProcessModeTest, BackgroundRobotThatEndsOnItsOwn) {
  char body[1024];
  std::snprintf(body, sizeof body, "'%s' &\nexit 0\n", KOXBOSS_TEST_ROBOT);
  std::filesystem::remove(program_);
  kox::test::WriteFile(program_, std::string("#!/bin/sh\n") + body);
  std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  ASSERT_EQ(robot_->Start(), 0);
  pid_t robot = RobotPid();
  ASSERT_GT(robot, 0);
  auto later = LaterRun();
  EXPECT_EQ(later->ReadState().state, kStateRunning);
  ASSERT_EQ(kill(robot, SIGKILL), 0);
  EXPECT_TRUE(Gone(robot));
  EXPECT_TRUE(WaitState(kStateStopped));
  EXPECT_EQ(later->ReadState().state, kStateStopped);
  EXPECT_FALSE(std::filesystem::exists(program_ + ".pid"));
  EXPECT_EQ(robot_->Stop(), 1);
}

// Pid files that name processes this program must never signal: the pid
// namespace's first process (which, running as the superuser, is "the
// caller's" and leads its own group: its group signal would be a signal to
// every process), this program's own process, group and session, and
// processes that do not lead a session of their own. Each record passes
// the start-time check. Run inside a private pid namespace, so that a
// wrong signal reaches nothing outside it; its first process is a shell
// that leads its own session and runs this test again as its child.
constexpr char kInNamespace[] = "KOXBOSS_IN_PID_NAMESPACE";

// Runs `command` through the shell, its output into `out`; the exit code,
// or -1 when it did not exit.
int Shell(const std::string& command, const std::string& out) {
  int status = std::system((command + " >'" + out + "' 2>&1").c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts `sleep 30` as a child: in this process's group, leading a group
// of its own, or leading a session of its own.
enum class Lead { kNothing, kGroup, kSession };
pid_t Bystander(Lead lead) {
  pid_t pid = fork();
  if (pid == 0) {
    if (lead == Lead::kGroup) setpgid(0, 0);
    if (lead == Lead::kSession) setsid();
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST(ProcessSignalTest, PidFilesThatNameOtherProcessesSignalNothing) {
  if (std::getenv(kInNamespace) == nullptr) {
    TempDir dir;
    std::string unshare = "unshare --pid --fork --mount-proc --kill-child";
    if (getuid() != 0) unshare += " --map-root-user";
    if (Shell(unshare + " true", dir.File("probe")) != 0) {
      GTEST_SKIP() << "no private pid namespace here: "
                   << ReadFile(dir.File("probe"));
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string(test->test_suite_name()) + "." + test->name();
    int code = Shell(std::string(kInNamespace) + "=1 " + unshare +
                         " setsid /bin/sh -c '\"$0\" \"$@\"; exit $?' '" +
                         self + "' --gtest_filter=" + filter,
                     dir.File("run"));
    EXPECT_EQ(code, 0) << ReadFile(dir.File("run"));
    return;
  }

  // Inside: pid 1 is the shell, which leads session 1; this test leads a
  // session of its own, as a program started from a terminal does.
  ASSERT_NE(getpid(), 1);
  ASSERT_EQ(getsid(1), 1);
  ASSERT_EQ(setsid(), getpid());
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "bin");
  std::string program = DefaultRobotProgram(dir.path().string());
  std::filesystem::copy_file(KOXBOSS_TEST_ROBOT, program);
  ProcessOptions options;
  options.home = dir.path().string();
  options.program = program;
  options.start_grace_ms = 200;
  auto robot = MakeProcessRobot(options);

  std::vector<pid_t> bystanders = {Bystander(Lead::kNothing),
                                   Bystander(Lead::kGroup),
                                   Bystander(Lead::kSession)};
  for (pid_t pid : bystanders) ASSERT_GT(pid, 0);
  auto all_alive = [&] {
    for (pid_t pid : bystanders)
      if (waitpid(pid, nullptr, WNOHANG) != 0) return false;
    return kill(1, 0) == 0;
  };
  // The bystanders have started their program (the start time is final).
  for (pid_t pid : bystanders) {
    for (int i = 0; i < 500 && ReadFile("/proc/" + std::to_string(pid) +
                                        "/cmdline")
                                       .rfind("sleep", 0) != 0;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  struct Case {
    const char* name;
    pid_t pid;
  } cases[] = {
      {"the first process", 1},
      {"this program", getpid()},
      {"a process of this program's group", bystanders[0]},
      {"a group leader in this program's session", bystanders[1]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kox::test::WriteFile(program + ".pid", std::to_string(c.pid) + " " +
                                               std::to_string(StartTime(c.pid)) +
                                               "\n");
    EXPECT_EQ(robot->ReadState().state, kStateStopped);
    EXPECT_FALSE(robot->MayControl());
    kox::test::WriteFile(program + ".pid", std::to_string(c.pid) + " " +
                                               std::to_string(StartTime(c.pid)) +
                                               "\n");
    EXPECT_EQ(robot->Stop(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(all_alive());
  }

  // The robot's own session is stopped, and nothing else.
  std::filesystem::remove(program + ".pid");
  ASSERT_EQ(robot->Start(), 0);
  EXPECT_EQ(robot->ReadState().state, kStateRunning);
  EXPECT_EQ(robot->Stop(), 0);
  for (int i = 0; i < 500 && robot->ReadState().state != kStateStopped; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(robot->ReadState().state, kStateStopped);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(all_alive());
  for (pid_t pid : bystanders) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

TEST_F(ProcessModeTest, RobotStartedByAnEarlierRunIsFoundByItsPidFile) {
  ASSERT_EQ(robot_->Start(), 0);
  pid_t pid = PidFromFile();
  auto later = LaterRun();
  EXPECT_EQ(later->ReadState().state, kStateRunning);
  EXPECT_EQ(later->Stop(), 0);
  EXPECT_TRUE(WaitState(kStateStopped));
  EXPECT_TRUE(Reaped(pid));  // the first one reaps its child
}

// Nothing starts a robot process at boot, so there is no start mode to
// write.
TEST_F(ProcessModeTest, NoStartModeIsWritten) {
  robot_->SetStartMode(true);
  robot_->SetStartMode(false);
  EXPECT_FALSE(std::filesystem::exists(dir_.File(kSettingsFile)));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/bin/" + kSettingsFile));
}

struct Shown {
  std::vector<std::pair<std::string, std::string>> boxes;
  MessageSink Sink() {
    return [this](const std::string& caption, const std::string& text) {
      boxes.emplace_back(caption, text);
    };
  }
};

TEST(HomeTest, FolderAboveTheProgramsOrTheSettings) {
  struct Case {
    const char* program;
    const char* settings_home;
    bool settings_found;
    const char* want;
    const char* box;  // "" none
  } cases[] = {
      {"/opt/q/bin/koxboss", "", false, "/opt/q", ""},
      {"/opt/q/bin/koxboss", "/srv/robot", true, "/srv/robot", ""},
      {"/bin/koxboss", "", false, "/", ""},
      {"/koxboss", "", false, "", "querykey failed on opening key"},
      {"", "", true, "", "querykey failed on querying for value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Shown shown;
    EXPECT_EQ(
        GetBasePath(c.program, c.settings_home, c.settings_found, shown.Sink()),
        c.want);
    if (*c.box == '\0') {
      EXPECT_TRUE(shown.boxes.empty());
    } else {
      ASSERT_EQ(shown.boxes.size(), 1u);
      EXPECT_EQ(shown.boxes[0].first, "Error in getbasepath");
      EXPECT_EQ(shown.boxes[0].second, c.box);
    }
  }
  EXPECT_EQ(DefaultRobotProgram("/opt/q"), "/opt/q/bin/w95quarlo");
  EXPECT_EQ(RobotProgram("/srv/r/robot", "/opt/q"), "/srv/r/robot");
  EXPECT_EQ(RobotProgram("", ""), "");
}

TEST(ModeTest, ProcessModeWithoutSystemd) {
  TempDir dir;
  std::string log = dir.File("boss.log");
  koxLogSet(log.c_str(), "koxboss", 3, 0);
  Shown shown;
  EXPECT_EQ(ChooseMode(false, "", kDefaultUnit, shown.Sink()), Mode::kProcess);
  // systemd said to run, but its bus cannot be reached.
  EXPECT_EQ(ChooseMode(true, "unix:path=" + dir.File("no-bus"), kDefaultUnit,
                       shown.Sink()),
            Mode::kProcess);
  koxLogClose();
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("os=95, "), std::string::npos) << text;
  EXPECT_NE(text.find("getversionex failed:"), std::string::npos) << text;
  ASSERT_EQ(shown.boxes.size(), 1u);
  EXPECT_EQ(shown.boxes[0].first, "Error in getos");
  EXPECT_EQ(shown.boxes[0].second, "GetVersionEx failed");
}

}  // namespace
}  // namespace kox::boss
