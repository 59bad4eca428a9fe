#include "platform/child_process.h"
#include "platform/fd_file.h"
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

extern char** environ;

namespace kox::plat {

namespace {

constexpr char kProcessList[] = "/proc";

std::atomic<unsigned long long> g_list_reads{0};

// What /proc/<pid>/stat tells about a process.
struct StatLine {
  char state = '?';
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start_time = 0;
  uid_t owner = 0;  // the process's user, as /proc shows it
};

// The outcome of a read in the process list: a process that has ended (or
// never was) is no failure; anything else that stops a read is.
enum class Read { kDone, kGone, kFailed };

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

std::string ProcPath(pid_t pid, const char* name) {
  return std::string(kProcessList) + "/" + std::to_string(pid) + "/" + name;
}

// Opens a file of the process list; kGone when the process is not there.
Read OpenProc(const std::string& path, int* fd, int* error) {
  do {
    *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (*fd < 0 && errno == EINTR);
  if (*fd >= 0) return Read::kDone;
  if (errno == ENOENT || errno == ESRCH) return Read::kGone;
  *error = errno;
  return Read::kFailed;
}

// Reads up to `size` bytes; -1 with errno set on a failure.
ssize_t ReadSome(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

Read ReadStat(pid_t pid, StatLine* out, int* error) {
  if (pid <= 0) return Read::kGone;
  int fd = -1;
  Read opened = OpenProc(ProcPath(pid, "stat"), &fd, error);
  if (opened != Read::kDone) return opened;
  char line[1024];
  struct stat st;
  ssize_t n = ::fstat(fd, &st) == 0 ? ReadSome(fd, line, sizeof line - 1) : -1;
  int read_error = errno;
  ::close(fd);
  if (n < 0) {
    if (read_error == ESRCH) return Read::kGone;
    *error = read_error;
    return Read::kFailed;
  }
  line[n] = '\0';
  out->owner = st.st_uid;
  // The program's name comes second, in parentheses, and may itself hold
  // spaces and parentheses: the fields start after the last ')'. A line
  // that does not parse is a failed read, not a process that has gone.
  *error = EIO;
  const char* p = std::strrchr(line, ')');
  if (p == nullptr) return Read::kFailed;
  ++p;
  // Fields from the third on: state, parent, group, session, ..., start
  // time (the 22nd).
  for (int field = 3; field <= 22; ++field) {
    if (*p != ' ') return Read::kFailed;
    ++p;
    if (field == 3) {
      out->state = *p;
      ++p;
      continue;
    }
    unsigned long long value = 0;
    if (*p == '-') ++p;  // a signed field (the terminal's group), not used
    if (!ParseUnsigned(p, &p, &value)) return Read::kFailed;
    if (field == 5) out->group = static_cast<pid_t>(value);
    if (field == 6) out->session = static_cast<pid_t>(value);
    if (field == 22) out->start_time = value;
  }
  return Read::kDone;
}

bool OwnedByCaller(pid_t pid) {
  struct stat st;
  std::string proc = std::string(kProcessList) + "/" + std::to_string(pid);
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

// A live process of the caller in the session (in its first group with
// `in_group`), started at or after its first process.
bool Member(const StatLine& stat, const ProcessRecord& first, bool in_group) {
  return stat.session == first.pid && (!in_group || stat.group == first.pid) &&
         Alive(stat) && stat.start_time >= first.start_time &&
         stat.owner == ::getuid();
}

// The program a session is checked against, as a file.
struct ProgramFile {
  bool known = false;  // false: the program cannot be looked at
  dev_t device = 0;
  ino_t inode = 0;
};

// Whether the environment of `pid` holds `entry` whole.
Read HasEnvironmentEntry(pid_t pid, const std::string& entry, bool* found,
                         int* error) {
  *found = false;
  int fd = -1;
  Read opened = OpenProc(ProcPath(pid, "environ"), &fd, error);
  if (opened == Read::kFailed && *error == EACCES) return Read::kGone;
  if (opened != Read::kDone) return opened;
  // Entries end in NUL; one matches while its bytes so far are `entry`'s.
  std::size_t matched = 0;
  bool mismatch = false;
  char buffer[4096];
  ssize_t n = 0;
  while (!*found && (n = ReadSome(fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      if (c == '\0') {
        if (!mismatch && matched == entry.size()) {
          *found = true;
          break;
        }
        matched = 0;
        mismatch = false;
      } else if (!mismatch && matched < entry.size() && c == entry[matched]) {
        ++matched;
      } else {
        mismatch = true;
      }
    }
  }
  int read_error = errno;
  ::close(fd);
  if (n < 0 && !*found) {
    if (read_error == ESRCH) return Read::kGone;
    *error = read_error;
    return Read::kFailed;
  }
  if (!mismatch && matched == entry.size()) *found = true;
  return Read::kDone;
}

// Whether `pid` runs `program`: its executable is the program's file, or
// it was started from the program's session (the mark, which a script's
// interpreter and whatever it starts inherit). kGone when it has ended or
// its facts are not the caller's to read.
Read RunsProgram(pid_t pid, const std::string& program, const ProgramFile& file,
                 bool* runs, int* error) {
  *runs = false;
  struct stat exe;
  if (::stat(ProcPath(pid, "exe").c_str(), &exe) == 0) {
    *runs = file.known && exe.st_dev == file.device && exe.st_ino == file.inode;
    if (*runs) return Read::kDone;
  } else if (errno != ENOENT && errno != ESRCH && errno != EACCES) {
    *error = errno;
    return Read::kFailed;
  }
  return HasEnvironmentEntry(pid, std::string(kProgramMark) + "=" + program,
                             runs, error);
}

// Whether the process list is this process's own: /proc mounted, and of
// this pid namespace (its "self" is this process's pid).
bool ListIsOurs(int* error) {
  char self[32];
  std::string path = std::string(kProcessList) + "/self";
  ssize_t n = ::readlink(path.c_str(), self, sizeof self - 1);
  if (n < 0) {
    *error = errno;
    return false;
  }
  self[n] = '\0';
  if (std::to_string(::getpid()) != self) {
    *error = ESRCH;
    return false;
  }
  return true;
}

// Reads the process list once, handing the pid of each process in it to
// `each`, which returns false to stop there. false (*error set) when the
// list could not be opened or read to its end.
template <typename Each>
bool ForEachProcess(Each each, int* error) {
  g_list_reads.fetch_add(1, std::memory_order_relaxed);
  DIR* dir = ::opendir(kProcessList);
  if (dir == nullptr) {
    *error = errno;
    return false;
  }
  bool whole = true;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        *error = errno;
        whole = false;
      }
      break;
    }
    const char* end = nullptr;
    unsigned long long number = 0;
    if (!ParseUnsigned(entry->d_name, &end, &number) || *end != '\0' ||
        number > 0x3FFFFFFF)
      continue;
    if (!each(static_cast<pid_t>(number))) break;
  }
  ::closedir(dir);
  return whole;
}

SessionLook Unknown(int error, const std::string& what) {
  SessionLook look;
  look.state = SessionState::kUnknown;
  look.error = error;
  look.why = "cannot read " + what + ": " + std::strerror(error);
  return look;
}

SessionLook Found(const ProcessRecord& member) {
  SessionLook look;
  look.state = SessionState::kLive;
  look.member = member;
  return look;
}

// A live process of the caller in the session `query` names (in its first
// group with `in_group`): the first process itself while it runs, else the
// member found before while it is still the same process in the session,
// else one found in the process list.
//
// The session's id is the pid of the process that made it, and that pid
// is not given to another process while any process of the session lives.
// So a process with the recorded pid but another start time means the
// session has ended; and with the recorded process gone, its pid names the
// session only while the session lasts, whose processes all started at or
// after the recorded time. Once the session has ended, though, the pid may
// be reused, also by a program that makes a session of its own and leaves
// a process in it: a session only a pid file tells of is then taken only
// while a member runs the robot program.
SessionLook LookAt(const SessionQuery& query, bool in_group) {
  const ProcessRecord& first = query.first;
  SessionLook ended;
  ended.state = SessionState::kEnded;
  if (!MayBeRobotSession(first.pid)) return ended;
  int error = 0;
  StatLine lead;
  bool first_gone = false;
  switch (ReadStat(first.pid, &lead, &error)) {
    case Read::kDone:
      // Another process, or one that does not lead a session of its own.
      if (lead.start_time != first.start_time || lead.session != first.pid)
        return ended;
      if (Alive(lead)) return lead.owner == ::getuid() ? Found(first) : ended;
      break;  // ended, not yet reaped by its parent: look for what it left
    case Read::kGone:
      first_gone = true;
      break;
    case Read::kFailed:
      return Unknown(error, ProcPath(first.pid, "stat"));
  }

  const ProcessRecord& known = query.member;
  StatLine stat;
  if (known.pid > 0 && known.pid != first.pid &&
      ReadStat(known.pid, &stat, &error) == Read::kDone &&
      stat.start_time == known.start_time && Member(stat, first, in_group)) {
    return Found(known);
  }

  bool by_program = first_gone && !query.program.empty();
  ProgramFile file;
  struct stat program;
  if (by_program && ::stat(query.program.c_str(), &program) == 0) {
    file.known = true;
    file.device = program.st_dev;
    file.inode = program.st_ino;
  }
  SessionLook look = ended;
  std::string failed;  // what could not be read, with its errno in `error`
  int list_error = 0;
  const bool listed = ForEachProcess(
      [&](pid_t pid) {
        if (pid == first.pid) return true;
        int read_error = 0;
        bool counts = false;
        Read read = ReadStat(pid, &stat, &read_error);
        if (read == Read::kDone) {
          counts = Member(stat, first, in_group);
          if (counts && by_program)
            read = RunsProgram(pid, query.program, file, &counts, &read_error);
        }
        if (read == Read::kFailed) {
          failed = ProcPath(pid, "");
          error = read_error;
        } else if (read == Read::kDone && counts) {
          look = Found(ProcessRecord{pid, stat.start_time});
          return false;
        }
        return true;
      },
      &list_error);
  if (look.state == SessionState::kLive) return look;
  if (!listed) return Unknown(list_error, kProcessList);
  // Nothing found: the session has ended only when every process could be
  // looked at, in a list that is this process's own.
  if (!failed.empty()) return Unknown(error, failed);
  if (!ListIsOurs(&error)) return Unknown(error, kProcessList);
  return ended;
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
  // The caller's environment with the mark of this program in place of
  // any the caller had.
  const std::string mark = std::string(kProgramMark) + "=" + argv[0];
  const std::size_t name_length = mark.find('=') + 1;
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (std::strncmp(*entry, mark.c_str(), name_length) != 0)
      env.push_back(*entry);
  env.push_back(const_cast<char*>(mark.c_str()));
  env.push_back(nullptr);
  if (rc == 0)
    rc = posix_spawn(pid, args[0], &actions, &attr, args.data(), env.data());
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
  int error = 0;
  if (ReadStat(pid, &stat, &error) != Read::kDone) return false;
  record->pid = pid;
  record->start_time = stat.start_time;
  return true;
}

SessionLook LookAtSession(const SessionQuery& query) {
  return LookAt(query, false);
}

int AskSessionToEnd(const SessionQuery& query) {
  // Only the session's first group, and only while a process of it lives:
  // the group of that id is then the one the recorded process made.
  SessionLook look = LookAt(query, true);
  if (look.state == SessionState::kUnknown) return look.error;
  if (look.state == SessionState::kEnded) return ESRCH;
  return ::kill(-query.first.pid, SIGTERM) == 0 ? 0 : errno;
}

int AskChildSessionToEnd(pid_t pid) {
  // Looked at without reaping it: while it is an unreaped child, its pid
  // (the id of the session and of the group it made) is not reused.
  siginfo_t info = {};
  if (pid <= 1 || ::waitid(P_PID, static_cast<id_t>(pid), &info,
                           WEXITED | WNOHANG | WNOWAIT) != 0) {
    return ECHILD;
  }
  return ::kill(-pid, SIGTERM) == 0 ? 0 : errno;
}

unsigned long long ProcessListReads() {
  return g_list_reads.load(std::memory_order_relaxed);
}

bool MaySignal(pid_t pid) {
  if (::getuid() == 0) return true;
  return pid > 0 && OwnedByCaller(pid);
}

namespace {

// The name the system gives the host's first pid namespace, the same on
// every boot and kernel: pid files written there name no namespace, as
// every pid file did before namespaces were named.
constexpr char kHostPidNamespace[] = "pid:[4026531836]";

}  // namespace

std::string PidNamespace() {
  char name[64];
  ssize_t n = ::readlink("/proc/self/ns/pid", name, sizeof name - 1);
  if (n > 0) return std::string(name, static_cast<std::size_t>(n));
  // A system built without pid namespaces shows none: there is only the
  // host's. (Without the process list at all, nothing can be told.)
  struct stat self;
  if (errno == ENOENT && ::stat("/proc/self/stat", &self) == 0)
    return kHostPidNamespace;
  return "";
}

namespace {

// A namespace's name, "pid:[<digits>]", at `text`; *end after it. Empty
// (*end left as it is) when there is none.
std::string_view NamespaceAt(const char* text, const char** end) {
  constexpr std::string_view kStart = "pid:[";
  std::string_view rest(text);
  if (!rest.starts_with(kStart)) return {};
  std::size_t digits = kStart.size();
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
    ++digits;
  if (digits == kStart.size() || digits >= rest.size() || rest[digits] != ']')
    return {};
  *end = text + digits + 1;
  return rest.substr(0, digits + 1);
}

// Whether a record that a pid file written in `written_in` ("": none
// named) holds names processes of this pid namespace.
PidFileRead WhoseRecord(const ProcessRecord& record,
                        std::string_view written_in, std::string* why) {
  const std::string own = PidNamespace();
  if (own.empty()) {
    // No process list to tell by: the look at the session cannot tell
    // either, and says why.
    if (written_in.empty()) return PidFileRead::kRecord;
    *why = std::string("cannot read /proc/self/ns/pid: ") +
           std::strerror(errno);
    return PidFileRead::kUnreadable;
  }
  if (written_in.empty()) {
    // The host's, as far as the file tells; still this namespace's when
    // a process here has the pid and the start time (written here by a
    // koxboss that named no namespace).
    ProcessRecord here;
    if (own == kHostPidNamespace ||
        (ReadProcessRecord(record.pid, &here) &&
         here.start_time == record.start_time))
      return PidFileRead::kRecord;
    written_in = kHostPidNamespace;
  } else if (written_in == own) {
    return PidFileRead::kRecord;
  }
  *why = "written in pid namespace " + std::string(written_in) +
         ", not in this one (" + own + ")";
  return PidFileRead::kOtherNamespace;
}

}  // namespace

PidFileRead ReadPidFile(const std::string& path, ProcessRecord* record,
                        std::string* why, std::string* written_in) {
  std::string reason;
  // The controller's own file: never read through a link, and only a
  // regular file (a FIFO there must not hold the controller) that is the
  // user's own and that nobody else may write: a record another user put
  // there would name a process of this user's to signal.
  PidFileRead result = PidFileRead::kUnreadable;
  int fd = FdOpenExisting(path.c_str(), false, AtLink::kRefuse);
  if (fd < 0) {
    int error = errno;
    struct stat st;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP ||
        error == EISDIR || error == EINVAL) {
      result = PidFileRead::kNoRecord;
      if (error == ENOENT || error == ENOTDIR) error = 0;  // nothing there
    } else if (::lstat(path.c_str(), &st) == 0 &&
               (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
      result = PidFileRead::kNoRecord;  // refused as another user's
    }
    if (error != 0) reason = std::strerror(error);
  } else if (!FdIsOwnFile(fd, false, &reason)) {
    FdClose(fd);
    result = PidFileRead::kNoRecord;
  } else if (std::FILE* file = FdStream(fd, "rb"); file == nullptr) {
    reason = std::strerror(errno);
  } else {
    char line[64] = {};
    bool ok = std::fgets(line, sizeof line, file) != nullptr;
    bool failed = std::ferror(file) != 0;
    int error = errno;
    std::fclose(file);
    const char* p = line;
    unsigned long long pid = 0;
    unsigned long long start = 0;
    std::string_view namespace_named;  // the writer's, when named
    const bool parsed = !failed && ok && ParseUnsigned(p, &p, &pid) &&
                        *p == ' ' && ParseUnsigned(p + 1, &p, &start);
    if (parsed && *p == ' ') {
      const char* after = p;
      namespace_named = NamespaceAt(p + 1, &after);
      p = after;
    }
    if (failed) {
      reason = std::strerror(error);
    } else if (!parsed || pid == 0 || pid > 0x3FFFFFFF ||
               (*p != '\0' && *p != '\n')) {
      result = PidFileRead::kNoRecord;
      reason = "not a record";
    } else {
      record->pid = static_cast<pid_t>(pid);
      record->start_time = start;
      result = WhoseRecord(*record, namespace_named, &reason);
      if (result == PidFileRead::kOtherNamespace && written_in != nullptr)
        *written_in = namespace_named.empty() ? std::string(kHostPidNamespace)
                                              : std::string(namespace_named);
    }
  }
  if (why != nullptr) *why = reason;
  return result;
}

namespace {

// The pids of a process in each pid namespace it is in, from the one the
// process list belongs to (this one's) down to its own, as one "NS..."
// line of /proc/<pid>/status gives them ("NSpid:\t8313\t5").
struct NamespacePids {
  int depth = 0;                 // how many namespaces
  unsigned long long outer = 0;  // the pid here
  unsigned long long inner = 0;  // the pid in the process's own namespace
};

// Parses the numbers after `name` ("NSpid:") in a status text; false when
// the line is missing or holds no number.
bool ParseNamespacePids(std::string_view status, std::string_view name,
                        NamespacePids* out) {
  std::size_t at = 0;
  while (at < status.size() && status.compare(at, name.size(), name) != 0) {
    at = status.find('\n', at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  if (at >= status.size()) return false;
  const std::size_t end = std::min(status.find('\n', at), status.size());
  std::string line(status.substr(at + name.size(), end - at - name.size()));
  *out = NamespacePids{};
  const char* p = line.c_str();
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    unsigned long long value = 0;
    if (!ParseUnsigned(p, &p, &value)) return false;
    if (out->depth++ == 0) out->outer = value;
    out->inner = value;
  }
  return out->depth > 0;
}

// Reads a small file of the process list whole; kGone when the process is
// not there.
Read ReadProcText(const std::string& path, std::string* text, int* error) {
  int fd = -1;
  Read opened = OpenProc(path, &fd, error);
  if (opened != Read::kDone) return opened;
  text->clear();
  char buffer[4096];
  ssize_t n;
  while ((n = ReadSome(fd, buffer, sizeof buffer)) > 0 && text->size() < 65536)
    text->append(buffer, static_cast<std::size_t>(n));
  int read_error = errno;
  ::close(fd);
  if (n < 0) {
    if (read_error == ESRCH) return Read::kGone;
    *error = read_error;
    return Read::kFailed;
  }
  return Read::kDone;
}

// The name of a namespace of `who` ("self" or a pid), as "ns/<kind>" shows
// it; kGone when the process is not there, or (for a kind this system does
// not have) *name empty.
Read NamespaceOf(const std::string& who, const char* kind, std::string* name,
                 int* error) {
  char link[64];
  std::string path = std::string(kProcessList) + "/" + who + "/ns/" + kind;
  ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
  if (n > 0) {
    name->assign(link, static_cast<std::size_t>(n));
    return Read::kDone;
  }
  if (errno == ENOENT || errno == ESRCH) {
    // The process is gone, or the system has no such namespaces.
    struct stat st;
    std::string dir = std::string(kProcessList) + "/" + who;
    if (::stat(dir.c_str(), &st) != 0) return Read::kGone;
    name->clear();
    return Read::kDone;
  }
  *error = errno;
  return Read::kFailed;
}

// How far ahead of this process's boot clock the boot clock of `pid`'s time
// namespace runs, in nanoseconds. false (*why set) when that cannot be read.
bool BootClockAhead(pid_t pid, long long* ahead, std::string* why) {
  *ahead = 0;
  const std::string who = std::to_string(pid);
  std::string theirs, ours;
  int error = 0;
  auto failed = [&](const std::string& what) {
    *why = "cannot read " + what + ": " + std::strerror(error);
    return false;
  };
  if (NamespaceOf(who, "time", &theirs, &error) == Read::kFailed)
    return failed(ProcPath(pid, "ns/time"));
  if (NamespaceOf("self", "time", &ours, &error) == Read::kFailed)
    return failed("/proc/self/ns/time");
  if (theirs == ours) return true;  // also where there are none
  // A namespace's offsets are shown as those of the one its children get:
  // the same one unless the process made a new one for them.
  long long offsets[2] = {0, 0};
  const std::string whos[2] = {who, "self"};
  for (int i = 0; i < 2; ++i) {
    std::string now, children, text;
    const std::string path =
        std::string(kProcessList) + "/" + whos[i] + "/timens_offsets";
    if (NamespaceOf(whos[i], "time", &now, &error) != Read::kDone ||
        NamespaceOf(whos[i], "time_for_children", &children, &error) !=
            Read::kDone ||
        ReadProcText(path, &text, &error) != Read::kDone) {
      if (error == 0) error = ESRCH;
      return failed(path);
    }
    long long seconds = 0, nanoseconds = 0;
    const std::size_t at = text.find("boottime");
    if (now != children || at == std::string::npos ||
        std::sscanf(text.c_str() + at + 8, "%lld %lld", &seconds,
                    &nanoseconds) != 2) {
      error = EIO;
      return failed(path);
    }
    offsets[i] = seconds * 1000000000LL + nanoseconds;
  }
  *ahead = offsets[0] - offsets[1];
  return true;
}

// Nanoseconds a clock tick of the start times lasts.
long long TickNanoseconds() {
  long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? 1000000000LL / ticks : 10000000LL;
}

long long FloorDiv(long long a, long long b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The start times a process whose start time here is `seen` has where the
// boot clock runs `ahead` nanoseconds ahead: the tick it falls in there,
// one of two when the difference is no whole number of ticks.
bool StartAsCountedAhead(unsigned long long recorded, unsigned long long seen,
                         long long ahead) {
  const long long tick = TickNanoseconds();
  const long long from = static_cast<long long>(seen) * tick + ahead;
  return static_cast<long long>(recorded) == FloorDiv(from, tick) ||
         static_cast<long long>(recorded) == FloorDiv(from + tick - 1, tick);
}

}  // namespace

OtherRecordLook LookUpOtherNamespaceRecord(const ProcessRecord& record,
                                           const std::string& written_in) {
  OtherRecordLook look;
  const std::string own = PidNamespace();
  if (own.empty()) {
    look.why =
        std::string("cannot read /proc/self/ns/pid: ") + std::strerror(errno);
    return look;
  }
  int error = 0;
  auto unknown = [&](const std::string& what) {
    look.state = OtherRecord::kUnknown;
    look.why = "cannot read " + what + ": " + std::strerror(error);
    return look;
  };
  auto stale = [&](const std::string& why) {
    look.state = OtherRecord::kStale;
    look.why = why;
    return look;
  };
  // Never a namespace's first process, as in this namespace.
  if (record.pid <= 1)
    return stale("it names the first process of " + written_in);
  // The pids found are signalled: they must be this namespace's own.
  if (!ListIsOurs(&error)) return unknown(kProcessList);
  const unsigned long long wanted = static_cast<unsigned long long>(record.pid);
  bool seen_any = false;    // a process of that namespace
  bool seen_first = false;  // this namespace's first process, looked at
  pid_t leader = 0;         // the process with the recorded pid there
  pid_t member = 0;         // a process of the recorded session there
  pid_t session = 0;        // that session's id here
  pid_t first = 0;          // that namespace's first process (its pid 1)
  std::string failed;       // what could not be read, errno in `error`
  std::string status;
  const bool listed = ForEachProcess(
      [&](pid_t pid) {
        std::string pid_namespace;
        int read_error = 0;
        Read read = NamespaceOf(std::to_string(pid), "pid", &pid_namespace,
                                &read_error);
        if (read == Read::kGone) return true;
        NamespacePids pids, sessions;
        if (read == Read::kFailed) {
          // Not the caller's to look at: a process of this namespace itself
          // (its status shows one pid) is in no namespace below it.
          Read status_read =
              ReadProcText(ProcPath(pid, "status"), &status, &read_error);
          if (status_read == Read::kGone) return true;
          if (status_read == Read::kDone &&
              ParseNamespacePids(status, "NSpid:", &pids) && pids.depth == 1) {
            if (pid == 1) seen_first = true;
            return true;
          }
          failed = ProcPath(pid, "ns/pid");
          error = read_error != 0 ? read_error : EIO;
          return true;
        }
        if (pid == 1) seen_first = true;
        if (pid_namespace != written_in) return true;
        seen_any = true;
        read = ReadProcText(ProcPath(pid, "status"), &status, &read_error);
        if (read == Read::kGone) return true;
        if (read == Read::kFailed ||
            !ParseNamespacePids(status, "NSpid:", &pids) ||
            !ParseNamespacePids(status, "NSsid:", &sessions)) {
          failed = ProcPath(pid, "status");
          error = read_error != 0 ? read_error : EIO;
          return true;
        }
        // One that has ended and awaits its parent counts as gone (its
        // time namespace cannot be read any more), as ended first
        // processes do here.
        constexpr std::string_view kState = "\nState:\t";
        const std::size_t state = status.find(kState);
        const char letter =
            state != std::string::npos && state + kState.size() < status.size()
                ? status[state + kState.size()]
                : '?';
        if (letter == 'Z' || letter == 'X') return true;
        if (pids.inner == 1) first = pid;
        if (pids.inner == wanted) leader = pid;
        if (sessions.inner == wanted && session == 0) {
          member = pid;
          session = static_cast<pid_t>(sessions.outer);
        }
        return true;
      },
      &error);
  if (!listed) failed = kProcessList;
  const int failed_error = error;

  // A namespace's number is handed out again once it has ended: the
  // namespace found by it is the one that wrote the record only when its
  // first process started no later than the recorded process did (as
  // counted here, the record's clock running `ahead`; the later of the two
  // ticks it can fall in). A namespace made after the writer's ended
  // started after that. Without that proof nothing of it is taken, so
  // nothing of it is ever signalled. Returns false with `look` set.
  const long long tick = TickNanoseconds();
  auto written_there = [&](long long ahead) {
    const long long latest = FloorDiv(
        static_cast<long long>(record.start_time) * tick - ahead + tick - 1,
        tick);
    StatLine stat;
    switch (first > 0 ? ReadStat(first, &stat, &error) : Read::kGone) {
      case Read::kDone:
        if (static_cast<long long>(stat.start_time) <= latest) return true;
        stale(written_in + " started after the record was written: the " +
              "number names a namespace made since");
        return false;
      case Read::kGone:
        // Its first process has ended, and with it every other one there;
        // one whose status could not be read may have been it.
        if (!failed.empty()) {
          error = failed_error;
          unknown(failed);
        } else {
          stale("the first process of " + written_in + " has ended");
        }
        return false;
      case Read::kFailed:
        unknown(ProcPath(first, "stat"));
        return false;
    }
    return false;
  };

  if (leader > 0) {
    // The recorded pid there: the recorded process, or another one since.
    StatLine stat;
    switch (ReadStat(leader, &stat, &error)) {
      case Read::kDone: {
        long long ahead = 0;
        if (!BootClockAhead(leader, &ahead, &look.why)) return look;
        if (!StartAsCountedAhead(record.start_time, stat.start_time, ahead))
          return stale("its pid names another process of " + written_in);
        if (!written_there(ahead)) return look;
        look.state = OtherRecord::kHere;
        look.here = ProcessRecord{leader, stat.start_time};
        return look;
      }
      case Read::kGone:
        break;
      case Read::kFailed:
        return unknown(ProcPath(leader, "stat"));
    }
  }
  if (session > 0) {
    // The first process has gone, its session has not: its start time as
    // counted here, the earlier of the two it can be.
    long long ahead = 0;
    if (!BootClockAhead(member, &ahead, &look.why)) return look;
    if (!written_there(ahead)) return look;
    const long long seen = FloorDiv(
        static_cast<long long>(record.start_time) * tick - ahead, tick);
    look.state = OtherRecord::kHere;
    look.here = ProcessRecord{
        session, seen < 0 ? 0 : static_cast<unsigned long long>(seen)};
    return look;
  }
  // Found by nothing: stale only when every process could be looked at, in
  // a list that is this process's own, and that namespace's processes can
  // be seen from here.
  if (!failed.empty()) return unknown(failed);
  if (seen_any) return stale("its session no longer runs in " + written_in);
  if (own == kHostPidNamespace && seen_first)
    return stale(written_in + " has ended");
  look.why.clear();  // whose processes cannot be seen from here
  return look;
}

bool WritePidFile(const std::string& path, const ProcessRecord& record) {
  // The pids are this namespace's: a koxboss in another one (a container
  // sharing the folder) must learn that it cannot look them up.
  const std::string own = PidNamespace();
  if (own.empty()) return false;
  // Written whole under a temporary name of this writer's own, then
  // renamed over the pid file (a link there is never written through).
  std::string text = std::to_string(record.pid) + " " +
                     std::to_string(record.start_time);
  if (own != kHostPidNamespace) text += " " + own;
  text += "\n";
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
