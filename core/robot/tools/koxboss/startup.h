// What the program settles before its window opens: whether it was asked
// to end a running instance, the name under which instances find each
// other, the window's title, and the robot's control (mode, home folder and
// program) from the settings file.
#ifndef KOX_KOXBOSS_STARTUP_H_
#define KOX_KOXBOSS_STARTUP_H_

#include <memory>
#include <string>
#include <vector>

#include "robot_control.h"
#include "settings.h"

namespace kox::boss {

inline constexpr char kTitlePrefix[] = "Trelmax Service Controller";

// What the command line asks for: exactly "killme" ends the running
// instance, exactly "--help" or "--version" prints one line; anything else
// starts the program.
enum class Command { kRun, kKillMe, kHelp, kVersion };
Command ParseCommandLine(int argc, const char* const* argv);

inline constexpr char kUsageLine[] =
    "usage: koxboss [killme | --help | --version]: the robot's service "
    "controller window (killme ends the running one)\n";

// "Trelmax Service Controller on <host>"; "localhost" when `host` is empty.
std::string WindowTitle(const std::string& host);

// The local socket through which a second start reaches the first: a
// socket in the user's own runtime folder when there is one, else one in
// the temporary folder `temp_dir` with the user's id in its name (a folder
// other users share: whose socket it is must be checked before use).
std::string InstanceName(unsigned uid, const std::string& runtime_dir,
                         const std::string& temp_dir);

struct Startup {
  Settings settings;
  Mode mode = Mode::kProcess;
  std::string home;  // "" when unknown (reported)
  std::unique_ptr<RobotControl> robot;
};

// Where the settings file "koxboss.cfg" is looked for, in this order: the
// user's configuration folder ("$XDG_CONFIG_HOME/koxboss/", `config_home`,
// when it is absolute; else "<home>/.config/koxboss/" when `home` is
// absolute), the configuration folder of the prefix the program at `self`
// is installed in ("<sysconfdir>/kox/": /usr/bin/koxboss reads
// /etc/kox/, /opt/q/bin/koxboss /etc/opt/q/kox/, /usr/local/bin/koxboss
// /usr/local/etc/kox/), and the program's own folder. `sysconfdir` is
// the build's configuration folder, relative to the prefix or absolute.
std::vector<std::string> SettingsPaths(const std::string& self,
                                       const std::string& config_home,
                                       const std::string& home,
                                       const std::string& sysconfdir);

// Reads the first settings file of SettingsPaths that exists (with
// $XDG_CONFIG_HOME and $HOME of the environment), finds the robot's home,
// chooses the mode and makes the robot's control. Failures the user must
// see go to `sink`.
Startup SetUp(const std::string& self, bool systemd_running,
              const std::string& bus_address, const MessageSink& sink);

}  // namespace kox::boss

#endif  // KOX_KOXBOSS_STARTUP_H_
