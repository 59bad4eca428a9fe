// Saves under test: several processes saving one file at once while a
// reader reads it (every save must report success and every read find one
// whole content), and a file system that takes no more bytes.
#ifndef KOX_TESTSUPPORT_SAVES_H_
#define KOX_TESTSUPPORT_SAVES_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd_file.h"
#include "platform/testing.h"
#include "testsupport/files.h"

namespace kox::test {

struct SaveRaceResult {
  int writers_failed = 0;  // writers of which a save reported failure
  int writers_hung = 0;    // writers still running at the time limit
  long reads = 0;          // whole reads of the file
  long torn_reads = 0;     // reads that were no whole content
  std::string first_torn;  // the first of them
};

// Starts `writers` processes; writer w calls save(w, i) for i in 0 ..
// saves - 1 and ends with 0 only when every call returned true. Meanwhile
// the caller reads `path` whole again and again and hands each read to
// `whole` (true for one whole content; `path` must hold one before the
// race starts), until every writer has ended (or, so that a hang fails
// the test rather than holding it, `limit` has passed: the writers left
// are killed).
inline SaveRaceResult RaceSaves(
    const std::string& path, int writers, int saves,
    const std::function<bool(int writer, int save)>& save,
    const std::function<bool(const std::string& bytes)>& whole,
    std::chrono::seconds limit = std::chrono::seconds(600)) {
  SaveRaceResult result;
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    pid_t child = ::fork();
    if (child == 0) {
      bool all = true;
      for (int i = 0; i < saves; ++i) all = save(w, i) && all;
      ::_exit(all ? 0 : 1);
    }
    if (child > 0)
      children.push_back(child);
    else
      ++result.writers_failed;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t running = children.size();
  while (running > 0) {
    std::string bytes = ReadFile(path);
    ++result.reads;
    if (!whole(bytes)) {
      if (result.torn_reads++ == 0) result.first_torn = bytes;
    }
    for (pid_t& child : children) {
      int status = 0;
      if (child <= 0 || ::waitpid(child, &status, WNOHANG) != child) continue;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ++result.writers_failed;
      child = 0;
      --running;
    }
    if (running > 0 && std::chrono::steady_clock::now() > deadline) {
      for (pid_t child : children) {
        if (child <= 0) continue;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ++result.writers_hung;
      }
      break;
    }
  }
  return result;
}

// A content of its own for each save (writer, save), of about `size`
// bytes: a head that names the save, a body made from it, and an end.
inline std::string RaceContent(int writer, int save, size_t size = 6000) {
  std::string text = "writer " + std::to_string(writer) + " save " +
                     std::to_string(save) + "\n";
  unsigned x = static_cast<unsigned>(writer * 7919 + save * 104729 + 1);
  while (text.size() + 4 < size) {
    x = x * 1103515245u + 12345u;
    text.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  return text + "end\n";
}

// True when `bytes` are RaceContent of some save, whole.
inline bool IsRaceContent(const std::string& bytes, size_t size = 6000) {
  int writer = -1, save = -1;
  if (std::sscanf(bytes.c_str(), "writer %d save %d\n", &writer, &save) != 2)
    return false;
  return bytes == RaceContent(writer, save, size);
}

// The names in `dir` of saves' temporary files ("<name>.new.XXXXXX").
inline std::vector<std::string> TemporaryNames(
    const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    size_t at = name.rfind(".new.");
    if (at != std::string::npos && at > 0 && name.size() - at == 11)
      names.push_back(name);
  }
  return names;
}

// Runs `save` in a child process that is killed in the middle of it, as a
// writer that dies does: at its first write that would take a file past
// `bytes` bytes (SIGXFSZ, no core). The names of the temporary files in
// `dir` that it left behind (none when the child did not die so, or left
// none); the caller checks there is the one it expects.
inline std::vector<std::string> DieInSave(const std::filesystem::path& dir,
                                          const std::function<void()>& save,
                                          rlim_t bytes = 1) {
  const std::vector<std::string> before = TemporaryNames(dir);
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    struct rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    ::signal(SIGXFSZ, SIG_DFL);
    if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) save();
    ::_exit(0);
  }
  if (child < 0) return {};
  // Bounded, so that a save that hangs fails the test rather than holds it.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGXFSZ) return {};
  std::vector<std::string> left;
  for (std::string& name : TemporaryNames(dir)) {
    if (std::find(before.begin(), before.end(), name) == before.end())
      left.push_back((dir / name).string());
  }
  return left;
}

namespace saves_detail {
inline std::atomic<int> g_stop_at{-1};
inline void StopAtStep(kox::plat::SaveStep step, int) {
  if (static_cast<int>(step) == g_stop_at.load()) ::raise(SIGSTOP);
}
}  // namespace saves_detail

// Runs `save` in a child process that stops itself at `step` of its save
// (through the save step hook; with `unnamed` false its temporaries are
// named ones from the start) and is killed there, as a writer that dies
// between those two steps. True when the child stopped there and was
// killed; false when it ended first or did not stop within a minute.
inline bool KillAtSaveStep(kox::plat::SaveStep step, bool unnamed,
                           const std::function<void()>& save) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    kox::plat::SetUnnamedTemporaries(unnamed);
    saves_detail::g_stop_at = static_cast<int>(step);
    kox::plat::SetSaveStepHook(&saves_detail::StopAtStep);
    save();
    ::_exit(0);
  }
  if (child < 0) return false;
  // Bounded, so that a save that hangs fails the test rather than holds it.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  pid_t seen = 0;
  while ((seen = ::waitpid(child, &status, WNOHANG | WUNTRACED)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool stopped = seen == child && WIFSTOPPED(status);
  if (seen == 0 || stopped) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  return stopped;
}

// While it lives, a write that would make a regular file larger than
// `bytes` fails with EFBIG, as on a full disk (also for the superuser);
// the SIGXFSZ that comes with it is ignored meanwhile. For the whole
// process: other threads write no files meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_ = {};
  sighandler_t old_handler_ = SIG_DFL;
};

// While it lives, no new descriptor can be had (EMFILE), as when the
// process has used all it may open; what is open stays usable (a log kept
// open goes on). For the whole process, like FileSizeLimit.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    // The lowest free descriptor: every one below it is taken.
    int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (lowest >= 0) ::close(lowest);
    struct rlimit limit = old_;
    limit.rlim_cur = lowest >= 0 ? static_cast<rlim_t>(lowest) : 0;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  struct rlimit old_ = {};
};

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_SAVES_H_
