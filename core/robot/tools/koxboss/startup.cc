#include "startup.h"

#include <cstring>
#include <utility>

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

Startup SetUp(const std::string& self, bool systemd_running,
              const std::string& bus_address, const MessageSink& sink) {
  Startup out;
  std::string folder;
  std::size_t slash = self.rfind('/');
  if (slash != std::string::npos) folder = self.substr(0, slash + 1);
  std::string path = folder.empty() ? "" : folder + kSettingsFile;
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
