// Process mode with a real stand-in robot program, the home folder and
// the start-up choice of mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kox/log.h"
#include "platform/child_process.h"
#include "robot_control.h"
#include "settings.h"
#include "testsupport/file_kinds.h"
#include "testsupport/files.h"
#include "testsupport/pid_files.h"
#include "testsupport/temp_dir.h"

namespace kox::boss {
namespace {

using kox::test::ReadFile;
using kox::test::TempDir;

// true once `pid` is no child of this process any more (reaped by the
// state reads of `robot`), looked at without reaping it here.
bool ReapedBy(RobotControl& robot, pid_t pid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    siginfo_t info = {};
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
        errno == ECHILD) {
      return true;
    }
    robot.ReadState();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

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

  bool Reaped(pid_t pid) { return ReapedBy(*robot_, pid); }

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

  // Makes the robot program a shell script: `line`, with %s the stand-in
  // robot.
  void WriteScript(const char* line) {
    char body[1024];
    std::snprintf(body, sizeof body, line, KOXBOSS_TEST_ROBOT);
    std::filesystem::remove(program_);
    kox::test::WriteFile(program_, std::string("#!/bin/sh\n") + body);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }

  // Starts the robot from a script that leaves it in the background and
  // ends; the robot's pid once the script has ended (0 on a failure).
  pid_t StartInTheBackground() {
    WriteScript("'%s' &\nexit 0\n");
    if (robot_->Start() != 0 || !Reaped(PidFromFile())) return 0;
    return RobotPid();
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
            kox::test::PidFileLine(pid, StartTime(pid)));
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
    std::filesystem::remove(dir_.File("robot.facts"));
    WriteScript(c.line);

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
  WriteScript("'%s' &\nexit 0\n");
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

// true while `pid` runs (it is there and no zombie).
bool Alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t at = stat.rfind(") ");
  return at != std::string::npos && stat[at + 2] != 'Z';
}

// Waits (bounded) until `pid` has exec'd `program`.
bool Runs(pid_t pid, const std::string& program) {
  std::string want = std::filesystem::canonical(program).string();
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink(exe, ec).string() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A session whose first process has ended and left one process in it,
// which runs `argv` in `workdir` with `env` as its whole environment: the
// record of the first process, and the pid of the one left.
struct LeftSession {
  plat::ProcessRecord first;
  pid_t left = 0;
};
LeftSession LeaveSession(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env,
                         const std::string& workdir) {
  std::vector<char*> args, envp;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  int report[2], go[2];
  LeftSession out;
  if (pipe(report) != 0 || pipe(go) != 0) return out;
  pid_t first = fork();
  if (first == 0) {
    close(report[0]);
    close(go[1]);
    setsid();
    pid_t left = fork();
    if (left == 0) {
      if (chdir(workdir.c_str()) == 0)
        execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    char one = 0;
    // Ends once the test has its record.
    if (write(report[1], &left, sizeof left) != sizeof left ||
        read(go[0], &one, 1) < 0) {
      _exit(1);
    }
    _exit(0);
  }
  close(report[1]);
  close(go[0]);
  if (first > 0 && read(report[0], &out.left, sizeof out.left) ==
                       static_cast<ssize_t>(sizeof out.left)) {
    out.first = plat::ProcessRecord{first, StartTime(first)};
  }
  close(go[1]);
  close(report[0]);
  if (first > 0) waitpid(first, nullptr, 0);
  return out;
}

// A robot session that ended while no koxboss ran left its pid file; its
// pid then went to another program that made a session of its own and
// left a process in it when its first process ended. The record (that pid,
// a start time before the session's processes) now names that session: a
// later run takes it for the robot only while a member runs the robot
// program, and otherwise says stopped, drops the stale file and signals
// nothing.
TEST_F(ProcessModeTest, SessionOfAnotherProgramUnderARecordedPidIsStale) {
  std::string copy = dir_.File("copy_of_robot");
  std::filesystem::copy_file(KOXBOSS_TEST_ROBOT, copy);
  std::string mark = std::string(plat::kProgramMark) + "=";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    bool robot;
  } cases[] = {
      {"another program", {"/bin/sleep", "30"}, {}, false},
      {"a copy of the robot program elsewhere", {copy}, {}, false},
      {"a program another robot's session started",
       {"/bin/sleep", "30"},
       {mark + home_ + "/bin/other"},
       false},
      {"the robot program", {program_}, {}, true},
      {"a program the robot's session started",
       {"/bin/sleep", "30"},
       {mark + program_},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeftSession session = LeaveSession(c.argv, c.env, home_);
    ASSERT_GT(session.left, 0);
    ASSERT_TRUE(Runs(session.left, c.argv[0]));
    ASSERT_TRUE(plat::WritePidFile(program_ + ".pid", session.first));
    auto later = LaterRun();
    EXPECT_EQ(later->ReadState().state,
              c.robot ? kStateRunning : kStateStopped);
    EXPECT_EQ(later->MayControl(), c.robot);
    if (c.robot) {
      EXPECT_EQ(later->Stop(), 0);
      EXPECT_TRUE(Gone(session.left));
    } else {
      EXPECT_FALSE(std::filesystem::exists(program_ + ".pid"));
      ASSERT_TRUE(plat::WritePidFile(program_ + ".pid", session.first));
      EXPECT_EQ(LaterRun()->Stop(), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(Alive(session.left));
    }
    kill(session.left, SIGKILL);
    std::filesystem::remove(program_ + ".pid");
  }
}

// How many processes carry the mark of `program`'s sessions.
int MarkedProcesses(const std::string& program) {
  std::string mark = std::string(plat::kProgramMark) + "=" + program;
  mark.push_back('\0');
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos ||
        !Alive(std::atoi(pid.c_str()))) {
      continue;
    }
    std::string env = '\0' + ReadFile(entry.path().string() + "/environ");
    n += env.find('\0' + mark) != std::string::npos;
  }
  return n;
}

// Without its pid file no later run would find the robot, and it would
// start a second one: a start whose pid file cannot be written (here a
// folder stands at its name) is undone, the robot's session asked to end,
// and the status says why until the next start.
TEST_F(ProcessModeTest, StartWhosePidFileCannotBeWrittenIsUndone) {
  std::string pid_file = program_ + ".pid";
  for (const char* script : {"", "'%s' &\nexit 0\n"}) {
    SCOPED_TRACE(*script == '\0' ? "the robot itself" : "a script");
    if (*script != '\0') WriteScript(script);
    std::filesystem::create_directory(pid_file);
    EXPECT_EQ(robot_->Start(), -1);
    RobotStatus status = robot_->ReadState();
    EXPECT_NE(status.problem.find("cannot write " + pid_file + " ("),
              std::string::npos)
        << status.problem;
    EXPECT_TRUE(WaitState(kStateStopped));
    for (int i = 0; i < 500 && MarkedProcesses(program_) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(MarkedProcesses(program_), 0);
    EXPECT_EQ(LaterRun()->ReadState().state, kStateStopped);
    EXPECT_TRUE(std::filesystem::is_directory(pid_file));  // left alone

    std::filesystem::remove(pid_file);
    ASSERT_EQ(robot_->Start(), 0);
    EXPECT_EQ(robot_->ReadState().problem, "");
    EXPECT_EQ(robot_->Stop(), 0);
    EXPECT_TRUE(WaitState(kStateStopped));
  }
}

// A process list or pid file that cannot be read tells nothing: the state
// is unknown (with the reason), no second robot starts, nothing is
// signalled and the pid file stays. Here every open fails for want of a
// file descriptor, in a child process whose limit is lowered; the robot
// runs in the background, so that its session must be looked for.
TEST_F(ProcessModeTest, UnreadableProcessListIsUnknownNotEnded) {
  pid_t robot = StartInTheBackground();
  ASSERT_GT(robot, 0);
  std::string record = ReadFile(program_ + ".pid");
  auto later = LaterRun();
  ASSERT_EQ(later->ReadState().state, kStateRunning);
  for (RobotControl* control : {robot_.get(), later.get()}) {
    SCOPED_TRACE(control == robot_.get() ? "the run that started it"
                                         : "a later run");
    int wrong = kox::test::InChildWithin([control] {
      int spare = open("/dev/null", O_RDONLY);
      struct rlimit limit;
      if (spare < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
      close(spare);
      limit.rlim_cur = static_cast<rlim_t>(spare);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
      RobotStatus status = control->ReadState();
      return (status.state != kStateUnknown) | (status.running != 0) << 1 |
             (status.problem.rfind("Cannot tell whether the robot runs: ", 0) !=
              0) << 2 |
             (control->Start() != -1) << 3 | (control->Stop() != 1) << 4 |
             control->MayControl() << 5;
    });
    EXPECT_EQ(wrong, 0);
  }
  EXPECT_EQ(ReadFile(program_ + ".pid"), record);
  EXPECT_TRUE(Alive(robot));
  EXPECT_EQ(later->ReadState().state, kStateRunning);
  EXPECT_EQ(robot_->ReadState().state, kStateRunning);
}

// A robot left in the background by its script: once a look has found
// it, the state and the right to signal it are read from it alone, not
// from the whole process list; once it has ended, the list is read again.
TEST_F(ProcessModeTest, FoundMemberIsLookedAtFirst) {
  pid_t robot = StartInTheBackground();
  ASSERT_GT(robot, 0);
  auto later = LaterRun();
  for (RobotControl* control : {robot_.get(), later.get()}) {
    EXPECT_EQ(control->ReadState().state, kStateRunning);
    unsigned long long reads = plat::ProcessListReads();
    for (int poll = 0; poll < 3; ++poll) {
      EXPECT_EQ(control->ReadState().state, kStateRunning);
      EXPECT_TRUE(control->MayControl());
    }
    EXPECT_EQ(plat::ProcessListReads(), reads);
  }
  ASSERT_EQ(kill(robot, SIGKILL), 0);
  ASSERT_TRUE(Gone(robot));
  unsigned long long reads = plat::ProcessListReads();
  EXPECT_EQ(later->ReadState().state, kStateStopped);
  EXPECT_GT(plat::ProcessListReads(), reads);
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

// Runs the calling test again inside a private pid namespace (with its
// own mounts and /proc), as the child of a shell that is its first
// process: *inside tells the caller whether it is in there to go on.
// Outside, the run inside is checked, or the test skipped with the reason
// where the machine refuses a namespace (or the run inside skipped).
// `pass` (assignments "NAME=value ...") goes into the environment of the
// run inside.
void RunInPidNamespace(bool* inside, const std::string& pass = "") {
  *inside = std::getenv(kInNamespace) != nullptr;
  if (*inside) return;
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
  int code = Shell(std::string(kInNamespace) + "=1 " + pass + " " + unshare +
                       " setsid /bin/sh -c '\"$0\" \"$@\"; exit $?' '" +
                       self + "' --gtest_filter=" + filter,
                   dir.File("run"));
  std::string run = ReadFile(dir.File("run"));
  EXPECT_EQ(code, 0) << run;
  if (code == 0 && run.find("[  SKIPPED ]") != std::string::npos)
    GTEST_SKIP() << run;
}

TEST(ProcessSignalTest, PidFilesThatNameOtherProcessesSignalNothing) {
  bool inside = false;
  RunInPidNamespace(&inside);
  if (!inside) return;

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

// A koxboss in a child pid namespace (a container sharing the folder)
// over a robot the host's koxboss started: the pids in the pid file are
// the host's, whose processes it cannot see, so it cannot tell whether
// that robot runs. It says so, keeps the file, and neither starts a second
// robot nor stops anything; the writer's own side still finds its robot.
// The host's koxboss over the robot started in there, once that namespace
// has ended (its end takes the robot with it): seen from the host's first
// namespace, which sees every process, the record is stale, as any record
// of an ended session; seen from anywhere else, it cannot be told.
constexpr char kHostHome[] = "KOXBOSS_TEST_HOST_HOME";
// The name the kernel gives the host's first pid namespace.
constexpr char kHostsFirstPidNamespace[] = "pid:[4026531836]";
constexpr char kInnerHome[] = "KOXBOSS_TEST_INNER_HOME";

// A process-mode control over the stand-in robot in `home`.
std::unique_ptr<RobotControl> RobotIn(const std::string& home) {
  ProcessOptions options;
  options.home = home;
  options.program = DefaultRobotProgram(home);
  options.start_grace_ms = 200;
  return MakeProcessRobot(options);
}

// What a control says of a robot whose pid file another namespace wrote,
// and does about it: 0 when it cannot tell and refuses, else the bits of
// what went wrong.
int CannotTell(RobotControl& robot, const std::string& pid_file) {
  const std::string record = ReadFile(pid_file);
  RobotStatus status = robot.ReadState();
  return (status.state != kStateUnknown) | (status.running != 0) << 1 |
         (status.problem.find("was written in pid namespace") ==
          std::string::npos) << 2 |
         (robot.Start() != -1) << 3 | (robot.Stop() != 1) << 4 |
         robot.MayControl() << 5 | (ReadFile(pid_file) != record) << 6 |
         record.empty() << 7;
}

TEST(ProcessSignalTest, PidFileOfAnotherPidNamespaceCannotBeTold) {
  if (const char* host_home = std::getenv(kHostHome);
      host_home != nullptr && std::getenv(kInNamespace) != nullptr) {
    // Inside: the host's robot is not ours to tell; one started here is.
    const std::string inner_home = std::getenv(kInnerHome);
    auto host_robot = RobotIn(host_home);
    EXPECT_EQ(CannotTell(*host_robot, DefaultRobotProgram(host_home) + ".pid"),
              0)
        << host_robot->ReadState().problem;
    auto robot = RobotIn(inner_home);
    ASSERT_EQ(robot->Start(), 0);
    const std::string record =
        ReadFile(DefaultRobotProgram(inner_home) + ".pid");
    EXPECT_NE(record.find(" pid:["), std::string::npos) << record;
    EXPECT_EQ(RobotIn(inner_home)->ReadState().state, kStateRunning);
    return;  // the namespace's end takes its robot with it
  }
  TempDir host, inner;
  for (const TempDir* dir : {&host, &inner}) {
    std::filesystem::create_directories(dir->path() / "bin");
    std::filesystem::copy_file(
        KOXBOSS_TEST_ROBOT, DefaultRobotProgram(dir->path().string()));
    std::filesystem::permissions(dir->path(),
                                 std::filesystem::perms::others_exec |
                                     std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
  }
  const std::string host_home = host.path().string();
  const std::string host_pid_file = DefaultRobotProgram(host_home) + ".pid";
  auto robot = RobotIn(host_home);
  ASSERT_EQ(robot->Start(), 0);
  const std::string record = ReadFile(host_pid_file);

  bool inside = false;
  RunInPidNamespace(&inside, std::string(kHostHome) + "='" + host_home +
                                 "' " + kInnerHome + "='" +
                                 inner.path().string() + "'");
  const bool skipped = ::testing::Test::IsSkipped();
  // Back on the host: its robot runs as before, under the same file.
  EXPECT_EQ(ReadFile(host_pid_file), record);
  EXPECT_EQ(RobotIn(host_home)->ReadState().state, kStateRunning);
  EXPECT_EQ(robot->ReadState().state, kStateRunning);
  if (!skipped) {
    const std::string inner_pid_file =
        DefaultRobotProgram(inner.path().string()) + ".pid";
    auto other = RobotIn(inner.path().string());
    if (plat::PidNamespace() == kHostsFirstPidNamespace) {
      EXPECT_NE(ReadFile(inner_pid_file).find(" pid:["), std::string::npos);
      RobotStatus status = other->ReadState();
      EXPECT_EQ(status.state, kStateStopped) << status.problem;
      EXPECT_FALSE(std::filesystem::exists(inner_pid_file));
      EXPECT_EQ(other->Start(), 0);
      EXPECT_EQ(other->ReadState().state, kStateRunning);
      EXPECT_EQ(other->Stop(), 0);
      for (int i = 0; i < 500 && other->ReadState().state != kStateStopped; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      EXPECT_EQ(CannotTell(*other, inner_pid_file), 0)
          << other->ReadState().problem;
    }
  }
  EXPECT_EQ(RobotIn(host_home)->Stop(), 0);
  for (int i = 0; i < 500 && robot->ReadState().state != kStateStopped; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(robot->ReadState().state, kStateStopped);
}

// A process the test forks to make namespaces of its own, and the two
// pipes the test talks to it through: commands of one byte, answers of
// one line. Ending it sends 'e' and waits for the process (bounded: one
// that does not end fails the test rather than holds it).
class NamespaceProcess {
 public:
  NamespaceProcess(const NamespaceProcess&) = delete;
  NamespaceProcess& operator=(const NamespaceProcess&) = delete;

  // Why the namespace could not be made ("" when it was).
  const std::string& refused() const { return refused_; }

 protected:
  NamespaceProcess() = default;
  ~NamespaceProcess() { Finish(false); }

  // Forks the process, which ends with what `outer` returns given the
  // ends of the pipes it reads commands from and says answers to.
  void Launch(const std::function<int(int commands, int answers)>& outer) {
    int commands[2], answers[2];
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
      refused_ = std::string("no pipe: ") + std::strerror(errno);
      return;
    }
    std::fflush(nullptr);
    outer_ = fork();
    if (outer_ == 0) {
      close(commands[1]);
      close(answers[0]);
      _exit(outer(commands[0], answers[1]));
    }
    close(commands[0]);
    close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
  }

  bool Send(char command) { return write(commands_, &command, 1) == 1; }

  static void Say(int to, const std::string& text) {
    const std::string line = text + "\n";
    if (write(to, line.data(), line.size()) < 0) _exit(3);
  }

  // The next line said, within 30 s.
  std::string Answer() {
    std::string line;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      struct pollfd ready = {answers_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char c;
      if (read(answers_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  // Sends 'e', with `answered` reads the answer to it, and waits for the
  // process to end. The answer ("" when none was read).
  std::string Finish(bool answered) {
    if (outer_ <= 0) return "";
    std::string said;
    if (Send('e') && answered) said = Answer();
    close(commands_);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(outer_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the namespace did not end";
        kill(outer_, SIGKILL);
        waitpid(outer_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(answers_);
    outer_ = -1;
    return said;
  }

  std::string refused_;

 private:
  pid_t outer_ = -1;
  int commands_ = -1;
  int answers_ = -1;
};

// A child pid namespace of the test's own, with its own mounts and /proc
// and, with `boot_ahead_ns`, a time namespace whose boot clock runs that
// far ahead of the host's. Its first process runs koxboss's process mode
// over the robots of `homes` at the test's word: Start(i) starts the
// robot of homes[i]; End() ends the first process, and with it the
// namespace and everything still running there.
class RobotNamespace : public NamespaceProcess {
 public:
  RobotNamespace(const std::vector<std::string>& homes,
                 long long boot_ahead_ns) {
    Launch([&](int commands, int answers) {
      return Outer(commands, answers, homes, boot_ahead_ns);
    });
    if (!refused_.empty()) return;
    const std::string ready = Answer();
    if (ready != "ready") {
      refused_ = ready.empty() ? "no answer" : ready;
      End();
    }
  }
  ~RobotNamespace() { End(); }

  // "started", or why not.
  std::string Start(std::size_t which) {
    if (!Send(static_cast<char>('a' + which))) return "not sent";
    return Answer();
  }

  // Ends the namespace and waits for it.
  void End() { Finish(false); }

 private:
  // Makes the namespaces, then their first process, and waits for it.
  static int Outer(int commands, int answers,
                   const std::vector<std::string>& homes,
                   long long boot_ahead_ns) {
    auto refuse = [&](const char* what) {
      Say(answers, std::string(what) + ": " + std::strerror(errno));
      return 1;
    };
    const int time = boot_ahead_ns != 0 ? CLONE_NEWTIME : 0;
    if (unshare(CLONE_NEWPID | CLONE_NEWNS | time) != 0)
      return refuse("no pid namespace of the test's own");
    if (time != 0) {
      const std::string offsets =
          "boottime " + std::to_string(boot_ahead_ns / 1000000000) + " " +
          std::to_string(boot_ahead_ns % 1000000000) + "\n";
      int fd = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
      if (fd < 0 || write(fd, offsets.data(), offsets.size()) !=
                        static_cast<ssize_t>(offsets.size()))
        return refuse("no boot clock of the test's own");
      close(fd);
    }
    pid_t first = fork();
    if (first < 0) return refuse("no first process");
    if (first == 0) _exit(First(commands, answers, homes));
    close(commands);
    close(answers);
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  }

  // The namespace's first process: its own /proc, then the commands, and
  // meanwhile it reaps what it inherits, as a first process does.
  static int First(int commands, int answers,
                   const std::vector<std::string>& homes) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0) {
      Say(answers,
          std::string("no /proc of the test's own: ") + std::strerror(errno));
      return 1;
    }
    std::vector<std::unique_ptr<RobotControl>> robots;
    for (const std::string& home : homes) robots.push_back(RobotIn(home));
    Say(answers, "ready");
    for (;;) {
      struct pollfd ready = {commands, POLLIN, 0};
      int events = poll(&ready, 1, 20);
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      if (events <= 0) continue;
      char command = 0;
      if (read(commands, &command, 1) != 1 || command == 'e') return 0;
      const std::size_t which = static_cast<std::size_t>(command - 'a');
      if (which < robots.size())
        Say(answers, robots[which]->Start() == 0 ? "started" : "not started");
    }
  }
};

// koxboss on the host over robots that a koxboss in a child pid namespace
// started (a container sharing the folder; here one of the test's own,
// also one whose boot clock runs ahead, which its start times count by):
// the host sees every process, and finds the robot through the pids that
// namespace gives its processes. While the namespace runs the robot, it
// is running and may be stopped from here; a record whose pid names
// another process there, or none, or the namespace's first process, is
// stale and goes. A robot its script left in the background is found by
// its session there. Once the namespace has ended, its record is stale:
// removed, and a robot may start again. (Seen from a namespace that is
// not the host's first, an ended one cannot be told.)
TEST(ProcessSignalTest, HostTellsTheRobotsOfAChildPidNamespace) {
  const std::string own = plat::PidNamespace();
  if (own.empty()) GTEST_SKIP() << "no pid namespace to read here";
  const bool host = own == kHostsFirstPidNamespace;
  struct Case {
    const char* name;
    long long boot_ahead_ns;
  } cases[] = {
      {"the host's boot clock", 0},
      {"a boot clock a day and half a tick ahead",
       86400LL * 1000000000LL + 5000000LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir exec_home, script_home;
    for (const TempDir* dir : {&exec_home, &script_home}) {
      std::filesystem::create_directories(dir->path() / "bin");
      std::filesystem::copy_file(KOXBOSS_TEST_ROBOT,
                                 DefaultRobotProgram(dir->path().string()));
    }
    const std::string home = exec_home.path().string();
    const std::string script_at =
        DefaultRobotProgram(script_home.path().string());
    std::filesystem::remove(script_at);
    kox::test::WriteFile(script_at, std::string("#!/bin/sh\n'") +
                                        KOXBOSS_TEST_ROBOT + "' &\nexit 0\n");
    std::filesystem::permissions(script_at, std::filesystem::perms::owner_all);
    RobotNamespace ns({home, script_home.path().string()}, c.boot_ahead_ns);
    if (!ns.refused().empty()) {
      if (c.boot_ahead_ns == 0) GTEST_SKIP() << ns.refused();
      std::printf("%s: not tried (%s)\n", c.name, ns.refused().c_str());
      continue;
    }

    ASSERT_EQ(ns.Start(0), "started");
    const std::string pid_file = DefaultRobotProgram(home) + ".pid";
    const std::string record = ReadFile(pid_file);
    long long pid = 0;
    unsigned long long start = 0;
    char written_in[64] = "";
    ASSERT_EQ(
        std::sscanf(record.c_str(), "%lld %llu %63s", &pid, &start, written_in),
        3)
        << record;
    ASSERT_NE(std::string(written_in), own);
    auto robot = RobotIn(home);
    RobotStatus running = robot->ReadState();
    EXPECT_EQ(running.state, kStateRunning) << running.problem;
    // Looked up once: later looks follow the robot by the pids found.
    const unsigned long long reads = plat::ProcessListReads();
    for (int look = 0; look < 3; ++look) {
      EXPECT_EQ(robot->ReadState().state, kStateRunning);
      EXPECT_TRUE(robot->MayControl());
    }
    EXPECT_EQ(plat::ProcessListReads(), reads);

    const std::string in = std::string(" ") + written_in + "\n";
    const std::string stale[] = {
        std::to_string(pid) + " " + std::to_string(start + 3) + in,
        std::to_string(pid + 1000) + " " + std::to_string(start) + in,
        "1 " + std::to_string(start) + in,
    };
    for (const std::string& forged : stale) {
      SCOPED_TRACE(forged);
      kox::test::WriteFile(pid_file, forged);
      RobotStatus status = RobotIn(home)->ReadState();
      EXPECT_EQ(status.state, kStateStopped) << status.problem;
      EXPECT_FALSE(std::filesystem::exists(pid_file));
    }
    kox::test::WriteFile(pid_file, record);
    EXPECT_EQ(robot->ReadState().state, kStateRunning);
    EXPECT_EQ(robot->Stop(), 0);
    for (int i = 0; i < 500 && robot->ReadState().state != kStateStopped; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(robot->ReadState().state, kStateStopped);
    EXPECT_FALSE(std::filesystem::exists(pid_file));

    ASSERT_EQ(ns.Start(1), "started");
    const std::string script_pid_file = script_at + ".pid";
    auto script_robot = RobotIn(script_home.path().string());
    RobotStatus status = script_robot->ReadState();
    EXPECT_EQ(status.state, kStateRunning) << status.problem;
    const std::string script_record = ReadFile(script_pid_file);
    ns.End();
    status = script_robot->ReadState();
    if (host) {
      EXPECT_EQ(status.state, kStateStopped) << status.problem;
      EXPECT_FALSE(std::filesystem::exists(script_pid_file));
      kox::test::WriteFile(script_pid_file, script_record);
      status = RobotIn(script_home.path().string())->ReadState();
      EXPECT_EQ(status.state, kStateStopped) << status.problem;
      EXPECT_FALSE(std::filesystem::exists(script_pid_file));
      EXPECT_EQ(script_robot->Start(), 0);
      EXPECT_EQ(script_robot->ReadState().state, kStateRunning);
      EXPECT_EQ(script_robot->Stop(), 0);
      for (int i = 0;
           i < 500 && script_robot->ReadState().state != kStateStopped; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      EXPECT_EQ(status.state, kStateUnknown);
      EXPECT_EQ(ReadFile(script_pid_file), script_record);
    }
  }
}

// A pid namespace made after another one ended, as another container
// would make it, kept only when the kernel gave it the number `wanted`
// ("pid:[<number>]"; any other ends at once). The process it starts as
// pid `session` makes a session of its own, starts `programs` in it (each
// a path and its arguments, run in `workdir` with an empty environment)
// and ends once they run, so that the session lives on without its first
// process. The namespace's first process reaps what it inherits and
// counts the members that ended before the namespace does.
class LaterNamespace : public NamespaceProcess {
 public:
  LaterNamespace(const std::string& wanted, pid_t session,
                 const std::vector<std::vector<std::string>>& programs,
                 const std::string& workdir) {
    Launch([&](int commands, int answers) {
      return Outer(commands, answers, session, programs, workdir);
    });
    if (!refused_.empty()) return;
    number_ = Answer();
    if (number_.rfind("pid:[", 0) != 0) {
      refused_ = number_.empty() ? "no answer" : number_;
      number_.clear();
    } else if (number_ == wanted) {
      const std::string ready = Send('g') ? Answer() : "";
      if (ready == "ready")
        made_ = true;
      else
        refused_ = ready.empty() ? "no answer" : ready;
    }
    if (!made_) End();
  }
  ~LaterNamespace() { End(); }

  // The number the kernel gave it.
  const std::string& number() const { return number_; }
  // Made with the wanted number, its session running.
  bool made() const { return made_; }

  // Ends the namespace and says how many members of the session had ended
  // before: "ended <n>", or "" when it was not made.
  std::string End() { return Finish(made_); }

 private:
  // Makes the namespace and its first process (the namespace has its
  // number only from then on), says the number, and waits for the first.
  static int Outer(int commands, int answers, pid_t session,
                   const std::vector<std::vector<std::string>>& programs,
                   const std::string& workdir) {
    if (unshare(CLONE_NEWPID) != 0) {
      Say(answers, std::string("no pid namespace of the test's own: ") +
                       std::strerror(errno));
      return 1;
    }
    const pid_t first = fork();
    if (first < 0) {
      Say(answers, std::string("no first process: ") + std::strerror(errno));
      return 1;
    }
    if (first == 0) _exit(First(commands, answers, session, programs, workdir));
    char number[64];
    const ssize_t n =
        readlink("/proc/self/ns/pid_for_children", number, sizeof number - 1);
    Say(answers, n > 0 ? std::string(number, static_cast<std::size_t>(n))
                       : std::string("no name of the namespace: ") +
                             std::strerror(errno));
    close(commands);
    close(answers);
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
  }

  // The namespace's first process: at the word, forks until a child gets
  // the pid `session`, which makes the session, then reaps and counts.
  static int First(int commands, int answers, pid_t session,
                   const std::vector<std::vector<std::string>>& programs,
                   const std::string& workdir) {
    char go = 0;
    if (read(commands, &go, 1) != 1 || go != 'g') return 0;
    bool made = false;
    for (int i = 0; i < session + 64 && !made; ++i) {
      const pid_t child = fork();
      if (child < 0) break;
      if (child == 0) _exit(getpid() == session ? Lead(programs, workdir) : 0);
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      made = child == session && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    Say(answers, made ? "ready" : "no session of the recorded pid");
    int ended = 0;
    for (;;) {
      struct pollfd ready = {commands, POLLIN, 0};
      const int events = poll(&ready, 1, 20);
      while (waitpid(-1, nullptr, WNOHANG) > 0) ++ended;
      if (events <= 0) continue;
      char command = 0;
      if (read(commands, &command, 1) != 1 || command == 'e') {
        while (waitpid(-1, nullptr, WNOHANG) > 0) ++ended;
        Say(answers, "ended " + std::to_string(ended));
        return 0;
      }
    }
  }

  // The session's first process: its members started and running their
  // programs (a pipe closed on exec tells), it ends.
  static int Lead(const std::vector<std::vector<std::string>>& programs,
                  const std::string& workdir) {
    int started[2];
    if (setsid() != getpid() || pipe2(started, O_CLOEXEC) != 0) return 1;
    for (const std::vector<std::string>& program : programs) {
      if (fork() == 0) {
        std::vector<char*> argv;
        for (const std::string& arg : program)
          argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        char* no_environment[] = {nullptr};
        if (chdir(workdir.c_str()) == 0)
          execve(argv[0], argv.data(), no_environment);
        _exit(127);
      }
    }
    close(started[1]);
    char c;
    while (read(started[0], &c, 1) < 0 && errno == EINTR) {
    }
    return 0;
  }

  bool made_ = false;
  std::string number_;
};

// The kernel hands a pid namespace's number out again as soon as the
// namespace has ended. The record a koxboss in namespace A wrote of its
// robot names nothing once A has ended, also when a namespace B made since
// has A's number and, at the robot's pid there, a session whose first
// process has gone and whose members run another program and the robot's
// own: B's first process started after the record was written, so B is
// not the writer. The host never calls B's session the robot, keeps no
// record of it, and signals nothing of B.
TEST(ProcessSignalTest, ANamespaceNumberUsedAgainNamesNoRobot) {
  const std::string own = plat::PidNamespace();
  if (own.empty()) GTEST_SKIP() << "no pid namespace to read here";
  const bool host = own == kHostsFirstPidNamespace;
  TempDir home_dir, other_dir;
  std::filesystem::create_directories(home_dir.path() / "bin");
  const std::string home = home_dir.path().string();
  const std::string program = DefaultRobotProgram(home);
  std::filesystem::copy_file(KOXBOSS_TEST_ROBOT, program);
  const std::string pid_file = program + ".pid";

  std::string record;
  long long pid = 0;
  unsigned long long start = 0;
  char written_in[64] = "";
  {
    RobotNamespace a({home}, 0);
    if (!a.refused().empty()) GTEST_SKIP() << a.refused();
    ASSERT_EQ(a.Start(0), "started");
    record = ReadFile(pid_file);
    ASSERT_EQ(
        std::sscanf(record.c_str(), "%lld %llu %63s", &pid, &start, written_in),
        3)
        << record;
    EXPECT_EQ(RobotIn(home)->ReadState().state, kStateRunning);
  }  // A ends, and its robot with it
  const plat::ProcessRecord recorded{static_cast<pid_t>(pid), start};
  EXPECT_EQ(plat::LookUpOtherNamespaceRecord(recorded, written_in).state,
            host ? plat::OtherRecord::kStale : plat::OtherRecord::kUnknown);

  // B starts at least a clock tick after the record's start, as any
  // namespace made once A has ended does but for one made at once.
  const long long tick = 1000000000LL / sysconf(_SC_CLK_TCK);
  for (int i = 0; i < 6000; ++i) {
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    if ((now.tv_sec * 1000000000LL + now.tv_nsec) / tick >
        static_cast<long long>(start) + 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<std::vector<std::string>> programs = {{"/bin/sleep", "600"},
                                                          {program}};
  constexpr int kTries = 200;
  std::unique_ptr<LaterNamespace> b;
  for (int i = 0; i < kTries && (b == nullptr || !b->made()); ++i) {
    b = std::make_unique<LaterNamespace>(written_in, recorded.pid, programs,
                                         other_dir.path().string());
    if (!b->refused().empty()) GTEST_SKIP() << b->refused();
  }
  if (!b->made()) {
    GTEST_SKIP() << "no namespace got the number " << written_in
                 << " again within " << kTries << " tries (the last got "
                 << b->number() << ")";
  }

  const plat::OtherRecordLook look =
      plat::LookUpOtherNamespaceRecord(recorded, written_in);
  EXPECT_EQ(look.state, plat::OtherRecord::kStale) << look.why;
  kox::test::WriteFile(pid_file, record);
  RobotStatus status = RobotIn(home)->ReadState();
  EXPECT_EQ(status.state, kStateStopped) << status.problem;
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  kox::test::WriteFile(pid_file, record);
  auto robot = RobotIn(home);
  EXPECT_FALSE(robot->MayControl());
  EXPECT_EQ(robot->Stop(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(b->End(), "ended 0");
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

// A pid file that is not the user's own, or that others may write, names
// no robot, whatever it holds: here the record of a session leader of the
// user's own unrelated work, which must not be signalled. Another user's
// file is made in a shared folder (sticky, writable by all), where the
// robot program lies. The file is left alone, and a start replaces it
// where the user may.
TEST_F(ProcessModeTest, PidFileNotTheUsersOwnNamesNoRobot) {
  namespace fs = std::filesystem;
  constexpr uid_t kOther = 65534;
  pid_t work = Bystander(Lead::kSession);
  ASSERT_GT(work, 0);
  ASSERT_TRUE(Runs(work, "/bin/sleep"));
  const std::string pid_file = program_ + ".pid";
  const std::string record =
      std::to_string(work) + " " + std::to_string(StartTime(work)) + "\n";
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec |
                                   fs::perms::others_exec);
  fs::permissions(dir_.path() / "bin", fs::perms::all | fs::perms::sticky_bit);
  struct Case {
    const char* name;
    mode_t mode;
    bool other_user;
  } cases[] = {
      {"writable by its group", 0664, false},
      {"writable by others", 0646, false},
      {"another user's", 0644, true},
  };
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    if (c.other_user) {
      if (getuid() != 0) {
        skipped = true;
        continue;
      }
      ASSERT_EQ(kox::test::InChildWithin([&] {
                  if (setresgid(kOther, kOther, kOther) != 0 ||
                      setresuid(kOther, kOther, kOther) != 0) {
                    return 1;
                  }
                  int fd = open(pid_file.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                  bool ok =
                      fd >= 0 && write(fd, record.data(), record.size()) ==
                                     static_cast<ssize_t>(record.size());
                  return ok && close(fd) == 0 ? 0 : 2;
                }),
                0);
    } else {
      kox::test::WriteFile(pid_file, record);
      ASSERT_EQ(chmod(pid_file.c_str(), c.mode), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(pid_file.c_str(), &before), 0);
    EXPECT_EQ(before.st_uid, c.other_user ? kOther : getuid());

    EXPECT_EQ(robot_->ReadState().state, kStateStopped);
    EXPECT_FALSE(robot_->MayControl());
    EXPECT_EQ(robot_->Stop(), 1);
    EXPECT_EQ(ReadFile(pid_file), record);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(waitpid(work, nullptr, WNOHANG), 0);  // untouched

    ASSERT_EQ(robot_->Start(), 0);
    EXPECT_EQ(robot_->ReadState().state, kStateRunning);
    EXPECT_EQ(robot_->Stop(), 0);
    EXPECT_TRUE(WaitState(kStateStopped));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(waitpid(work, nullptr, WNOHANG), 0);
  }
  kill(work, SIGKILL);
  waitpid(work, nullptr, 0);
  if (skipped) GTEST_SKIP() << "another user's file needs root to make";
}

// /proc not mounted (an empty file system over it, in the test's own
// namespace): the process list is missing, not empty, so the state is
// unknown until it is back, and nothing is started or signalled.
TEST(ProcessSignalTest, ProcessListNotMountedIsUnknown) {
  bool inside = false;
  RunInPidNamespace(&inside);
  if (!inside) return;

  ASSERT_EQ(setsid(), getpid());
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "bin");
  ProcessOptions options;
  options.home = dir.path().string();
  options.program = DefaultRobotProgram(options.home);
  options.start_grace_ms = 200;
  char body[1024];
  std::snprintf(body, sizeof body, "#!/bin/sh\n'%s' &\nexit 0\n",
                KOXBOSS_TEST_ROBOT);
  kox::test::WriteFile(options.program, body);
  std::filesystem::permissions(options.program,
                               std::filesystem::perms::owner_all);
  auto robot = MakeProcessRobot(options);
  auto later = MakeProcessRobot(options);
  ASSERT_EQ(robot->Start(), 0);
  std::string record = ReadFile(options.program + ".pid");
  ASSERT_TRUE(ReapedBy(*robot, std::atoi(record.c_str())));  // script ended
  ASSERT_EQ(later->ReadState().state, kStateRunning);

  if (mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
    GTEST_SKIP() << "cannot mount over /proc here: " << std::strerror(errno);
  int wrong = 0;
  for (RobotControl* control : {robot.get(), later.get()}) {
    wrong |= (control->ReadState().state != kStateUnknown) |
             (control->Start() != -1) << 1 | (control->Stop() != 1) << 2;
  }
  bool unmounted = umount("/proc") == 0;
  ASSERT_TRUE(unmounted);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(ReadFile(options.program + ".pid"), record);
  EXPECT_EQ(later->ReadState().state, kStateRunning);
  EXPECT_EQ(robot->ReadState().state, kStateRunning);
  EXPECT_EQ(later->Stop(), 0);
  for (int i = 0; i < 500 && robot->ReadState().state != kStateStopped; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(robot->ReadState().state, kStateStopped);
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
