// Programs that tests run as child processes: to their end (RunProgram) or
// beside the test (ChildProgram). Every wait is bounded.
#ifndef KOX_TESTSUPPORT_PROGRAM_H_
#define KOX_TESTSUPPORT_PROGRAM_H_

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace kox::test {

struct ProgramResult {
  int exit_code = -1;  // -1: killed, or did not end in time
  std::string out;
  std::string err;
};

// Runs `program` with `args` in the folder `cwd`, with the test's
// environment, and reads back what it wrote (through the files ".stdout"
// and ".stderr" of `cwd`, removed afterwards). Killed after 60 seconds.
ProgramResult RunProgram(const std::string& program,
                         const std::vector<std::string>& args,
                         const std::filesystem::path& cwd);

// The exit code in a wait status; -1 when a signal ended the program.
int ExitCode(int wait_status);

// A program running beside the test. It ends with the thread that started
// it (even when the test crashes) and keeps none of the test's files or
// sockets open. Stopped when the object goes. Not thread-safe.
class ChildProgram {
 public:
  // Where the program runs and writes; an empty path: as the test does.
  struct Places {
    std::filesystem::path cwd;
    std::filesystem::path out;  // standard output, truncated first
    std::filesystem::path err;  // standard error, truncated first
  };

  ChildProgram() = default;
  ~ChildProgram() { Stop(); }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // Starts argv[0] with the other arguments. false when no process could
  // be made; a program that cannot be run exits with 127.
  bool Start(const std::vector<std::string>& argv, const Places& places = {});

  // Started and not yet seen to end.
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code once it ended (-1: a signal ended it); -2 before.
  int exit_code() const { return exit_code_; }

  // Waits up to `timeout` for the program to end by itself: its exit code,
  // or -2 while it still runs.
  int WaitExit(std::chrono::milliseconds timeout);
  // Sends `signal`, waits up to `grace`, then kills it. Its exit code, -1
  // when it had to be killed or a signal ended it. Once it ended, the code
  // it ended with.
  int Stop(int signal = SIGTERM,
           std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int exit_code_ = -2;
};

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_PROGRAM_H_
