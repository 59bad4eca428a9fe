// plughost as a program: for each command line and plug-in the exit code,
// what it printed and the exact lines of robot/plughost.log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/program.h"
#include "testsupport/env_guard.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace kox::plughost {
namespace {

namespace fs = std::filesystem;

// The path has no suffix: plughost appends ".so" to a path that ends in neither ".so" nor ".dll"
// (see LibraryPathSuffix), so this also names the library that LibraryPathSuffix copies as kPlugin
// + ".so".
const std::string kPlugin = std::string(TEST_PLUGIN_DIR) + "/test_plugin";
const std::string kOldPlugin =
    std::string(TEST_PLUGIN_DIR) + "/test_plugin_old";
const std::string kBarePlugin =
    std::string(TEST_PLUGIN_DIR) + "/test_plugin_bare";
// The exact standard output of "-V" given alone, compared whole, newline included.
constexpr char kVersion[] = "plughost 7.96 [Build 7.96.230, Oct 18 2018]\n";

// The log's lines without time stamp, thread id and module name.
std::vector<std::string> LogLines(const fs::path& file) {
  // Each line is cut just after the first " plughost: ", which is 11 characters long, so "x
  // plughost: Started plughost." becomes "Started plughost.".
  std::vector<std::string> lines;
  std::istringstream in(test::ReadFile(file.string()));
  std::string line;
  while (std::getline(in, line)) {
    std::string::size_type at = line.find(" plughost: ");
    // A line without the marker is kept with a leading "?", so it can never equal an expected line
    // and still shows in the failure output.
    lines.push_back(at == std::string::npos ? "?" + line
                                            : line.substr(at + 11));
  }
  return lines;
}

std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again and the loop ends; Replace("(<p>) <p>", "<p>", "/d/p") gives "(/d/p) /d/p".
  for (std::string::size_type at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Lines compare exactly, except that an expected line ending in "*"
// compares as a prefix (the system's text of a loading failure).
void ExpectLines(const std::vector<std::string>& actual,
                 const std::vector<std::string>& expected) {
  // The sizes must agree before the loop indexes `actual` by the expected positions; on a mismatch
  // the whole actual vector is printed, and the ASSERT leaves only this function.
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string& e = expected[i];
    // An empty expected line compares exactly. Otherwise, expected "abc*" against actual "abcdef"
    // compares "abc" with "abc"; a shorter actual gives a shorter prefix and fails.
    if (!e.empty() && e.back() == '*') {
      EXPECT_EQ(actual[i].substr(0, e.size() - 1), e.substr(0, e.size() - 1));
    } else {
      EXPECT_EQ(actual[i], e);
    }
  }
}

class PlughostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // plughost writes robot/plughost.log under the folder it runs in, and RunProgram runs it in
    // dir_.
    fs::create_directory(dir_.path() / "robot");
    // The configuration file the runs name (the test plug-in reads only
    // the section's name): a refusal is then the plug-in's own.
    test::WriteFile((dir_.path() / "plug.cfg").string(), "<basic>\n</basic>\n");
    // The start-up lines echo this value, and StartLines builds its expected line from the same
    // path.
    env_.Set("KOX_ROOT", dir_.path().string());
    // No controller answers: the start-up does not wait for one.
    env_.Set("KOX_CONTROLLER_PORT", "1");
  }

  // The start-up lines for a plug-in path, config and section ("" for an
  // option not given) at the default level.
  std::vector<std::string> StartLines(const std::string& plugin,
                                      const std::string& section,
                                      const char* level = "-1",
                                      const std::string& config = "plug.cfg") {
    // "Loglevel" repeats the level's text as given, and the debug banner appears only when
    // atoi(level) > 4. For example, "5" from "-d 5" adds it and the default "-1" does not, which
    // moves every later line by one.
    std::vector<std::string> lines = {"Started plughost.",
                                      std::string("Loglevel = ") + level};
    if (std::atoi(level) > 4) lines.push_back("-- DEBUG LOGGING ENABLED ---");
    // The child inherits the test's environment through execv, so its PATH line is built from the
    // test's own PATH; an unset PATH prints "(null)".
    const char* path = std::getenv("PATH");
    // The spacing is part of the exact match: the KOX_ROOT line ends in "-- " with a trailing
    // space, and the PATH line ends in " --".
    std::vector<std::string> rest = {
        "-- KOX_ROOT=" + dir_.path().string() + " -- ",
        std::string("-- PATH=") + (path ? path : "(null)") + " --",
        "-- Plugin Path = (" + (plugin.empty() ? "(null)" : plugin) + ")",
        "-- Config Path = (" + (config.empty() ? "(null)" : config) + ")",
        "-- Section Name = (" + (section.empty() ? "(null)" : section) + ")"};
    lines.insert(lines.end(), rest.begin(), rest.end());
    return lines;
  }

  test::TempDir dir_;
  // Every variable set through env_ is in the environment of each program that a test of this
  // fixture runs.
  test::EnvGuard env_;
};

TEST_F(PlughostTest, RunsTheBasicFunctionsOfAPlugin) {
  // The log of a plug-in that refuses its configuration (with 5).
  const std::vector<std::string> refused = {
      "(load_bus_plugin) Loaded plugin (<p>) successfully.",
      "(configure_bus_plugin) Loaded plugin lib (<p>). Calling 'configure'.",
      "(configure_bus_plugin) Failed to configure plugin! RC = 5",
      "(configure_bus_plugin) Failed to configure plugin (<p>). RC=(1) "
      "Reason=(error).",
      "(unload_bus_plugin) unloading plugin (<p>)."};
  // Three cases share the log `refused` because plughost logs nothing about the configuration
  // file. Only standard error tells them apart: an unreadable file (missing, or the folder
  // "robot") adds its own reason after the plug-in's refusal.
  struct Case {
    const char* name;
    std::string plugin;
    std::string section;
    std::vector<std::string> extra_args;
    // 1 for a failed basic function, a refusal or a load failure; 4 when the library lacks both
    // configure exports (that case's log shows RC=(4)); 0 otherwise.
    int exit_code;
    std::vector<std::string> lines;  // after the start-up lines; <p> is
                                     // the plug-in path
    std::string err = "";  // standard error, <p> as above; an ending "*"
                           // compares as a prefix
    std::string config = "plug.cfg";  // the -c argument
  } cases[] = {
      {"basic functions 0, 7, 0",
       kPlugin,
       "basic",
       {},
       1,
       {"(load_bus_plugin) Loaded plugin (<p>) successfully.",
        "(configure_bus_plugin) Loaded plugin lib (<p>). Calling 'configure'.",
        "(configure_bus_plugin) loading (3) callbacks from plugin into array",
        "(configure_bus_plugin) Successfully configured module (<p>) and "
        "loaded callbacks. Count is now (3).",
        "Bus Plugin Callback(first) : Execute Basic Function. RC=0",
        "Bus Plugin Callback(second) : Execute Basic Function. Waiting.",
        "Bus Plugin Callback(third) : Execute Basic Function. RC=0",
        "(unload_bus_plugin) unloading plugin (<p>)."},
       "plughost: 1 of 3 basic functions of the plug-in <p> failed; the "
       "first, of row second, returned 7 (temporarily out of resources)\n"},
      {"rows without basic functions",
       kPlugin,
       "setup",
       {},
       0,
       {"(load_bus_plugin) Loaded plugin (<p>) successfully.",
        "(configure_bus_plugin) Loaded plugin lib (<p>). Calling 'configure'.",
        "(configure_bus_plugin) loading (2) callbacks from plugin into array",
        "(configure_bus_plugin) Successfully configured module (<p>) and "
        "loaded callbacks. Count is now (2).",
        "Bus Plugin Callback at index (0) is undefined! Error=(not found)",
        "Bus Plugin Callback at index (1) is undefined! Error=(not found)",
        "(unload_bus_plugin) unloading plugin (<p>)."}},
      {"no rows",
       kPlugin,
       "empty",
       {},
       0,
       {"(load_bus_plugin) Loaded plugin (<p>) successfully.",
        "(configure_bus_plugin) Loaded plugin lib (<p>). Calling 'configure'.",
        "(configure_bus_plugin) loading (0) callbacks from plugin into array",
        "(configure_bus_plugin) Successfully configured module (<p>) and "
        "loaded callbacks. Count is now (0).",
        "(unload_bus_plugin) unloading plugin (<p>)."}},
      {"only the older configure",
       kOldPlugin,
       "basic",
       {"-d", "5"},
       1,
       {"(load_bus_plugin) Loaded plugin (<p>) successfully.",
        "(configure_bus_plugin) Loaded plugin lib (<p>). Calling 'configure'.",
        "(configure_bus_plugin) Function (configureEx) does not exist, but "
        "older function (configure) found - ok.",
        "(configure_bus_plugin) loading (3) callbacks from plugin into array",
        "(configure_bus_plugin) Successfully configured module (<p>) and "
        "loaded callbacks. Count is now (3).",
        "Bus Plugin Callback(first) : Execute Basic Function. RC=0",
        "Bus Plugin Callback(second) : Execute Basic Function. Waiting.",
        "Bus Plugin Callback(third) : Execute Basic Function. RC=0",
        "(unload_bus_plugin) unloading plugin (<p>)."},
       "plughost: 1 of 3 basic functions of the plug-in <p> failed; the "
       "first, of row second, returned 7 (temporarily out of resources)\n"},
      {"configuration refused",
       kPlugin,
       "refuse",
       {},
       1,
       refused,
       "plughost: could not configure the plug-in <p> with section refuse of "
       "plug.cfg: the plug-in refused the configuration or gave a broken row "
       "table\n"},
      {"configuration file missing",
       kPlugin,
       "refuse",
       {},
       1,
       refused,
       "plughost: could not configure the plug-in <p> with section refuse of "
       "missing.cfg: the plug-in refused the configuration or gave a broken "
       "row table; the configuration file missing.cfg cannot be read: No "
       "such file or directory\n",
       "missing.cfg"},
      {"configuration file a folder",
       kPlugin,
       "refuse",
       {},
       1,
       refused,
       "plughost: could not configure the plug-in <p> with section refuse of "
       "robot: the plug-in refused the configuration or gave a broken row "
       "table; the configuration file robot cannot be read: not a regular "
       "file\n",
       "robot"},
      {"needs a message constructor",
       kPlugin,
       "strict",
       {},
       1,
       {"(load_bus_plugin) Loaded plugin (<p>) successfully.",
        "(configure_bus_plugin) Loaded plugin lib (<p>). Calling 'configure'.",
        "(configure_bus_plugin) Failed to configure plugin! RC = 3",
        "(configure_bus_plugin) Failed to configure plugin (<p>). RC=(1) "
        "Reason=(error).",
        "(unload_bus_plugin) unloading plugin (<p>)."},
       "plughost: could not configure the plug-in <p> with section strict of "
       "plug.cfg: the plug-in refused the configuration or gave a broken row "
       "table\n"},
      {"a row count beyond the table",
       kPlugin,
       "broken",
       {},
       1,
       {"(load_bus_plugin) Loaded plugin (<p>) successfully.",
        "(configure_bus_plugin) Loaded plugin lib (<p>). Calling 'configure'.",
        "(configure_bus_plugin) loading (1099511627776) callbacks from plugin "
        "into array",
        "(configure_bus_plugin) Plugin gave (1099511627776) callbacks, more "
        "than (65536). Cannot configure plugin.",
        "(configure_bus_plugin) Failed to configure plugin (<p>). RC=(1) "
        "Reason=(error).",
        "(unload_bus_plugin) unloading plugin (<p>)."},
       "plughost: could not configure the plug-in <p> with section broken of "
       "plug.cfg: the plug-in refused the configuration or gave a broken row "
       "table\n"},
      {"no configuration export",
       kBarePlugin,
       "basic",
       {},
       4,
       {"(load_bus_plugin) Loaded plugin (<p>) successfully.",
        "(configure_bus_plugin) Loaded plugin lib (<p>). Calling 'configure'.",
        "(configure_bus_plugin) Function with name (configureEx) or "
        "(configure) does not exist! Cannot configure plugin.",
        "(configure_bus_plugin) Failed to configure plugin (<p>). RC=(4) "
        "Reason=(not found).",
        "(unload_bus_plugin) unloading plugin (<p>)."},
       "plughost: could not configure the plug-in <p> with section basic of "
       "plug.cfg: the library exports neither configureEx nor configure\n"},
      {"unload export fails",
       kPlugin,
       "unload_fails",
       {},
       0,
       {"(load_bus_plugin) Loaded plugin (<p>) successfully.",
        "(configure_bus_plugin) Loaded plugin lib (<p>). Calling 'configure'.",
        "(configure_bus_plugin) loading (2) callbacks from plugin into array",
        "(configure_bus_plugin) Successfully configured module (<p>) and "
        "loaded callbacks. Count is now (2).",
        "Bus Plugin Callback at index (0) is undefined! Error=(not found)",
        "Bus Plugin Callback at index (1) is undefined! Error=(not found)",
        "(unload_bus_plugin) unloading plugin (<p>).",
        "(unload_bus_plugin) Failed to execute unload for (<p>). Reason "
        "(error)."}},
      {"missing library",
       (dir_.path() / "missing").string(),
       "basic",
       {},
       1,
       {"(load_bus_plugin) Could not load plugin lib (<p>). Reason (*",
        "(load_bus_plugin) Could not load plugin lib (<p>). RC=(1)"},
       "plughost: could not load the plug-in <p>: <p>.so: *"},
      {"not a library",
       (dir_.path() / "text.so").string(),
       "basic",
       {},
       1,
       {"(load_bus_plugin) Could not load plugin lib (<p>). Reason (*",
        "(load_bus_plugin) Could not load plugin lib (<p>). RC=(1)"},
       "plughost: could not load the plug-in <p>: <p>: *"},
  };
  // The "not a library" case needs a file that exists under a library name but cannot be loaded.
  test::WriteFile((dir_.path() / "text.so").string(), "not a library\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the log before each run means the comparison sees only this case's lines.
    fs::remove(dir_.path() / "robot" / "plughost.log");
    std::vector<std::string> args = {"-p",     c.plugin, "-c",
                                     c.config, "-s",     c.section};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    // Running in dir_ makes the relative -c arguments "plug.cfg", "missing.cfg" and "robot"
    // resolve inside the temporary folder.
    test::ProgramResult r = test::RunProgram(PLUGHOST_PATH, args, dir_.path());
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    // Standard error is compared as one line, so a trailing "*" matches only the fixed part. For
    // "missing library", "<p>: <p>.so: *" becomes "<dir>/missing: <dir>/missing.so: ", followed by
    // the system's own text.
    ExpectLines({r.err}, {Replace(c.err, "<p>", c.plugin)});
    std::vector<std::string> expected = StartLines(
        c.plugin, c.section, c.extra_args.empty() ? "-1" : "5", c.config);
    for (const std::string& line : c.lines) {
      expected.push_back(Replace(line, "<p>", c.plugin));
    }
    ExpectLines(LogLines(dir_.path() / "robot" / "plughost.log"), expected);
  }
}

// Without its robot/ folder plughost makes it and logs there; a robot
// that is no folder leaves the run without a log, and says so.
TEST_F(PlughostTest, MakesTheFolderOfItsLog) {
  // Removing the folder forces plughost to create robot/ itself before its first log line.
  fs::remove_all(dir_.path() / "robot");
  const std::vector<std::string> args = {"-p", kPlugin, "-c", "plug.cfg",
                                         "-s", "empty"};
  test::ProgramResult r = test::RunProgram(PLUGHOST_PATH, args, dir_.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines =
      LogLines(dir_.path() / "robot" / "plughost.log");
  // The check comes first so that lines[0] is never read from an empty vector.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Started plughost.");

  fs::remove_all(dir_.path() / "robot");
  // A regular file named "robot" blocks the folder from being created.
  test::WriteFile((dir_.path() / "robot").string(), "not a folder\n");
  r = test::RunProgram(PLUGHOST_PATH, args, dir_.path());
  // A log that cannot be made does not change the exit code; the plug-in run itself still
  // succeeds.
  EXPECT_EQ(r.exit_code, 0);
  // rfind(prefix, 0) matches only at position 0, so this is a prefix test; the system's reason
  // follows the prefix.
  EXPECT_EQ(r.err.rfind("plughost: cannot make the folder of the log file "
                        "robot/plughost.log: ",
                        0),
            0u)
      << r.err;
  // Exactly one newline means the failure is reported once, as a single line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(PlughostTest, KeepsEveryRowOfALargeTable) {
  test::ProgramResult r = test::RunProgram(
      PLUGHOST_PATH, {"-p", kPlugin, "-c", "plug.cfg", "-s", "many"},
      dir_.path());
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> lines =
      LogLines(dir_.path() / "robot" / "plughost.log");
  // Each row whose basic function returned 0 logs one line ending in ": Execute Basic Function.
  // RC=0".
  int ran = 0;
  for (const std::string& line : lines) {
    if (line.find(": Execute Basic Function. RC=0") != std::string::npos) {
      ++ran;
    }
  }
  EXPECT_EQ(ran, 1500);
  // The last row's line must also be present, so the end of the table is not cut off (1500 rows is
  // below the 65536 limit shown in the "broken" case).
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Bus Plugin Callback(row1499) : Execute Basic "
                      "Function. RC=0"),
            lines.end());
}

TEST_F(PlughostTest, LibraryPathSuffix) {
  // A path ending in ".so" or ".dll" (any case) is loaded as given; any
  // other gets ".so" appended.
  struct Case {
    const char* file;   // the copy of the plug-in
    const char* given;  // the -p argument
    int exit_code;
  } cases[] = {
      {"PLUG.SO", "PLUG.SO", 0},      {"plug.Dll", "plug.Dll", 0},
      {"plug.so", "plug", 0},         {"plug.s.so", "plug.s", 0},
      {"other.so", "other.so.so", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    fs::path copy = dir_.path() / c.file;
    // Each case copies the real library under c.file, so only the name decides whether the load
    // succeeds.
    fs::copy_file(kPlugin + ".so", copy, fs::copy_options::overwrite_existing);
    // Traced cases: "plug" gets ".so" appended and finds plug.so; "plug.s" becomes "plug.s.so";
    // "PLUG.SO" and "plug.Dll" are taken as given; "other.so.so" already ends in ".so", so it is
    // not extended and misses other.so, giving exit 1.
    std::string given = (dir_.path() / c.given).string();
    test::ProgramResult r = test::RunProgram(
        PLUGHOST_PATH, {"-p", given, "-c", "plug.cfg", "-s", "empty"},
        dir_.path());
    EXPECT_EQ(r.exit_code, c.exit_code);
    // Removing the copy leaves the folder as the next case expects it.
    fs::remove(copy);
  }
}

TEST_F(PlughostTest, CommandLine) {
  // The usage line names argv[0], which RunProgram sets to the program path it was given.
  const std::string usage =
      std::string("Usage: ") + PLUGHOST_PATH +
      " [-p plugin_path] [-c config path] [-s section name] [-d loglevel] "
      "[-V version] [-h help]\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
    // "-h" and the other usage cases create the log but write no line to it, while "-V" alone
    // exits before any log exists. `lines` cannot tell these apart, so this flag does.
    bool log_made;
    std::vector<std::string> lines;  // whole log
  } cases[] = {
      {"-V alone", {"-p", "x", "-V"}, 0, kVersion, "", false, {}},
      {"-h", {"-h"}, 1, usage, "", true, {}},
      {"-V combined", {"-Vh"}, 1, usage, "", true, {}},
      {"unknown option", {"-x"}, 1, usage, "illegal option -- x\n", true, {}},
      {"missing argument",
       {"-p"},
       1,
       usage,
       "option requires an argument -- p\n",
       true,
       {}},
      {"no arguments",
       {},
       3,
       "",
       "plughost: missing -p plugin_path, -c config path, -s section name\n",
       true,
       StartLines("", "", "-1", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.path() / "robot" / "plughost.log");
    test::ProgramResult r =
        test::RunProgram(PLUGHOST_PATH, c.args, dir_.path());
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // LogLines gives no lines both for a missing log and for an empty one; only this check
    // separates the two.
    EXPECT_EQ(fs::exists(dir_.path() / "robot" / "plughost.log"), c.log_made);
    EXPECT_EQ(LogLines(dir_.path() / "robot" / "plughost.log"), c.lines);
  }
}

TEST_F(PlughostTest, MissingOptionsExitThreeAfterTheStartUpLines) {
  // The unset variable is printed as "(null)".
  env_.Unset("KOX_ROOT");
  test::ProgramResult r = test::RunProgram(
      PLUGHOST_PATH, {"-c", "plug.cfg", "-w", "7"}, dir_.path());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "plughost: missing -p plugin_path, -s section name\n");
  // Defaults to config "plug.cfg" because this run does pass -c.
  std::vector<std::string> expected = StartLines("", "");
  // Index 2 is the KOX_ROOT line: 0 is "Started plughost." and 1 is "Loglevel = -1", and there is
  // no debug banner at level -1.
  expected[2] = "-- KOX_ROOT=(null) -- ";
  ExpectLines(LogLines(dir_.path() / "robot" / "plughost.log"), expected);
}

}  // namespace
}  // namespace kox::plughost
