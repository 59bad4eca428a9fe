// What tests of the file rules need beyond planted names (file_kinds.h):
// FIFO and device nodes that report every open of themselves, so that a
// test sees whether the code under test opened one at all (opening a
// device can act, opening a FIFO can wait); and files made by another
// user, in a folder that everybody may write, as on a shared host.
#ifndef KOX_TESTSUPPORT_OPEN_CHECKS_H_
#define KOX_TESTSUPPORT_OPEN_CHECKS_H_

#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testsupport/file_kinds.h"

namespace kox::test {

// A FIFO nobody writes to, and where the system lets the test make them,
// the device nodes of /dev/null and /dev/zero (same device numbers, own
// nodes), all in `dir`, each watched for opens through inotify (IN_OPEN):
// Opened() names the nodes some process opened since the last call,
// through whatever name or link. The real /dev/null and /dev/zero are not
// watched: any process on the machine may open them at any time.
class NeverOpened {
 public:
  struct Node {
    std::string name;
    std::string path;
  };

  explicit NeverOpened(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const std::string fifo = (dir / "fifo").string();
    if (::mkfifo(fifo.c_str(), 0600) == 0) Add("FIFO", fifo);
    struct Device {
      const char* name;
      const char* file;
      unsigned minor;
    };
    devices_ = true;
    for (const Device& d :
         {Device{"null device", "null", 3}, Device{"zero device", "zero", 5}}) {
      const std::string node = (dir / d.file).string();
      devices_ =
          devices_ &&
          ::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, d.minor)) == 0 &&
          Add(d.name, node);
    }
    if (!devices_) {
      for (const char* file : {"null", "zero"}) ::unlink((dir / file).c_str());
      std::erase_if(nodes_, [](const Node& n) { return n.name != "FIFO"; });
    }
  }
  ~NeverOpened() {
    if (inotify_ >= 0) ::close(inotify_);
  }
  NeverOpened(const NeverOpened&) = delete;
  NeverOpened& operator=(const NeverOpened&) = delete;

  // False when the watch could not be set up (no inotify, no FIFO).
  bool ok() const {
    return inotify_ >= 0 && !nodes_.empty() && nodes_.front().name == "FIFO";
  }
  // Whether the device nodes could be made and are watched.
  bool devices() const { return devices_; }
  const std::vector<Node>& nodes() const { return nodes_; }

  // The names of the watched nodes opened since the last call.
  std::set<std::string> Opened() {
    std::set<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) names.insert(watched_[event->wd]);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  // Watches `path` under `name`, once an open of it made here is seen
  // through the watch (a FIFO is opened without waiting; a device node in
  // a folder mounted "nodev" does not open): false when not, and then the
  // node proves nothing.
  bool Add(const char* name, const std::string& path) {
    if (inotify_ < 0) return false;
    int wd = ::inotify_add_watch(inotify_, path.c_str(), IN_OPEN);
    if (wd < 0) return false;
    watched_[wd] = name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    if (fd < 0 || Opened().count(name) == 0) return false;
    nodes_.push_back({name, path});
    return true;
  }

  int inotify_ = -1;
  bool devices_ = false;
  std::vector<Node> nodes_;
  std::map<int, std::string> watched_;
};

// One kind of thing at the name a call is given, with the errno of an
// open that takes only a regular file: `at_name` when a link at the name
// is refused, `followed` when a link is followed (0: the file opens).
struct NamedKind {
  std::string name;
  std::string path;
  int at_name;
  int followed;
};

// The table of kinds in `dir`, made once: a regular file holding
// `content`, a link to it, a link leading nowhere, a folder, the watched
// FIFO and device nodes of `watch` with a link to each, and the real
// /dev/null and /dev/zero.
inline std::vector<NamedKind> MakeNamedKinds(const std::filesystem::path& dir,
                                             const std::string& content,
                                             const NeverOpened& watch) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  std::vector<NamedKind> kinds;
  const fs::path file = dir / "regular";
  std::ofstream(file, std::ios::binary) << content;
  kinds.push_back({"regular file", file.string(), 0, 0});
  fs::create_symlink(file, dir / "link-to-regular");
  kinds.push_back(
      {"link to a regular file", (dir / "link-to-regular").string(), ELOOP, 0});
  fs::create_symlink(dir / "missing", dir / "dangling");
  kinds.push_back(
      {"link to nothing", (dir / "dangling").string(), ELOOP, ENOENT});
  fs::create_directory(dir / "folder");
  kinds.push_back({"folder", (dir / "folder").string(), EISDIR, EISDIR});
  for (const NeverOpened::Node& node : watch.nodes()) {
    kinds.push_back({node.name, node.path, EINVAL, EINVAL});
    const fs::path link =
        dir / ("link-to-" + fs::path(node.path).filename().string());
    fs::create_symlink(node.path, link);
    kinds.push_back({"link to " + node.name, link.string(), ELOOP, EINVAL});
  }
  kinds.push_back({"/dev/null", "/dev/null", EINVAL, EINVAL});
  kinds.push_back({"/dev/zero", "/dev/zero", EINVAL, EINVAL});
  return kinds;
}

// Another user for tests that need one: the traditional "nobody" ids.
inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;

// Runs `call` in a child process as kOtherUid (groups dropped) and gives
// its result, or kCannotBeOther when the system would not let the child
// change user (not root, or a namespace without that id).
inline constexpr int kCannotBeOther = 77;
inline int AsOtherUser(const std::function<int()>& call) {
  return InChildWithin([&] {
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
        ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
      return kCannotBeOther;
    return call();
  });
}

// Makes `dir` a folder everybody may write in, where only an entry's owner
// may remove it (mode 1777, as /tmp), and lets everybody pass through the
// folders above it up to `top` (a test's own temporary folder).
inline void MakeSharedFolder(const std::filesystem::path& top,
                             const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  for (fs::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec,
                    fs::perm_options::add);
    if (p == top || p == p.root_path()) break;
  }
  ::chmod(dir.c_str(), 01777);
}

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_OPEN_CHECKS_H_
