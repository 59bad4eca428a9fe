#include "platform/child_process.h"
#include "platform/fd_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern char** environ;

namespace kox::plat {

namespace {

// What /proc/<pid>/stat tells about a process.
struct StatLine {
  char state = '?';
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start_time = 0;
};

bool ParseUnsigned(const char* text, const char** end,
                   unsigned long long* value) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* stop = nullptr;
  *value = std::strtoull(text, &stop, 10);
  if (errno != 0) return false;
  *end = stop;
  return true;
}

bool ReadStat(pid_t pid, StatLine* out) {
  if (pid <= 0) return false;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  char line[1024];
  std::size_t n = std::fread(line, 1, sizeof line - 1, file);
  std::fclose(file);
  line[n] = '\0';
  // The program's name comes second, in parentheses, and may itself hold
  // spaces and parentheses: the fields start after the last ')'.
  const char* p = std::strrchr(line, ')');
  if (p == nullptr) return false;
  ++p;
  // Fields from the third on: state, parent, group, session, ..., start
  // time (the 22nd).
  for (int field = 3; field <= 22; ++field) {
    if (*p != ' ') return false;
    ++p;
    if (field == 3) {
      out->state = *p;
      ++p;
      continue;
    }
    unsigned long long value = 0;
    if (*p == '-') ++p;  // a signed field (the terminal's group), not used
    if (!ParseUnsigned(p, &p, &value)) return false;
    if (field == 5) out->group = static_cast<pid_t>(value);
    if (field == 6) out->session = static_cast<pid_t>(value);
    if (field == 22) out->start_time = value;
  }
  return true;
}

bool OwnedByCaller(pid_t pid) {
  struct stat st;
  std::string proc = "/proc/" + std::to_string(pid);
  return ::stat(proc.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

bool Alive(const StatLine& stat) {
  return stat.state != 'Z' && stat.state != 'X' && stat.state != 'x';
}

// Whether a session, or the group of the same id, may be signalled at
// all: never all processes (-1) or the pid namespace's first process, and
// never this program's own process, group or session.
bool MayBeRobotSession(pid_t id) {
  return id > 1 && id != ::getpid() && id != ::getpgrp() && id != ::getsid(0);
}

// A live process of the caller in the session that `record`'s process
// leads (in its first group with `in_group`): the recorded process itself
// while it runs, else one it left behind. 0 when there is none.
//
// The session's id is the pid of the process that made it, and that pid
// is not given to another process while any process of the session lives.
// So a process with the recorded pid but another start time means the
// session has ended; and with the recorded process gone, its pid names the
// session only while the session lasts, whose processes all started at or
// after the recorded time.
pid_t SessionProcess(const ProcessRecord& record, bool in_group) {
  if (!MayBeRobotSession(record.pid)) return 0;
  StatLine lead;
  if (ReadStat(record.pid, &lead)) {
    // Another process, or one that does not lead a session of its own.
    if (lead.start_time != record.start_time || lead.session != record.pid)
      return 0;
    if (Alive(lead)) return OwnedByCaller(record.pid) ? record.pid : 0;
    // Ended, not yet reaped by its parent: look for what it left.
  }
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  pid_t found = 0;
  while (found == 0) {
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const char* end = nullptr;
    unsigned long long number = 0;
    if (!ParseUnsigned(entry->d_name, &end, &number) || *end != '\0' ||
        number > 0x3FFFFFFF) {
      continue;
    }
    pid_t pid = static_cast<pid_t>(number);
    StatLine stat;
    if (pid == record.pid || !ReadStat(pid, &stat)) continue;
    if (stat.session == record.pid && (!in_group || stat.group == record.pid) &&
        Alive(stat) && stat.start_time >= record.start_time &&
        OwnedByCaller(pid)) {
      found = pid;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

int SpawnDetached(const std::vector<std::string>& argv,
                  const std::string& workdir, pid_t* pid) {
  if (argv.empty() || argv[0].empty() || pid == nullptr) return EINVAL;
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  // Own session: the robot outlives this program and its terminal.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID |
                                           POSIX_SPAWN_SETSIGDEF |
                                           POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0)
    rc =
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0)
    rc =
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0)
    rc =
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0 && !workdir.empty())
    rc = posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  if (rc == 0)
    rc = posix_spawn(pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

ChildState ReapChild(pid_t pid, int* exit_code) {
  if (pid <= 0) return ChildState::kNotChild;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return ChildState::kRunning;
  if (got < 0) return ChildState::kNotChild;
  if (exit_code != nullptr) {
    *exit_code = WIFEXITED(status)     ? WEXITSTATUS(status)
                 : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                       : 0;
  }
  return ChildState::kEnded;
}

bool ReadProcessRecord(pid_t pid, ProcessRecord* record) {
  StatLine stat;
  if (!ReadStat(pid, &stat)) return false;
  record->pid = pid;
  record->start_time = stat.start_time;
  return true;
}

pid_t LiveSessionProcess(const ProcessRecord& record) {
  return SessionProcess(record, false);
}

int AskSessionToEnd(const ProcessRecord& record) {
  // Only the session's first group, and only while a process of it lives:
  // the group of that id is then the one the recorded process made.
  if (SessionProcess(record, true) == 0) return ESRCH;
  return ::kill(-record.pid, SIGTERM) == 0 ? 0 : errno;
}

bool MaySignal(pid_t pid) {
  if (::getuid() == 0) return true;
  return pid > 0 && OwnedByCaller(pid);
}

bool ReadPidFile(const std::string& path, ProcessRecord* record) {
  // The controller's own file: never read through a link, and only a
  // regular file (a FIFO there must not hold the controller).
  std::FILE* file = ReadRegularStream(path.c_str(), AtLink::kRefuse);
  if (file == nullptr) return false;
  char line[64] = {};
  bool ok = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  if (!ok) return false;
  const char* p = line;
  unsigned long long pid = 0;
  unsigned long long start = 0;
  if (!ParseUnsigned(p, &p, &pid) || pid == 0 || pid > 0x3FFFFFFF ||
      *p != ' ' || !ParseUnsigned(p + 1, &p, &start) ||
      (*p != '\0' && *p != '\n')) {
    return false;
  }
  record->pid = static_cast<pid_t>(pid);
  record->start_time = start;
  return true;
}

bool WritePidFile(const std::string& path, const ProcessRecord& record) {
  // Written whole under a temporary name of this writer's own, then
  // renamed over the pid file (a link there is never written through).
  std::string text = std::to_string(record.pid) + " " +
                     std::to_string(record.start_time) + "\n";
  return FdWriteReplacing(path.c_str(), text.data(), text.size(), 0644,
                          DeadSaves::kClear);
}

void RemovePidFile(const std::string& path) { ::unlink(path.c_str()); }

unsigned CurrentUser() { return static_cast<unsigned>(::getuid()); }

std::string SelfExecutable() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = '\0';
  return exe;
}

bool SystemdRunning() {
  struct stat st;
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string KernelRelease() {
  struct utsname name;
  if (::uname(&name) != 0) return "";
  return name.release;
}

void SleepMilliseconds(int ms) {
  if (ms <= 0) return;
  struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

}  // namespace kox::plat
