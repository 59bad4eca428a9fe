// Platform stand-in: the robot's own processes (start, look up, signal,
// reap) and the few process facts the service controller needs.
//
// Nothing here looks a process up by name: a process is known by the pid
// its starter recorded and is accepted only when it runs the expected
// program under the calling user.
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

// true when `pid` is alive (not a zombie), belongs to the calling user and
// runs the program at `program` (compared by the resolved path).
bool IsOwnProgram(pid_t pid, const std::string& program);

// Asks `pid` to end (SIGTERM): 0 or the errno.
int AskToEnd(pid_t pid);

// true when the calling user may signal processes of the user that owns
// `pid` (the same user, or the superuser).
bool MaySignal(pid_t pid);

// Reads a decimal pid from the first line of `path`: false when the file
// is missing or holds anything else.
bool ReadPidFile(const std::string& path, pid_t* pid);
// Writes the pid (mode 0644, replacing the file in one step); false on
// failure (errno set).
bool WritePidFile(const std::string& path, pid_t pid);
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
