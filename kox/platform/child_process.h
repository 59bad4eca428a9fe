// Platform stand-in: the robot's own processes (start, look up, signal,
// reap) and the few process facts the service controller needs.
//
// Nothing here looks a process up by name, and nothing is signalled on a
// pid alone: a process is known by the record its starter kept (its pid
// and its start time), and what it runs by the session it was started in
// (SpawnDetached), whose id is that pid. A record is accepted only while
// the session it names still has a live process of the calling user.
#ifndef KOX_PLATFORM_CHILD_PROCESS_H_
#define KOX_PLATFORM_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kox::plat {

// Starts `argv[0]` (a path, no search, no shell) with `argv` in `workdir`,
// in a session of its own, its standard streams on the null device. 0 and
// *pid set, or the errno of the failure.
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

// A live process (not a zombie) of the calling user in the session that
// the process `record` names leads: that process itself while it runs,
// else any the session still holds (a script may start the program in the
// background and end). 0 when the session has ended, when the recorded
// process does not lead a session of its own, and for a pid of 1 or less
// or this program's own process, group or session.
pid_t LiveSessionProcess(const ProcessRecord& record);

// Asks the session `record` names to end: SIGTERM to the session's first
// process group (the one its first process made), which holds a script and
// the programs it runs, and to no other group or process. 0; ESRCH when
// LiveSessionProcess finds nothing, or when no live process is left in
// that group; or the errno of the signal.
int AskSessionToEnd(const ProcessRecord& record);

// true when the calling user may signal processes of the user that owns
// `pid` (the same user, or the superuser).
bool MaySignal(pid_t pid);

// A pid file holds one line, "<pid> <start time>": the process started in
// a session of its own, so the pid is also the session's id. Reads it:
// false when the file is missing, is a link or anything but a regular file,
// or holds anything else (also a line with a pid alone, which names no
// process safely).
bool ReadPidFile(const std::string& path, ProcessRecord* record);
// Writes the record (mode 0644) whole to a temporary file of this
// writer's own beside it (FdWriteReplacing), which then replaces the file
// in one step; false on failure (errno set).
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
