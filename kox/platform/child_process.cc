#include "platform/child_process.h"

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

std::string ResolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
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

bool IsOwnProgram(pid_t pid, const std::string& program) {
  if (pid <= 0 || program.empty()) return false;
  std::string proc = "/proc/" + std::to_string(pid);
  struct stat st;
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  // A zombie has no executable link, so it does not count as running.
  char exe[PATH_MAX];
  ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  std::string wanted = ResolvedPath(program);
  return !wanted.empty() && wanted == exe;
}

int AskToEnd(pid_t pid) {
  if (pid <= 0) return EINVAL;
  return ::kill(pid, SIGTERM) == 0 ? 0 : errno;
}

bool MaySignal(pid_t pid) {
  if (::getuid() == 0) return true;
  struct stat st;
  std::string proc = "/proc/" + std::to_string(pid);
  return pid > 0 && ::stat(proc.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

bool ReadPidFile(const std::string& path, pid_t* pid) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  char line[32] = {};
  bool ok = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  if (!ok) return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(line, &end, 10);
  if (errno != 0 || end == line || value <= 0 || value > 0x3FFFFFFF ||
      (*end != '\0' && *end != '\n')) {
    return false;
  }
  *pid = static_cast<pid_t>(value);
  return true;
}

bool WritePidFile(const std::string& path, pid_t pid) {
  std::string temp = path + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string text = std::to_string(pid) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) ==
            static_cast<ssize_t>(text.size());
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  int saved = errno;
  ::unlink(temp.c_str());
  errno = saved;
  return false;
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
