// The start-up choices: the command line, the title, the instance name,
// and the robot program of process mode from the program's place or the
// settings file beside it.
#include "startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/env_guard.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace kox::boss {
namespace {

// Only a lone, exact "killme", "--help" or "--version" picks its command; an extra argument,
// another letter case, a trailing blank or "-h" falls back to kRun.
TEST(StartupTest, CommandLineTitleAndInstanceName) {
  struct Case {
    std::vector<const char*> argv;
    Command want;
  } cases[] = {{{"koxboss"}, Command::kRun},
               {{"koxboss", "killme"}, Command::kKillMe},
               {{"koxboss", "killme", "x"}, Command::kRun},
               {{"koxboss", "Killme"}, Command::kRun},
               {{"koxboss", "killme "}, Command::kRun},
               {{"koxboss", "--help"}, Command::kHelp},
               {{"koxboss", "--version"}, Command::kVersion},
               {{"koxboss", "--version", "x"}, Command::kRun},
               {{"koxboss", "-h"}, Command::kRun}};
  for (const Case& c : cases) {
    // The last argument names the case; for the bare program it is "koxboss".
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(ParseCommandLine(static_cast<int>(c.argv.size()), c.argv.data()),
              c.want);
  }

  EXPECT_EQ(WindowTitle("h1"), "Trelmax Service Controller on h1");
  // An empty host name shows as localhost.
  EXPECT_EQ(WindowTitle(""), "Trelmax Service Controller on localhost");
  EXPECT_EQ(WindowTitle("h1").substr(0, 26), "Trelmax Service Controller");

  // An absolute runtime folder holds the socket as <runtime>/koxboss with no doubled slash; an
  // empty, relative or root runtime folder gives <tmp>/koxboss-<uid> instead, and a relative or
  // root temporary folder falls back to /tmp, so uid 7 with "/" and "/" yields /tmp/koxboss-7.
  EXPECT_EQ(InstanceName(1000, "/run/user/1000/", "/tmp"),
            "/run/user/1000/koxboss");
  EXPECT_EQ(InstanceName(1000, "", "/tmp"), "/tmp/koxboss-1000");
  EXPECT_EQ(InstanceName(0, "relative", "/var/tmp/"), "/var/tmp/koxboss-0");
  EXPECT_EQ(InstanceName(7, "/", "/"), "/tmp/koxboss-7");
  EXPECT_EQ(InstanceName(7, "", "relative"), "/tmp/koxboss-7");
}

// The program at <home>/bin/koxboss starts <home>/bin/w95quarlo unless
// koxboss.cfg beside it names another program or home.
TEST(StartupTest, ProcessModeRobotProgram) {
  kox::test::TempDir dir;
  kox::test::EnvGuard env;  // no user settings file
  // Points the user's settings folder at a path that is never created, so only the file beside the
  // program can be found.
  env.Set("XDG_CONFIG_HOME", dir.File("config"));
  std::string home = dir.path().string();
  std::filesystem::create_directories(dir.path() / "bin");
  std::string self = home + "/bin/koxboss";
  std::string cfg = home + "/bin/koxboss.cfg";
  // The same test robot serves both as the default program and as the one a settings file can
  // name.
  std::filesystem::copy_file(KOXBOSS_TEST_ROBOT, home + "/bin/w95quarlo");
  std::filesystem::copy_file(KOXBOSS_TEST_ROBOT, home + "/other");
  struct Case {
    const char* settings;  // nullptr: no file
    std::string home;
    std::string program;
  } cases[] = {
      {nullptr, home, home + "/bin/w95quarlo"},
      {"<koxboss>\n   robot = ROOT/other\n</koxboss>\n", home, home + "/other"},
      {"<koxboss>\n   home = ROOT/bin\n</koxboss>\n", home + "/bin",
       home + "/bin/bin/w95quarlo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // Clears the previous case's file; the first case runs with none.
    std::filesystem::remove(cfg);
    if (c.settings != nullptr) {
      std::string text = c.settings;
      // Only the first ROOT is replaced; each case holds one.
      text.replace(text.find("ROOT"), 4, home);
      std::ofstream(cfg) << text;
    }
    Startup s = kox::boss::SetUp(self, false, "", nullptr);
    EXPECT_EQ(s.mode, Mode::kProcess);
    EXPECT_EQ(s.home, c.home);
    ASSERT_NE(s.robot, nullptr);
    // Checked before Start: in the moved-home case the default program becomes
    // <home>/bin/bin/w95quarlo, which is never created, so Start must return non-zero and the case
    // ends there.
    bool exists = std::filesystem::exists(c.program);
    int started = s.robot->Start();
    if (!exists) {
      EXPECT_NE(started, 0);
      continue;
    }
    ASSERT_EQ(started, 0);
    // A successful start leaves a pid file named after the program plus ".pid".
    EXPECT_TRUE(std::filesystem::exists(c.program + ".pid"));
    EXPECT_EQ(s.robot->ReadState().state, kStateRunning);
    // Stopped in each case so no robot keeps running into the next.
    EXPECT_EQ(s.robot->Stop(), 0);
  }
}

// User path first (XDG_CONFIG_HOME only when absolute, else <home>/.config, none without an
// absolute home), then the installation's (<sysconfdir>/kox under the prefix above bin, where /usr
// and / map to /etc and /opt/q to /etc/opt/q, an absolute sysconfdir taken as is), then the file
// beside the program; a program directly under / has only the beside file, a relative one only the
// user path, an empty one none.
TEST(StartupTest, SettingsPathsInTheirOrder) {
  struct Case {
    const char* self;
    const char* config_home;
    const char* home;
    const char* sysconfdir;
    std::vector<std::string> want;
  } cases[] = {
      {"/usr/bin/koxboss", "/x/cfg", "/home/u", "etc",
       {"/x/cfg/koxboss/koxboss.cfg", "/etc/kox/koxboss.cfg",
        "/usr/bin/koxboss.cfg"}},
      {"/usr/local/bin/koxboss", "", "/home/u", "etc",
       {"/home/u/.config/koxboss/koxboss.cfg",
        "/usr/local/etc/kox/koxboss.cfg", "/usr/local/bin/koxboss.cfg"}},
      {"/opt/q/bin/koxboss", "relative", "/home/u/", "etc",
       {"/home/u/.config/koxboss/koxboss.cfg", "/etc/opt/q/kox/koxboss.cfg",
        "/opt/q/bin/koxboss.cfg"}},
      {"/bin/koxboss", "", "", "etc",
       {"/etc/kox/koxboss.cfg", "/bin/koxboss.cfg"}},
      {"/srv/r/bin/koxboss", "", "relative", "/conf",
       {"/conf/kox/koxboss.cfg", "/srv/r/bin/koxboss.cfg"}},
      {"/koxboss", "", "", "etc", {"/koxboss.cfg"}},
      {"koxboss", "/x/cfg", "", "etc", {"/x/cfg/koxboss/koxboss.cfg"}},
      {"", "", "", "etc", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.self);
    EXPECT_EQ(SettingsPaths(c.self, c.config_home, c.home, c.sysconfdir),
              c.want);
  }
}

// The first settings file that is there is read: the user's, the
// installation's, then the one beside the program; the others are not.
TEST(StartupTest, SettingsFileTheUsersFirstThenTheInstallationsThenBeside) {
  // Each place's file names the robot "/<place>", so the robot read back tells which file was
  // read.
  kox::test::TempDir dir;
  std::string root = dir.path().string();
  std::string self = root + "/prefix/bin/koxboss";
  struct Place {
    const char* name;
    std::string path;
  } places[] = {
      {"xdg", root + "/xdg/koxboss/koxboss.cfg"},
      {"home", root + "/home/.config/koxboss/koxboss.cfg"},
      {"prefix", root + "/prefix/etc/kox/koxboss.cfg"},
      {"beside", root + "/prefix/bin/koxboss.cfg"},
  };
  auto write = [&](const Place& place) {
    std::filesystem::create_directories(
        std::filesystem::path(place.path).parent_path());
    kox::test::WriteFile(place.path, std::string("<koxboss>\n   robot = /") +
                                         place.name + "\n</koxboss>\n");
  };
  struct Case {
    std::vector<int> present;  // indexes of places
    bool xdg_set;
    const char* want;  // the robot it names; "" no file
  } cases[] = {
      {{0, 1, 2, 3}, true, "xdg"},     {{0, 1, 2, 3}, false, "home"},
      {{1, 2, 3}, true, "prefix"},     {{2, 3}, false, "prefix"},
      {{3}, true, "beside"},           {{0}, true, "xdg"},
      {{}, true, ""},
  };
  // HOME always points into the test folder, so the home place is the candidate whenever
  // XDG_CONFIG_HOME is unset.
  kox::test::EnvGuard env;
  env.Set("HOME", root + "/home");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want) + (c.xdg_set ? " with XDG" : ""));
    // All places are cleared before each case, so only that case's present files exist.
    std::filesystem::remove_all(root + "/xdg");
    std::filesystem::remove_all(root + "/home");
    std::filesystem::remove_all(root + "/prefix");
    for (int i : c.present) write(places[i]);
    // With XDG_CONFIG_HOME set the home place is not a candidate at all, which is why the case
    // with home, prefix and beside present reads the prefix file.
    if (c.xdg_set)
      env.Set("XDG_CONFIG_HOME", root + "/xdg");
    else
      env.Unset("XDG_CONFIG_HOME");
    Startup s = kox::boss::SetUp(self, false, "", nullptr);
    // No file found: both the path and the robot stay empty.
    if (*c.want == '\0') {
      EXPECT_EQ(s.settings.path, "");
      EXPECT_EQ(s.settings.robot, "");
    } else {
      EXPECT_EQ(s.settings.robot, std::string("/") + c.want);
    }
  }
}

}  // namespace
}  // namespace kox::boss
