// Platform stand-in: the robot's own processes (start, look up, signal,
// reap) and the few process facts the service controller needs.
//
// Nothing here looks a process up by name, and nothing is signalled on a
// pid alone: a process is known by the record its starter kept (its pid
// and its start time), and what it runs by the session it was started in
// (SpawnDetached), whose id is that pid. A record is accepted only while
// the session it names still has a live process of the calling user (and,
// for one a pid file gave whose first process has gone, one that runs the
// robot program); a process list that cannot be read accepts nothing and
// ends nothing.
#ifndef KOX_PLATFORM_CHILD_PROCESS_H_
#define KOX_PLATFORM_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kox::plat {

// The environment entry every process of a started session inherits:
// "KOXBOSS_ROBOT=<the started program>".
inline constexpr char kProgramMark[] = "KOXBOSS_ROBOT";

// Starts `argv[0]` (a path, no search, no shell) with `argv` in `workdir`,
// in a session of its own, its standard streams on the null device and
// kProgramMark naming `argv[0]` in its environment (in place of one the
// caller's has). 0 and *pid set, or the errno of the failure.
int SpawnDetached(const std::vector<std::string>& argv,
                  const std::string& workdir, pid_t* pid);

enum class ChildState {
  kRunning,   // a child of this process that has not ended
  kEnded,     // a child that ended; reaped now, *exit_code set
  kNotChild,  // not (or no longer) a child of this process
};

// Reaps `pid` without waiting when it is an ended child of this process.
// *exit_code: the exit status, or 128 + the signal that ended it.
ChildState ReapChild(pid_t pid, int* exit_code);

// One process for as long as the host runs: a pid is reused once its
// process has ended, the pair of pid and start time (clock ticks after
// boot, as the kernel reports it) is not.
struct ProcessRecord {
  pid_t pid = 0;
  unsigned long long start_time = 0;
};

// The record of the process `pid` (also of an ended child not yet reaped);
// false when there is no such process or its start time cannot be read.
bool ReadProcessRecord(pid_t pid, ProcessRecord* record);

// What a look at a recorded session found.
enum class SessionState {
  kLive,     // a live process (not a zombie) of the calling user is in it
  kEnded,    // none is, or the record names no session of the user's
  kUnknown,  // the process list could not be read: cannot tell
};

struct SessionLook {
  SessionState state = SessionState::kUnknown;
  ProcessRecord member;  // kLive: the live process found
  int error = 0;         // kUnknown: the errno of the read that failed
  std::string why;       // kUnknown: what could not be read, and why
};

// A session to look at: the one the process `first` made (its pid is the
// session's id), as a pid file or this program's own start recorded it.
struct SessionQuery {
  ProcessRecord first;
  // "" for a session this program started and has watched since. For one
  // only a pid file tells of, the robot program: once `first` is gone (its
  // pid free to be reused, also as a session's id), the session counts
  // only while a member runs that program: its executable is the program
  // (the same file), or it carries kProgramMark naming it, as whatever
  // the program started does (a script's robot left in the background).
  std::string program;
  // A member an earlier look found: looked at first, and taken while it is
  // still alive and in the session with the same start time, so that a
  // session whose first process ended is not looked for in the whole
  // process list at each look.
  ProcessRecord member;
};

// Looks for a live process of the calling user in the session: `first`
// itself while it runs, else any the session still holds (a script may
// start the program in the background and end), started at or after
// `first`. kEnded also when `first`'s pid runs another process or one that
// leads no session of its own, and for a pid of 1 or less or this
// program's own process, group or session. kUnknown when a read of the
// process list failed (too many open files, /proc not mounted or not this
// pid namespace's) and no member was found: that is not an ended session.
SessionLook LookAtSession(const SessionQuery& query);

// Asks the session to end: SIGTERM to its first process group (the one
// `first` made), which holds a script and the programs it runs, and to no
// other group or process, when LookAtSession finds a member in that group.
// 0; ESRCH when none is found; the errno of a failed read of the process
// list (nothing is signalled then); or the errno of the signal.
int AskSessionToEnd(const SessionQuery& query);

// Asks the session the unreaped child `pid` of this process made
// (SpawnDetached) to end, as AskSessionToEnd does: the pid cannot name
// another process while the child is unreaped. 0, or ECHILD when `pid` is
// no unreaped child of this process, or the errno of the signal.
int AskChildSessionToEnd(pid_t pid);

// How many times the whole process list was read: tests check that a look
// at a session whose member is known does not read it.
unsigned long long ProcessListReads();

// true when the calling user may signal processes of the user that owns
// `pid` (the same user, or the superuser).
bool MaySignal(pid_t pid);

// The pid namespace the calling process runs in, as the system names it
// ("pid:[4026531836]"); "" (errno set) when it cannot be read.
std::string PidNamespace();

// A pid file holds one line, "<pid> <start time>", and after them, when it
// was written in a pid namespace other than the host's first one, " " and
// that namespace's name: "<pid> <start time> pid:[<number>]". The process
// started in a session of its own, so the pid is also the session's id.
// Pids are those of the namespace that wrote the file: a record another
// namespace wrote names processes by that namespace's pids
// (LookUpOtherNamespaceRecord finds them, where they can be seen).
enum class PidFileRead {
  kRecord,      // *record set
  kNoRecord,    // names no robot: nothing there; a link or anything but a
                // regular file; a file that is not the user's own or that
                // others may write; anything but one such line (also a pid
                // alone, which names no process safely)
  kUnreadable,  // could not be read (too many open files, no access ...):
                // cannot tell
  kOtherNamespace,  // written in another pid namespace (a line without a
                    // namespace is the host's, unless it names a process of
                    // this namespace with its start time): its pids name
                    // no process here as they stand
};
// Reads it; *why (when not null) says why a file there was not taken or
// could not be read, or which namespace wrote it; *written_in (when not
// null) is set to that namespace's name for kOtherNamespace.
PidFileRead ReadPidFile(const std::string& path, ProcessRecord* record,
                        std::string* why = nullptr,
                        std::string* written_in = nullptr);

// What a record written in another pid namespace names, as this one sees
// it. This namespace sees the processes of the namespaces below it, and the
// host's first one sees every process: a namespace no process of which is
// seen from there has ended (no process can enter it again), and a record
// written there is stale.
enum class OtherRecord {
  kHere,     // `here`: the record in this namespace's pids and start time
  kStale,    // the namespace has ended, or the pid names another process
             // there (another start time) or none at all, or the namespace
             // found by the number is not the writer's: one made since,
             // whose first process started after the recorded one
  kUnknown,  // cannot tell: that namespace's processes cannot be seen from
             // here, or a read of the process list failed (`why`)
};
struct OtherRecordLook {
  OtherRecord state = OtherRecord::kUnknown;
  // kHere: the session's id and its first process's start time as seen
  // here (the start time the first process had, when it has gone since).
  ProcessRecord here;
  std::string why;  // kStale: why; kUnknown: what could not be read
};
// Looks for the session `record` names in the pid namespace `written_in`
// ("pid:[<number>]") through the process list: the processes of that
// namespace are those whose pid namespace it is, and their pids there are
// the last of the pids their status shows (NSpid, NSsid). The start time
// is compared as the writer's time namespace counts it, taken to be that of
// the process it started. The kernel gives an ended namespace's number to
// the next one made: the namespace found counts as the writer's only when
// its first process (its pid 1) started no later than the recorded process,
// for the recorded process and its session alike. Reads the whole process
// list.
OtherRecordLook LookUpOtherNamespaceRecord(const ProcessRecord& record,
                                           const std::string& written_in);

// Writes the record (mode 0644), with this process's pid namespace when it
// is not the host's first one, whole to a temporary file of this writer's
// own beside it (FdWriteReplacing), which then replaces the file in one
// step; false on failure (errno set), also when the namespace cannot be
// read.
bool WritePidFile(const std::string& path, const ProcessRecord& record);
void RemovePidFile(const std::string& path);

// The calling process's real user id.
unsigned CurrentUser();

// The path of the running program ("" when unknown).
std::string SelfExecutable();

// true when the host was booted with systemd as its service manager.
bool SystemdRunning();

// true when `path` names an existing regular file the user may execute.
bool IsExecutableFile(const std::string& path);

// The name of the current OS release ("uname -r"), "" when unknown.
std::string KernelRelease();

// Sleeps `ms` milliseconds.
void SleepMilliseconds(int ms);

}  // namespace kox::plat

#endif  // KOX_PLATFORM_CHILD_PROCESS_H_
