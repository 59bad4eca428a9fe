// Runs a program as a child process for a test: in a given folder, with
// the test's environment, bounded in time; its exit code and output.
#ifndef KOX_PLUGHOST_TESTS_RUN_PROGRAM_H_
#define KOX_PLUGHOST_TESTS_RUN_PROGRAM_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace kox::test {

struct ProgramResult {
  // Stays -1 unless the child exits normally within the time limit.
  int exit_code = -1;  // -1: killed, or did not end in time
  std::string out;
  std::string err;
};

inline ProgramResult RunProgram(const std::string& program,
                                const std::vector<std::string>& args,
                                const std::filesystem::path& cwd) {
  // The child's output goes to two files in cwd, which are read back and then removed.
  const std::string out_path = (cwd / ".stdout").string();
  const std::string err_path = (cwd / ".stderr").string();
  // storage owns the strings, so the argv pointers stay valid through execv; argv[0] is the
  // program path, and the list ends with a null pointer.
  std::vector<std::string> storage = {program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  ProgramResult result;
  pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 127 when the output files or the folder cannot be set up; the parent sees it as an ordinary
    // exit code.
    if (out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  // The parent polls every 2 ms. After 60 s it sends SIGKILL and reaps the child, so no zombie is
  // left and exit_code stays -1.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}

}  // namespace kox::test

#endif  // KOX_PLUGHOST_TESTS_RUN_PROGRAM_H_
