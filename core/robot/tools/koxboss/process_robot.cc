// Process mode: the robot program started, tracked and stopped by this
// program. The program is started in a session of its own, and the robot
// is that session: it runs while a process of the session lives, whether
// the started process runs the robot itself (by exec), as its child, or
// starts it in the background and ends. The session is the one this
// program started, or the one its pid file names when the file is the
// user's own and its record (the started process's pid and start time)
// still names a session with a live process of the same user that runs
// the robot program (see plat::SessionQuery). Nothing is looked up by name
// or signalled on a pid alone, and a stop reaches only the session's first
// process group. A process list that cannot be read tells nothing: the
// state is then unknown, the pid file stays and no second robot starts;
// so does a pid file written in another pid namespace whose processes this
// one cannot see. One this namespace can see into (the host's sees every
// process) names its session through the pids that namespace gives its
// processes; once no process runs there, the namespace has ended and its
// record is stale.
#include <cstring>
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
    pid_t member = 0;
    switch (FindRobot(&member)) {
      case Found::kRunning:
        koxLog(0, "Proc found");
        status.state = kStateRunning;
        status.running = 1;
        break;
      case Found::kStopped:
        koxLog(0, "Process %s not found", options_.program.c_str());
        status.state = kStateStopped;
        status.running = -1;
        break;
      case Found::kUnknown:
        LogUnknown();
        status.state = kStateUnknown;
        status.running = 0;
        status.problem = "Cannot tell whether the robot runs: " + unknown_;
        return status;
    }
    status.problem = start_problem_;
    return status;
  }

  int Start() override {
    const char* program = options_.program.c_str();
    start_problem_.clear();
    pid_t running = 0;
    // Only a full path, so that the robot does not depend on where this
    // program was started. One robot at a time: a second start would leave
    // two, and the pid file would name only the second; and none while
    // that cannot be told.
    if (options_.program.empty() || options_.program[0] != '/' ||
        FindRobot(&running) != Found::kStopped) {
      koxLog(0, "failed to start proc %s", program);
      return -1;
    }
    pid_t pid = -1;
    if (plat::SpawnDetached({options_.program}, options_.home, &pid) != 0) {
      koxLog(0, "failed to start proc %s", program);
      return -1;
    }
    child_ = pid;
    started_here_ = true;
    tracked_ = plat::SessionQuery{plat::ProcessRecord{pid, 0}, "", {}};
    // Read while the child is unreaped, so that the record is its own.
    // Without the pid file no later run of this program would find the
    // robot, and it would start a second one: the start is undone.
    if (!plat::ReadProcessRecord(pid, &tracked_.first)) {
      koxLog(0, "koxboss: cannot read the start time of %d",
             static_cast<int>(pid));
      return Undo("cannot read the start time of its process");
    }
    if (!plat::WritePidFile(pid_file_, tracked_.first)) {
      std::string error = std::strerror(errno);
      koxLog(0, "koxboss: cannot write %s", pid_file_.c_str());
      return Undo("cannot write " + pid_file_ + " (" + error + ")");
    }
    wrote_pid_file_ = true;
    // A robot that ends at once reports its exit code; a started process
    // that ends but leaves its session running (the robot in the
    // background) has started it.
    // (The session is looked at when the started one ends, then every
    // kSessionPollMs: the first look reads the whole process list, the
    // later ones the member it found.)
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
        plat::SessionLook look = plat::LookAtSession(tracked_);
        if (look.state == plat::SessionState::kEnded) {
          Forget();
          return exit_code;
        }
        if (look.state == plat::SessionState::kLive)
          tracked_.member = look.member;
        next_look = waited + kSessionPollMs;
      }
      if (last) break;
      plat::SleepMilliseconds(kPollMs);
    }
    koxLog(0, "start proc %s", program);
    return ended ? exit_code : 0;
  }

  int Stop() override {
    pid_t member = 0;
    Found found = FindRobot(&member);
    if (found == Found::kUnknown) {
      LogUnknown();
      return 1;
    }
    if (found == Found::kStopped) {
      koxLog(0, "w95StopService: service %s not found", kStopName);
      return 1;
    }
    // This run's unreaped child names its session safely, also when its
    // record could not be read.
    int error = child_ > 0 ? plat::AskChildSessionToEnd(child_)
                           : plat::AskSessionToEnd(tracked_);
    if (error != 0) {
      koxLog(0, "Failed to post WM_QUIT to 0x%x, 0x%x",
             static_cast<unsigned>(tracked_.first.pid),
             static_cast<unsigned>(error));
      return 1;
    }
    koxLog(0, "Posted WM_QUIT to %x",
           static_cast<unsigned>(tracked_.first.pid));
    return 0;
  }

  // Nothing on this host starts a robot process at boot: that needs the
  // robot's system service (service mode), and the window offers no
  // start mode here.
  void SetStartMode(bool) override {}

  bool MayControl() override {
    pid_t member = 0;
    return FindRobot(&member) == Found::kRunning && member > 0 &&
           plat::MaySignal(member);
  }

 private:
  enum class Found { kRunning, kStopped, kUnknown };

  // Whether the robot runs: its session is then tracked_, and *member a
  // live process of it. Reaps this program's own child first, so that an
  // ended process never counts as running. kUnknown (with unknown_ saying
  // why) when the pid file or the process list cannot be read.
  Found FindRobot(pid_t* member) {
    if (child_ > 0) {
      int exit_code = 0;
      plat::ChildState state = plat::ReapChild(child_, &exit_code);
      if (state == plat::ChildState::kRunning) {
        // An unreaped child: its pid cannot name another process.
        *member = child_;
        return Found::kRunning;
      }
      if (state == plat::ChildState::kEnded) {
        koxLog(1, "koxboss: robot %d ended with %d", static_cast<int>(child_),
               exit_code);
      }
      child_ = 0;
    }
    if (started_here_) {
      // The session this run started, after its first process ended; one
      // without a record (its start undone) is not followed further.
      if (tracked_.first.start_time == 0) {
        Forget();
        return Found::kStopped;
      }
      return Look(member);
    }
    // A robot started by an earlier run of this program. A file with a pid
    // alone (or anything else it cannot take) names no robot and is left
    // alone; a record whose session has ended is removed.
    plat::ProcessRecord recorded;
    std::string why;
    std::string written_in;
    switch (plat::ReadPidFile(pid_file_, &recorded, &why, &written_in)) {
      case plat::PidFileRead::kRecord:
        break;
      case plat::PidFileRead::kNoRecord:
        if (!why.empty())
          koxLog(1, "koxboss: %s names no robot: %s", pid_file_.c_str(),
                 why.c_str());
        tracked_ = plat::SessionQuery{};
        return Found::kStopped;
      case plat::PidFileRead::kUnreadable:
        unknown_ = "cannot read " + pid_file_ + ": " + why;
        return Found::kUnknown;
      case plat::PidFileRead::kOtherNamespace:
        return FindOtherNamespaces(recorded, written_in, why, member);
    }
    if (recorded.pid != tracked_.first.pid ||
        recorded.start_time != tracked_.first.start_time) {
      tracked_ = plat::SessionQuery{recorded, options_.program, {}};
    }
    other_record_ = OtherNamespaceRecord{};
    return Look(member);
  }

  // A record whose pids are another namespace's (a container sharing the
  // folder, or the host seen from one). Seen from a namespace above it
  // (the host's sees all), its session is looked up there once and then
  // followed by the pids it has here; a namespace that has ended makes the
  // record stale. Where its processes cannot be seen from here nothing
  // tells whether its robot runs: the file stays, and no second robot
  // starts.
  Found FindOtherNamespaces(const plat::ProcessRecord& recorded,
                            const std::string& written_in,
                            const std::string& why, pid_t* member) {
    if (tracked_.first.pid > 0 && other_record_.pid_namespace == written_in &&
        other_record_.record.pid == recorded.pid &&
        other_record_.record.start_time == recorded.start_time) {
      return Look(member);
    }
    plat::OtherRecordLook look =
        plat::LookUpOtherNamespaceRecord(recorded, written_in);
    switch (look.state) {
      case plat::OtherRecord::kHere:
        other_record_ = OtherNamespaceRecord{recorded, written_in};
        tracked_ = plat::SessionQuery{look.here, options_.program, {}};
        return Look(member);
      case plat::OtherRecord::kStale:
        koxLog(1, "koxboss: %s names no robot any more: %s", pid_file_.c_str(),
               look.why.c_str());
        Forget();
        return Found::kStopped;
      case plat::OtherRecord::kUnknown:
        break;
    }
    unknown_ = pid_file_ + " was " + why;
    unknown_ += look.why.empty() ? ", whose processes cannot be seen from here"
                                 : ": " + look.why;
    tracked_ = plat::SessionQuery{};
    other_record_ = OtherNamespaceRecord{};
    return Found::kUnknown;
  }

  // FindRobot's look at tracked_ once its first process is not a child.
  Found Look(pid_t* member) {
    plat::SessionLook look = plat::LookAtSession(tracked_);
    switch (look.state) {
      case plat::SessionState::kLive:
        tracked_.member = look.member;
        *member = look.member.pid;
        return Found::kRunning;
      case plat::SessionState::kEnded:
        Forget();
        return Found::kStopped;
      case plat::SessionState::kUnknown:
        break;
    }
    unknown_ = look.why;
    return Found::kUnknown;
  }

  // A start that cannot be followed: the robot is asked to end (while its
  // first process is this program's unreaped child, so that the signal
  // reaches its session and nothing else) and given the start's time to
  // do so; the window shows why.
  int Undo(const std::string& failure) {
    start_problem_ = "Start undone: " + failure +
                     ", without which no later koxboss finds the robot.";
    koxLog(0, "failed to start proc %s", options_.program.c_str());
    plat::AskChildSessionToEnd(child_);
    pid_t member = 0;
    for (int waited = 0; waited < options_.start_grace_ms &&
                         FindRobot(&member) == Found::kRunning;
         waited += kPollMs) {
      plat::SleepMilliseconds(kPollMs);
    }
    return -1;
  }

  void LogUnknown() {
    koxLog(0, "koxboss: cannot tell whether %s runs: %s",
           options_.program.c_str(), unknown_.c_str());
  }

  // The tracked session has ended: its pid file goes, when it was read
  // from there or this run wrote it.
  void Forget() {
    if (!started_here_ || wrote_pid_file_) plat::RemovePidFile(pid_file_);
    child_ = 0;
    started_here_ = false;
    wrote_pid_file_ = false;
    tracked_ = plat::SessionQuery{};
    other_record_ = OtherNamespaceRecord{};
  }

  ProcessOptions options_;
  std::string pid_file_;
  // The first process of the session this run started, until reaped.
  pid_t child_ = 0;
  // The robot's session: the one this run started (started_here_, until
  // it ends), or the one the pid file last named.
  bool started_here_ = false;
  bool wrote_pid_file_ = false;
  plat::SessionQuery tracked_;
  // The record of another pid namespace that tracked_ was looked up from.
  struct OtherNamespaceRecord {
    plat::ProcessRecord record;
    std::string pid_namespace;
  } other_record_;
  // Why the state could not be read, and why the last start was undone.
  std::string unknown_;
  std::string start_problem_;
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
