// Service mode against a stand-in service manager: python3-dbusmock's
// systemd template on a private bus that the test starts (dbus-daemon),
// with the few methods and properties the template lacks added through
// the mock's own interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kox/log.h"
#include "robot_control.h"
#include "settings.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

// The test process's environment, passed on to each child after the extra entries Spawn is given.
extern char** environ;

namespace kox::boss {
namespace {

using Clock = std::chrono::steady_clock;

// The unit the mock knows; the tests also ask for "absent.service", which it does not.
constexpr char kUnit[] = "QuarloWatcherService.service";
constexpr char kMock[] = "org.freedesktop.DBus.Mock";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
// The manager's object path, where the mock also takes its AddMethod and AddMockUnit calls.
constexpr char kRoot[] = "/org/freedesktop/systemd1";

// Runs argv with extra environment entries; stdout to `out_fd` when >= 0,
// else (like stderr) to `log`. The pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv,
            const std::vector<std::string>& env, int out_fd,
            const std::string& log) {
  // Argument and environment arrays end with the null entry exec needs.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Extra entries are listed ahead of the inherited environment; env_text is not resized after
  // envp takes pointers into it, so those pointers stay valid until posix_spawnp returns.
  std::vector<std::string> env_text(env);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // The dup2 copy on fd 1 does not carry close-on-exec, so the pipe's O_CLOEXEC write end still
    // reaches dbus-daemon as its stdout.
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  // stderr always appends to the shared log, which the set-up failure messages quote.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int rc =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits (bounded) for a child's exit code; kills it when it overruns.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  // Polls every 10 ms without blocking; a normal exit gives its code, death by signal or a waitpid
  // error gives -1, and on timeout the child is killed with SIGKILL and reaped before -1 is
  // returned.
  auto until = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < until) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

void Stop(pid_t* pid) {
  // A pid of 0 or below would make kill signal a whole process group, so unset pids are skipped;
  // afterwards *pid is -1 and a second Stop does nothing.
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  if (WaitExit(*pid, std::chrono::seconds(5)) == -1) kill(*pid, SIGKILL);
  *pid = -1;
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // /usr/bin and /bin are searched before PATH; with PATH unset the empty last entry is tried as
  // "/<name>".
  std::string dirs = std::string("/usr/bin:/bin:") + (path ? path : "");
  std::size_t start = 0;
  // <= keeps an empty entry after a final colon in the search; start passes the size only after
  // the last entry.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// The bus, the mock on it, and a client connection for the test's calls.
class SystemdMock {
 public:
  // dir_ is declared before log_, so the folder exists when log_ takes its file name; Start leaves
  // skip or error set whenever the mock is unusable, and the fixture checks both.
  SystemdMock() : log_(dir_.File("mock.log")) { Start(); }
  ~SystemdMock() {
    // The client connection closes first, then the mock, then the bus daemon it sits on.
    sd_bus_flush_close_unref(bus_);
    Stop(&mock_);
    Stop(&daemon_);
  }

  std::string skip;   // why the test cannot run here
  std::string error;  // why the set-up failed
  std::string address;
  // Object path of kUnit on the mock, set only once the unit and its methods were added.
  std::string unit_path;

  // A call to the mock with the given signature and arguments.
  template <typename... Args>
  bool Call(const std::string& path, const char* interface, const char* method,
            const char* types, Args... args) {
    // Calls go to org.freedesktop.systemd1, the name the mock owns; on failure error holds the
    // method and the bus error's message, and the error and reply are freed either way.
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int rc =
        sd_bus_call_method(bus_, "org.freedesktop.systemd1", path.c_str(),
                           interface, method, &err, &reply, types, args...);
    if (rc < 0)
      error = std::string(method) + ": " + (err.message ? err.message : "?");
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    return rc >= 0;
  }

  bool AddMethod(const char* name, const char* in, const char* out,
                 const char* code) {
    // Adds a method to the Manager interface with the given in and out signatures and Python body.
    return Call(kRoot, kMock, "AddMethod", "sssss", kManager, name, in, out,
                code);
  }

 private:
  void Start() {
    std::string daemon = FindProgram("dbus-daemon");
    if (daemon.empty()) {
      skip = "dbus-daemon is not installed";
      return;
    }
    // A python counts only when "import dbusmock" exits 0 within 30 seconds.
    for (std::string py :
         {std::string("/usr/bin/python3"), FindProgram("python3")}) {
      if (py.empty() || access(py.c_str(), X_OK) != 0) continue;
      pid_t pid = Spawn({py, "-c", "import dbusmock"}, {}, -1, log_);
      if (pid > 0 && WaitExit(pid, std::chrono::seconds(30)) == 0) {
        python_ = py;
        break;
      }
    }
    if (python_.empty()) {
      skip = "python3-dbusmock is not installed";
      return;
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      error = "pipe";
      return;
    }
    daemon_ = Spawn(
        {daemon, "--session", "--nofork", "--nopidfile", "--print-address"}, {},
        pipe_fds[1], log_);
    // Closing the parent's write end lets ReadLine see end of file if the daemon dies without
    // printing.
    close(pipe_fds[1]);
    address = ReadLine(pipe_fds[0], std::chrono::seconds(10));
    close(pipe_fds[0]);
    if (daemon_ < 0 || address.empty()) {
      error = "dbus-daemon gave no address: " + kox::test::ReadFile(log_);
      return;
    }
    mock_ =
        Spawn({python_, "-m", "dbusmock", "--session", "--template", "systemd"},
              {"DBUS_SESSION_BUS_ADDRESS=" + address}, -1, log_);
    if (mock_ < 0 || !Connect() || !WaitForName()) {
      // The log's text follows the reason, since the mock's own errors go there.
      if (error.empty()) error = "mock did not start";
      error += ": " + kox::test::ReadFile(log_);
      return;
    }
    // Adds kUnit and these Manager methods: LoadUnit maps a name to its unit object,
    // EnableUnitFiles raises AccessDenied while deny is set and otherwise marks the first named
    // unit enabled, DisableUnitFiles marks it disabled, Reload does nothing, and SetDeny sets the
    // flag; any failure leaves error set by Call.
    if (!Call(kRoot, kMock, "AddMockUnit", "s", kUnit) ||
        !AddMethod("LoadUnit", "s", "o", "ret = self.units[args[0]]") ||
        !AddMethod("EnableUnitFiles", "asbb", "ba(sss)",
                   "if getattr(self, 'deny', False):\n"
                   "    raise dbus.exceptions.DBusException('denied', "
                   "name='org.freedesktop.DBus.Error.AccessDenied')\n"
                   "objects[self.units[args[0][0]]].UpdateProperties("
                   "'org.freedesktop.systemd1.Unit', "
                   "{'UnitFileState': 'enabled'})\n"
                   "ret = (True, [])") ||
        !AddMethod("DisableUnitFiles", "asb", "a(sss)",
                   "objects[self.units[args[0][0]]].UpdateProperties("
                   "'org.freedesktop.systemd1.Unit', "
                   "{'UnitFileState': 'disabled'})\n"
                   "ret = []") ||
        !AddMethod("Reload", "", "", "") ||
        !AddMethod("SetDeny", "b", "", "self.deny = args[0]")) {
      return;
    }
    // The object path under which AddProperty must find kUnit on the mock.
    unit_path = std::string(kRoot) + "/unit/QuarloWatcherService_service";
    // The unit starts disabled, which the robot reads as a manual start; EnableUnitFiles and
    // DisableUnitFiles change this property.
    if (!Call(unit_path, kMock, "AddProperty", "ssv",
              "org.freedesktop.systemd1.Unit", "UnitFileState", "s",
              "disabled") ||
        !AddExecStart("/opt/q/bin/quarlo")) {
      return;
    }
  }

  // Builds the call by hand: a variant holding an array of one (sasbttttuii) entry with program as
  // path, an argv of the single string "quarlo", false, four zero uint64s, a zero uint32 and two
  // zero int32s; each step runs only while the one before succeeded, and the containers close
  // array first, then variant.
  bool AddExecStart(const char* program) {
    sd_bus_message* m = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int rc =
        sd_bus_message_new_method_call(bus_, &m, "org.freedesktop.systemd1",
                                       unit_path.c_str(), kMock, "AddProperty");
    if (rc >= 0)
      rc = sd_bus_message_append(m, "ss", "org.freedesktop.systemd1.Service",
                                 "ExecStart");
    if (rc >= 0) rc = sd_bus_message_open_container(m, 'v', "a(sasbttttuii)");
    if (rc >= 0) rc = sd_bus_message_open_container(m, 'a', "(sasbttttuii)");
    // For the as field, sd_bus_message_append takes the count, 1, then the string.
    if (rc >= 0)
      rc = sd_bus_message_append(
          m, "(sasbttttuii)", program, 1, "quarlo", 0, uint64_t{0}, uint64_t{0},
          uint64_t{0}, uint64_t{0}, uint32_t{0}, int32_t{0}, int32_t{0});
    if (rc >= 0) rc = sd_bus_message_close_container(m);
    if (rc >= 0) rc = sd_bus_message_close_container(m);
    // A timeout of 0 uses the bus's default, the 5 s set in Connect.
    if (rc >= 0) rc = sd_bus_call(bus_, m, 0, &err, nullptr);
    if (rc < 0)
      error = std::string("ExecStart: ") + (err.message ? err.message : "?");
    sd_bus_error_free(&err);
    sd_bus_message_unref(m);
    return rc >= 0;
  }

  // Reads a byte at a time, polling in 100 ms steps until limit; returns the text before the first
  // newline, or an empty string on end of file, read error or timeout, so a line without its
  // newline counts as none.
  static std::string ReadLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }

  bool Connect() {
    int rc = sd_bus_new(&bus_);
    if (rc >= 0) rc = sd_bus_set_address(bus_, address.c_str());
    // Bus-client mode makes sd_bus_start send Hello, which a bus daemon needs before any other
    // call.
    if (rc >= 0) rc = sd_bus_set_bus_client(bus_, 1);
    if (rc >= 0) rc = sd_bus_start(bus_);
    // Every method call times out after 5 s; the value is in microseconds.
    if (rc >= 0) rc = sd_bus_set_method_call_timeout(bus_, 5000000);
    return rc >= 0;
  }

  bool WaitForName() {
    auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      sd_bus_message* reply = nullptr;
      // NameHasOwner errors are ignored and simply retried, since has stays 0.
      int rc = sd_bus_call_method(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
          "org.freedesktop.systemd1");
      int has = 0;
      if (rc >= 0) sd_bus_message_read(reply, "b", &has);
      sd_bus_message_unref(reply);
      if (has) return true;
      // A mock that exited is reaped here and its pid cleared, so Stop skips it and the wait ends
      // early.
      if (waitpid(mock_, nullptr, WNOHANG) == mock_) {
        mock_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  kox::test::TempDir dir_;
  std::string log_;
  std::string python_;
  pid_t daemon_ = -1;
  pid_t mock_ = -1;
  sd_bus* bus_ = nullptr;
};

// Collects each box a robot would show, as caption and text; Sink's lambda keeps this, so a Shown
// must outlive every robot given its sink.
struct Shown {
  std::vector<std::pair<std::string, std::string>> boxes;
  MessageSink Sink() {
    return [this](const std::string& caption, const std::string& text) {
      boxes.emplace_back(caption, text);
    };
  }
  std::string Last() const {
    return boxes.empty() ? "" : boxes.back().first + ": " + boxes.back().second;
  }
};

class SystemdTest : public ::testing::Test {
 protected:
  // A fresh mock is built for each test; missing tools skip the test, a failed set-up fails it.
  void SetUp() override {
    if (!mock_.skip.empty()) GTEST_SKIP() << mock_.skip;
    ASSERT_TRUE(mock_.error.empty()) << mock_.error;
  }
  SystemdMock mock_;
};

TEST_F(SystemdTest, ModeIsChosenByTheUnit) {
  kox::test::TempDir dir;
  std::string log = dir.File("boss.log");
  koxLogSet(log.c_str(), "koxboss", 3, 0);
  Shown shown;
  // kService for a unit the mock knows, kProcess for one it does not, with a log line for each and
  // no box.
  EXPECT_EQ(ChooseMode(true, mock_.address, kUnit, shown.Sink()),
            Mode::kService);
  EXPECT_EQ(ChooseMode(true, mock_.address, "absent.service", shown.Sink()),
            Mode::kProcess);
  koxLogClose();
  std::string text = kox::test::ReadFile(log);
  EXPECT_NE(text.find("os=NT, systemd v246, unit " + std::string(kUnit)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("os=95, systemd v246, no unit absent.service"),
            std::string::npos);
  EXPECT_TRUE(shown.boxes.empty());
}

TEST_F(SystemdTest, StateStartStop) {
  Shown shown;
  auto robot = MakeServiceRobot(mock_.address, kUnit, shown.Sink());
  // The state comes from the mock: stopped, running -1, manual from UnitFileState disabled, and
  // the program from the ExecStart entry added in set-up.
  RobotStatus s = robot->ReadState();
  EXPECT_EQ(s.state, kStateStopped);
  EXPECT_EQ(s.running, -1);
  EXPECT_TRUE(s.config_known);
  EXPECT_EQ(s.start_type, kStartManual);
  EXPECT_EQ(s.program_path, "/opt/q/bin/quarlo");

  EXPECT_EQ(robot->Start(), 0);
  EXPECT_EQ(robot->ReadState().state, kStateRunning);
  EXPECT_EQ(robot->ReadState().running, 1);
  EXPECT_TRUE(shown.boxes.empty()) << shown.Last();
  // A second start and a second stop each return 1 and leave a box naming the failed step.
  EXPECT_EQ(robot->Start(), 1);  // already running
  EXPECT_EQ(shown.Last(), "Error in NTServStart: Service start failed");

  EXPECT_EQ(robot->Stop(), 0);
  EXPECT_EQ(robot->ReadState().state, kStateStopped);
  EXPECT_EQ(robot->Stop(), 1);
  EXPECT_EQ(shown.Last(), "Error in NTServStop: Service stop failed");
}

TEST_F(SystemdTest, StartModeAndARefusal) {
  Shown shown;
  auto robot = MakeServiceRobot(mock_.address, kUnit, shown.Sink());
  robot->SetStartMode(true);
  EXPECT_EQ(robot->ReadState().start_type, kStartAutomatic);
  robot->SetStartMode(false);
  EXPECT_EQ(robot->ReadState().start_type, kStartManual);
  EXPECT_TRUE(shown.boxes.empty()) << shown.Last();

  // SetDeny lives on the Manager interface where AddMethod put it; from now on EnableUnitFiles
  // raises AccessDenied.
  ASSERT_TRUE(mock_.Call(kRoot, kManager, "SetDeny", "b", 1)) << mock_.error;
  robot->SetStartMode(true);
  EXPECT_EQ(shown.Last(),
            "Error in NTSetServStartup: Unable to open Service Control Manager "
            "to modify service parameters");
  EXPECT_EQ(robot->ReadState().start_type, kStartManual);
}

TEST_F(SystemdTest, MissingUnitOrBus) {
  Shown shown;
  auto absent = MakeServiceRobot(mock_.address, "absent.service", shown.Sink());
  // An unknown unit reads as kStateUnknown without a box, but a start or a start-mode change on it
  // shows one.
  EXPECT_EQ(absent->ReadState().state, kStateUnknown);
  EXPECT_TRUE(shown.boxes.empty());  // no message for a missing service
  EXPECT_EQ(absent->Start(), 1);
  EXPECT_EQ(shown.Last(),
            "Error in NTServStart: Unable to open service to perform state "
            "change");
  absent->SetStartMode(true);
  EXPECT_EQ(shown.Last(),
            "Error in NTSetServStartup: Unable to open service to modify "
            "service parameters");

  kox::test::TempDir dir;
  // A socket path in the test folder that nothing listens on stands for an unreachable bus.
  auto no_bus =
      MakeServiceRobot("unix:path=" + dir.File("none"), kUnit, shown.Sink());
  EXPECT_EQ(no_bus->ReadState().state, kStateUnknown);
  // Without a bus even reading the state shows a box.
  EXPECT_EQ(shown.Last(),
            "Error in ShowServState: Unable to open Service Control Manager "
            "for read operations");
  EXPECT_EQ(no_bus->Stop(), 1);
  EXPECT_EQ(shown.Last(),
            "Error in NTServStop: Unable to open Service Control Manager to "
            "perform service state change");
}

}  // namespace
}  // namespace kox::boss
