// Process mode: the robot program started, tracked and stopped by this
// program. The robot is known only by the pid this program recorded when
// it started it, and only while that process runs the robot program under
// the same user; nothing is looked up or signalled by name.
#include <utility>

#include "kox/log.h"
#include "platform/child_process.h"
#include "robot_control.h"
#include "settings.h"

namespace kox::boss {

namespace {

constexpr char kStopName[] = "w95quarlo";
constexpr int kPollMs = 10;

class ProcessRobot : public RobotControl {
 public:
  explicit ProcessRobot(ProcessOptions options)
      : options_(std::move(options)), pid_file_(options_.program + ".pid") {}

  Mode mode() const override { return Mode::kProcess; }

  RobotStatus ReadState() override {
    RobotStatus status;
    bool present = FindRobot() > 0;
    if (present) {
      koxLog(0, "Proc found");
    } else {
      koxLog(0, "Process %s not found", options_.program.c_str());
    }
    status.state = present ? kStateRunning : kStateStopped;
    status.running = present ? 1 : -1;
    status.start_at_boot =
        !ReadRunServices(options_.settings_path, kServiceName).empty();
    koxLog(0,
           status.start_at_boot ? "CheckService: %s found"
                                : "CheckService: %s NOT found",
           kServiceName);
    return status;
  }

  int Start() override {
    const char* program = options_.program.c_str();
    // Only a full path: it is resolved the same way when the robot is
    // looked for.
    if (options_.program.empty() || options_.program[0] != '/' ||
        FindRobot() > 0) {
      // One robot at a time: a second start would leave two.
      koxLog(0, "failed to start proc %s", program);
      return -1;
    }
    pid_t pid = -1;
    if (plat::SpawnDetached({options_.program}, options_.home, &pid) != 0) {
      koxLog(0, "failed to start proc %s", program);
      return -1;
    }
    child_ = pid;
    if (!plat::WritePidFile(pid_file_, pid))
      koxLog(0, "koxboss: cannot write %s", pid_file_.c_str());
    // A robot that ends at once reports its exit code.
    for (int waited = 0; waited < options_.start_grace_ms; waited += kPollMs) {
      int exit_code = 0;
      if (plat::ReapChild(pid, &exit_code) == plat::ChildState::kEnded) {
        Forget();
        return exit_code;
      }
      plat::SleepMilliseconds(kPollMs);
    }
    int exit_code = 0;
    if (plat::ReapChild(pid, &exit_code) == plat::ChildState::kEnded) {
      Forget();
      return exit_code;
    }
    koxLog(0, "start proc %s", program);
    return 0;
  }

  int Stop() override {
    pid_t pid = FindRobot();
    if (pid <= 0) {
      koxLog(0, "w95StopService: service %s not found", kStopName);
      return 1;
    }
    int error = plat::AskToEnd(pid);
    if (error != 0) {
      koxLog(0, "Failed to post WM_QUIT to 0x%x, 0x%x",
             static_cast<unsigned>(pid), static_cast<unsigned>(error));
      return 1;
    }
    koxLog(0, "Posted WM_QUIT to %x", static_cast<unsigned>(pid));
    return 0;
  }

  void SetStartMode(bool automatic) override {
    std::string text;
    if (automatic) text = "\"" + options_.program + "\"";
    if (!WriteRunServices(options_.settings_path, kServiceName, text)) {
      koxLog(0, "koxboss: cannot write the start mode to %s",
             options_.settings_path.c_str());
    }
  }

  bool MayControl() override {
    pid_t pid = FindRobot();
    return pid > 0 && plat::MaySignal(pid);
  }

 private:
  // The pid of the running robot, or 0. Reaps this program's own child
  // first, so that an ended robot never counts as running.
  pid_t FindRobot() {
    if (child_ > 0) {
      int exit_code = 0;
      plat::ChildState state = plat::ReapChild(child_, &exit_code);
      if (state == plat::ChildState::kEnded) {
        koxLog(1, "koxboss: robot %d ended with %d", static_cast<int>(child_),
               exit_code);
        Forget();
        return 0;
      }
      if (state == plat::ChildState::kRunning) {
        // Still ours to reap, also while it is ending (then it no longer
        // runs the program and does not count).
        return plat::IsOwnProgram(child_, options_.program) ? child_ : 0;
      }
      child_ = -1;
    }
    // A robot started by an earlier run of this program.
    pid_t pid = 0;
    if (!plat::ReadPidFile(pid_file_, &pid)) return 0;
    if (plat::IsOwnProgram(pid, options_.program)) return pid;
    plat::RemovePidFile(pid_file_);
    return 0;
  }

  void Forget() {
    child_ = -1;
    plat::RemovePidFile(pid_file_);
  }

  ProcessOptions options_;
  std::string pid_file_;
  pid_t child_ = -1;
};

}  // namespace

std::unique_ptr<RobotControl> MakeProcessRobot(const ProcessOptions& options) {
  return std::make_unique<ProcessRobot>(options);
}

std::string RobotProgram(const std::string& settings_robot,
                         const std::string& home) {
  if (!settings_robot.empty()) return settings_robot;
  return home.empty() ? "" : home + "/bin/w95quarlo";
}

std::string GetBasePath(const std::string& program_path,
                        const std::string& settings_home, bool settings_found,
                        const MessageSink& sink) {
  std::string home = settings_home;
  if (home.empty()) {
    // The folder above the one holding the program: /opt/q/bin/koxboss
    // gives /opt/q.
    std::size_t last = program_path.rfind('/');
    std::size_t parent = last == std::string::npos || last == 0
                             ? std::string::npos
                             : program_path.rfind('/', last - 1);
    if (parent != std::string::npos)
      home = parent == 0 ? "/" : program_path.substr(0, parent);
  }
  if (!home.empty()) {
    koxLog(0, "getbasepath %s", home.c_str());
    return home;
  }
  if (!settings_found) {
    koxLog(0, "openkey failed %d", 2);
    if (sink) sink("Error in getbasepath", "querykey failed on opening key");
  } else {
    koxLog(0, "querykey failed %d", 2);
    if (sink)
      sink("Error in getbasepath", "querykey failed on querying for value");
  }
  return "";
}

}  // namespace kox::boss
