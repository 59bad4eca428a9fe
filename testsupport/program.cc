/*
 * Starts test programs with fork and execv and waits for them by polling waitpid against a
 * deadline. In ChildProgram, pid_ stays positive only until the child is reaped, and exit_code_
 * stays -2 until then; both WaitExit and Stop reap the child. RunProgram builds argv, sends the
 * output to files in cwd, waits, and reads the files back.
 */
#include "testsupport/program.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "testsupport/files.h"

namespace kox::test {

int ExitCode(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

bool ChildProgram::Start(const std::vector<std::string>& argv,
                         const Places& places) {
  if (argv.empty()) return false;
  // execv needs non-const char pointers, so the arguments are copied into storage that lives until
  // exec.
  std::vector<std::string> storage = argv;
  std::vector<char*> args;
  for (std::string& arg : storage) args.push_back(arg.data());
  args.push_back(nullptr);
  const std::string out = places.out.string();
  const std::string err = places.err.string();
  const std::string cwd = places.cwd.string();
  // Taken before fork: if the parent dies before prctl runs, the child is already reparented and
  // the death signal never comes, so getppid differing from this value means it should exit at
  // once.
  const pid_t parent = ::getpid();
  // Computed in the parent; the child uses it only if close_range fails.
  const int open_max = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  exit_code_ = -2;
  pid_ = ::fork();
  if (pid_ < 0) {
    pid_ = -1;
    return false;
  }
  if (pid_ == 0) {
    // The program ends with the test, even when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    auto redirect = [](const std::string& path, int fd) {
      if (path.empty()) return true;
      int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      return file >= 0 && ::dup2(file, fd) == fd;
    };
    if (!redirect(out, 1) || !redirect(err, 2) ||
        (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) {
      ::_exit(127);
    }
    // Sockets and files the test holds must not stay open in the program
    // (a connection the test closes would otherwise never see its end).
    if (::close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < open_max; ++fd) ::close(fd);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return true;
}

int ChildProgram::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // Any error other than EINTR ends the wait with -1 and clears pid_, so the child is not waited
    // for again.
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      exit_code_ = done == pid_ ? ExitCode(status) : -1;
      pid_ = -1;
      return exit_code_;
    }
    // pid_ is kept, so a later WaitExit or Stop can still reap the child.
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int ChildProgram::Stop(int signal, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return exit_code_;
  ::kill(pid_, signal);
  // WaitExit returns -2 only while the child still runs; any other value means exit_code_ is
  // already set.
  if (WaitExit(grace) != -2) return exit_code_;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  exit_code_ = -1;
  return exit_code_;
}

ProgramResult RunProgram(const std::string& program,
                         const std::vector<std::string>& args,
                         const std::filesystem::path& cwd) {
  ChildProgram child;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  const ChildProgram::Places places{cwd, cwd / ".stdout", cwd / ".stderr"};
  ProgramResult result;
  // If no process could be made, the result keeps exit_code -1 and empty output.
  if (!child.Start(argv, places)) return result;
  result.exit_code = child.WaitExit(std::chrono::seconds(60));
  // Stop(SIGKILL) kills the child; the child ends by a signal, so ExitCode gives -1.
  if (result.exit_code == -2) result.exit_code = child.Stop(SIGKILL);
  result.out = ReadFile(places.out.string());
  result.err = ReadFile(places.err.string());
  // The error_code overloads keep a missing output file from throwing.
  std::error_code ec;
  std::filesystem::remove(places.out, ec);
  std::filesystem::remove(places.err, ec);
  return result;
}

}  // namespace kox::test
