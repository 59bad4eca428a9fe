#include "startup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/fd_file.h"

namespace kox::boss {

Command ParseCommandLine(int argc, const char* const* argv) {
  if (argc != 2 || argv[1] == nullptr) return Command::kRun;
  if (std::strcmp(argv[1], "killme") == 0) return Command::kKillMe;
  if (std::strcmp(argv[1], "--help") == 0) return Command::kHelp;
  if (std::strcmp(argv[1], "--version") == 0) return Command::kVersion;
  return Command::kRun;
}

std::string WindowTitle(const std::string& host) {
  return std::string(kTitlePrefix) + " on " +
         (host.empty() ? std::string("localhost") : host);
}

namespace {

// `dir` without trailing slashes; "" unless it is an absolute folder other
// than the root.
std::string Folder(std::string dir) {
  if (dir.empty() || dir[0] != '/') return "";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir == "/" ? "" : dir;
}

}  // namespace

std::string InstanceName(unsigned uid, const std::string& runtime_dir,
                         const std::string& temp_dir) {
  std::string runtime = Folder(runtime_dir);
  if (!runtime.empty()) return runtime + "/koxboss";
  std::string temp = Folder(temp_dir);
  return (temp.empty() ? std::string("/tmp") : temp) + "/koxboss-" +
         std::to_string(uid);
}

namespace {

// The configuration folder of the prefix `prefix` (no trailing slash, "/"
// for the root), as an install there puts it: /usr and the root keep it
// in /etc, a prefix under /opt in /etc/opt/..., any other one below
// itself.
std::string SysconfFolder(const std::string& prefix,
                          const std::string& sysconfdir) {
  if (!sysconfdir.empty() && sysconfdir[0] == '/') return sysconfdir;
  if (prefix == "/" || prefix == "/usr") return "/" + sysconfdir;
  if (prefix.rfind("/opt/", 0) == 0) return "/" + sysconfdir + prefix;
  return prefix + "/" + sysconfdir;
}

}  // namespace

std::vector<std::string> SettingsPaths(const std::string& self,
                                       const std::string& config_home,
                                       const std::string& home,
                                       const std::string& sysconfdir) {
  std::vector<std::string> paths;
  std::string user = Folder(config_home);
  if (user.empty() && !Folder(home).empty()) user = Folder(home) + "/.config";
  if (!user.empty()) paths.push_back(user + "/koxboss/" + kSettingsFile);
  std::size_t slash = self.rfind('/');
  if (slash == std::string::npos) return paths;
  std::string folder = self.substr(0, slash);  // "" for the root
  if (self[0] == '/' && !folder.empty() && !sysconfdir.empty()) {
    std::size_t up = folder.rfind('/');
    std::string prefix = up == 0 ? "/" : folder.substr(0, up);
    paths.push_back(SysconfFolder(prefix, sysconfdir) + "/kox/" +
                    kSettingsFile);
  }
  paths.push_back(folder + "/" + kSettingsFile);
  return paths;
}

Startup SetUp(const std::string& self, bool systemd_running,
              const std::string& bus_address, const MessageSink& sink) {
  Startup out;
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::vector<std::string> paths =
      SettingsPaths(self, config_home != nullptr ? config_home : "",
                    home != nullptr ? home : "", KOXBOSS_SYSCONFDIR);
  // The first file that is there is the one read; with none, the last
  // place (beside the program) is the one the log names.
  std::string path;
  for (const std::string& candidate : paths) {
    // Also a path that cannot be examined: it is there for all we know.
    if (plat::KindAt(candidate.c_str(), plat::AtLink::kFollow) !=
            plat::FileKind::kNothing ||
        errno != ENOENT) {
      path = candidate;
      break;
    }
  }
  if (path.empty() && !paths.empty()) path = paths.back();
  SettingsState state = SettingsState::kMissing;
  if (!path.empty()) state = LoadSettings(path, &out.settings);
  out.home = GetBasePath(self, out.settings.home,
                         state != SettingsState::kMissing, sink);
  out.mode = ChooseMode(systemd_running, bus_address, out.settings.unit, sink);
  if (out.mode == Mode::kService) {
    out.robot = MakeServiceRobot(bus_address, out.settings.unit, sink);
  } else {
    ProcessOptions options;
    options.home = out.home;
    options.program = RobotProgram(out.settings.robot, out.home);
    out.robot = MakeProcessRobot(options);
  }
  return out;
}

}  // namespace kox::boss
