// The start-up choices: the command line, the title, the instance name,
// and the robot program of process mode from the program's place or the
// settings file beside it.
#include "startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/temp_dir.h"

namespace kox::boss {
namespace {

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
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(ParseCommandLine(static_cast<int>(c.argv.size()), c.argv.data()),
              c.want);
  }

  EXPECT_EQ(WindowTitle("h1"), "Trelmax Service Controller on h1");
  EXPECT_EQ(WindowTitle(""), "Trelmax Service Controller on localhost");
  EXPECT_EQ(WindowTitle("h1").substr(0, 26), "Trelmax Service Controller");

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
  std::string home = dir.path().string();
  std::filesystem::create_directories(dir.path() / "bin");
  std::string self = home + "/bin/koxboss";
  std::string cfg = home + "/bin/koxboss.cfg";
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
    std::filesystem::remove(cfg);
    if (c.settings != nullptr) {
      std::string text = c.settings;
      text.replace(text.find("ROOT"), 4, home);
      std::ofstream(cfg) << text;
    }
    Startup s = kox::boss::SetUp(self, false, "", nullptr);
    EXPECT_EQ(s.mode, Mode::kProcess);
    EXPECT_EQ(s.home, c.home);
    ASSERT_NE(s.robot, nullptr);
    bool exists = std::filesystem::exists(c.program);
    int started = s.robot->Start();
    if (!exists) {
      EXPECT_NE(started, 0);
      continue;
    }
    ASSERT_EQ(started, 0);
    EXPECT_TRUE(std::filesystem::exists(c.program + ".pid"));
    EXPECT_EQ(s.robot->ReadState().state, kStateRunning);
    EXPECT_EQ(s.robot->Stop(), 0);
  }
}

}  // namespace
}  // namespace kox::boss
