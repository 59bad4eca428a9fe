// Process mode: the robot program started, tracked and stopped by this
// program. The program is started in a session of its own, and the robot
// is that session: it runs while a process of the session lives, whether
// the started process runs the robot itself (by exec), as its child, or
// starts it in the background and ends. The session is the one this
// program started, or the one its pid file names when the file's record
// (the started process's pid and start time) still names a session with a
// live process of the same user. Nothing is looked up by name or
// signalled on a pid alone, and a stop reaches only the session's first
// process group.
#include <utility>

#include "kox/log.h"
#include "platform/child_process.h"
#include "robot_control.h"

namespace kox::boss {

namespace {

constexpr char kStopName[] = "w95quarlo";
constexpr int kPollMs = 10;
constexpr int kSessionPollMs = 100;

class ProcessRobot : public RobotControl {
 public:
  explicit ProcessRobot(ProcessOptions options)
      : options_(std::move(options)), pid_file_(options_.program + ".pid") {}

  Mode mode() const override { return Mode::kProcess; }

  RobotStatus ReadState() override {
    RobotStatus status;
    plat::ProcessRecord robot;
    bool present = FindRobot(&robot);
    if (present) {
      koxLog(0, "Proc found");
    } else {
      koxLog(0, "Process %s not found", options_.program.c_str());
    }
    status.state = present ? kStateRunning : kStateStopped;
    status.running = present ? 1 : -1;
    return status;
  }

  int Start() override {
    const char* program = options_.program.c_str();
    plat::ProcessRecord running;
    // Only a full path, so that the robot does not depend on where this
    // program was started. One robot at a time: a second start would leave
    // two, and the pid file would name only the second.
    if (options_.program.empty() || options_.program[0] != '/' ||
        FindRobot(&running)) {
      koxLog(0, "failed to start proc %s", program);
      return -1;
    }
    pid_t pid = -1;
    if (plat::SpawnDetached({options_.program}, options_.home, &pid) != 0) {
      koxLog(0, "failed to start proc %s", program);
      return -1;
    }
    child_ = pid;
    session_ = plat::ProcessRecord{pid, 0};
    // Read while the child is unreaped, so that the record is its own.
    if (!plat::ReadProcessRecord(pid, &session_)) {
      koxLog(0, "koxboss: cannot read the start time of %d",
             static_cast<int>(pid));
    } else if (!plat::WritePidFile(pid_file_, session_)) {
      koxLog(0, "koxboss: cannot write %s", pid_file_.c_str());
    }
    // A robot that ends at once reports its exit code; a started process
    // that ends but leaves its session running (the robot in the
    // background) has started it.
    // (The session's processes are looked up when the started one ends,
    // then every kSessionPollMs: each look reads the whole process list.)
    bool ended = false;
    int exit_code = 0;
    int next_look = 0;
    for (int waited = 0;; waited += kPollMs) {
      bool last = waited >= options_.start_grace_ms;
      if (!ended &&
          plat::ReapChild(pid, &exit_code) == plat::ChildState::kEnded) {
        ended = true;
        child_ = 0;
        next_look = waited;
      }
      if (ended && (waited >= next_look || last)) {
        if (plat::LiveSessionProcess(session_) == 0) {
          Forget();
          return exit_code;
        }
        next_look = waited + kSessionPollMs;
      }
      if (last) break;
      plat::SleepMilliseconds(kPollMs);
    }
    koxLog(0, "start proc %s", program);
    return ended ? exit_code : 0;
  }

  int Stop() override {
    plat::ProcessRecord robot;
    if (!FindRobot(&robot)) {
      koxLog(0, "w95StopService: service %s not found", kStopName);
      return 1;
    }
    int error = plat::AskSessionToEnd(robot);
    if (error != 0) {
      koxLog(0, "Failed to post WM_QUIT to 0x%x, 0x%x",
             static_cast<unsigned>(robot.pid), static_cast<unsigned>(error));
      return 1;
    }
    koxLog(0, "Posted WM_QUIT to %x", static_cast<unsigned>(robot.pid));
    return 0;
  }

  // Nothing on this host starts a robot process at boot: that needs the
  // robot's system service (service mode), and the window offers no
  // start mode here.
  void SetStartMode(bool) override {}

  bool MayControl() override {
    plat::ProcessRecord robot;
    if (!FindRobot(&robot)) return false;
    pid_t member = plat::LiveSessionProcess(robot);
    return member > 0 && plat::MaySignal(member);
  }

 private:
  // The running robot's session in *robot; false when none runs. Reaps
  // this program's own child first, so that an ended process never counts
  // as running.
  bool FindRobot(plat::ProcessRecord* robot) {
    if (child_ > 0) {
      int exit_code = 0;
      plat::ChildState state = plat::ReapChild(child_, &exit_code);
      if (state == plat::ChildState::kRunning) {
        // An unreaped child: its pid cannot name another process.
        *robot = session_;
        return true;
      }
      if (state == plat::ChildState::kEnded) {
        koxLog(1, "koxboss: robot %d ended with %d", static_cast<int>(child_),
               exit_code);
      }
      child_ = 0;
    }
    if (session_.pid > 0) {
      // The session this run started, after its first process ended.
      if (plat::LiveSessionProcess(session_) != 0) {
        *robot = session_;
        return true;
      }
      Forget();
      return false;
    }
    // A robot started by an earlier run of this program. A file with a pid
    // alone (or anything else it cannot read) names no robot and is left
    // alone; a record whose session has ended is removed.
    plat::ProcessRecord recorded;
    if (!plat::ReadPidFile(pid_file_, &recorded)) return false;
    if (plat::LiveSessionProcess(recorded) != 0) {
      *robot = recorded;
      return true;
    }
    plat::RemovePidFile(pid_file_);
    return false;
  }

  void Forget() {
    child_ = 0;
    session_ = plat::ProcessRecord{};
    plat::RemovePidFile(pid_file_);
  }

  ProcessOptions options_;
  std::string pid_file_;
  // The first process of the session this run started, until reaped.
  pid_t child_ = 0;
  // The session this run started (pid 0: none, or it has ended).
  plat::ProcessRecord session_;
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
