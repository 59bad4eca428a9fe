// What can stand at a file's name besides the file: links of each kind, a
// folder, a FIFO. Tests plant one at a name the code under test saves to
// or loads from, then check that nothing outside was read, written or made.
#ifndef KOX_TESTSUPPORT_FILE_KINDS_H_
#define KOX_TESTSUPPORT_FILE_KINDS_H_

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace kox::test {

enum class Planted {
  kLinkToFile,    // a link to an existing regular file outside
  kDanglingLink,  // a link to a name outside where nothing is
  kLinkToFolder,  // a link to a folder outside
  kFolder,        // a folder holding a file
  kFifo,          // a FIFO nobody writes to
};

inline const char* PlantedName(Planted kind) {
  switch (kind) {
    case Planted::kLinkToFile: return "link to a file";
    case Planted::kDanglingLink: return "link to nothing";
    case Planted::kLinkToFolder: return "link to a folder";
    case Planted::kFolder: return "folder";
    case Planted::kFifo: return "FIFO";
  }
  return "?";
}

inline constexpr Planted kLinkKinds[] = {
    Planted::kLinkToFile, Planted::kDanglingLink, Planted::kLinkToFolder};
inline constexpr Planted kAllPlanted[] = {
    Planted::kLinkToFile, Planted::kDanglingLink, Planted::kLinkToFolder,
    Planted::kFolder, Planted::kFifo};

// A folder outside the one under test, with what the links lead to: the
// file "target" (bytes "outside"), the folder "folder" and the free name
// "made".
class Outside {
 public:
  explicit Outside(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "target", std::ios::binary) << "outside";
  }
  const std::filesystem::path& dir() const { return dir_; }

  // Plants `kind` at `at` (which must be free).
  void Plant(Planted kind, const std::filesystem::path& at) const {
    namespace fs = std::filesystem;
    switch (kind) {
      case Planted::kLinkToFile:
        fs::create_symlink(dir_ / "target", at);
        break;
      case Planted::kDanglingLink:
        fs::create_symlink(dir_ / "made", at);
        break;
      case Planted::kLinkToFolder:
        fs::create_directory_symlink(dir_ / "folder", at);
        break;
      case Planted::kFolder:
        fs::create_directory(at);
        std::ofstream(at / "inside") << "kept";
        break;
      case Planted::kFifo:
        ::mkfifo(at.c_str(), 0600);
        break;
    }
  }

  // Every entry under the folder with its kind and, for files, its bytes:
  // equal before and after when nothing outside was touched.
  std::vector<std::string> Snapshot() const { return SnapshotOf(dir_); }

  static std::vector<std::string> SnapshotOf(const std::filesystem::path& d) {
    namespace fs = std::filesystem;
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(d)) {
      std::string line = fs::relative(e.path(), d).string();
      fs::file_status st = e.symlink_status();
      if (fs::is_symlink(st)) {
        line += " -> " + fs::read_symlink(e.path()).string();
      } else if (fs::is_regular_file(st)) {
        std::ifstream in(e.path(), std::ios::binary);
        line += " = " + std::string(std::istreambuf_iterator<char>(in), {});
        line += " mode " + std::to_string(static_cast<int>(st.permissions()));
      } else if (fs::is_directory(st)) {
        line += "/";
      } else {
        line += " (other)";
      }
      entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

 private:
  std::filesystem::path dir_;
};

// Runs `call` in a child process and gives its result (0 to 255), or -1
// when it did not end within `limit` (the child is then killed): a call
// that would block for ever on a FIFO fails its test instead of holding it.
inline int InChildWithin(const std::function<int()>& call,
                         std::chrono::milliseconds limit =
                             std::chrono::seconds(10)) {
  pid_t child = ::fork();
  if (child < 0) return -2;
  if (child == 0) ::_exit(call() & 0xff);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_FILE_KINDS_H_
