#include "startup.h"

#include <cstring>
#include <utility>

namespace kox::boss {

bool IsKillMe(int argc, const char* const* argv) {
  return argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], "killme") == 0;
}

std::string WindowTitle(const std::string& host) {
  return std::string(kTitlePrefix) + " on " +
         (host.empty() ? std::string("localhost") : host);
}

std::string InstanceName(unsigned uid, const std::string& runtime_dir) {
  if (!runtime_dir.empty() && runtime_dir[0] == '/') {
    std::string dir = runtime_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir != "/") return dir + "/koxboss";
  }
  return "koxboss-" + std::to_string(uid);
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
