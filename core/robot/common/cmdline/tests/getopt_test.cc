// The option scanner: grouping, option arguments, the end of the options,
// unknown options and missing arguments, diagnostics and restarts.
#include "cmdline/getopt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kox::cmdline {
namespace {

// One call's result: the value returned, optarg (or "<null>") and optind.
struct Step {
  // The value getopt returned on this call.
  int result;
  std::string arg;
  int index;
};

// One table row: the vector and option string a scan runs with, the opterr it sets, and what each
// call and standard error must show.
struct Case {
  const char* name;
  std::vector<std::string> args;  // argv without the program name
  const char* optstring;
  int err;                        // opterr
  std::vector<Step> steps;        // up to and including the -1
  std::string diagnostics;        // expected standard error
  int last_optopt = 0;            // optopt after the last step (0: any)
};

// Puts "prog" in front of the case's elements and a nullptr at the end, then resets optind,
// optreset, optarg and opterr so no state from the previous case carries over; standard error is
// captured across all calls.
std::vector<Step> Scan(const Case& c, std::string* diagnostics) {
  std::vector<std::string> storage = {"prog"};
  storage.insert(storage.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  // argv points into storage, so storage must outlive every getopt call; optarg is copied into
  // each Step before Scan returns and storage goes away.
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  optind = 1;
  optreset = 1;
  optarg = nullptr;
  opterr = c.err;
  testing::internal::CaptureStderr();
  std::vector<Step> steps;
  // At most 20 calls: a scanner that never returns -1 gives 20 steps and fails the size check
  // instead of hanging the test.
  for (int guard = 0; guard < 20; ++guard) {
    int r = getopt(static_cast<int>(storage.size()), argv.data(), c.optstring);
    steps.push_back({r, r == -1 || optarg == nullptr ? "<null>" : optarg,
                     optind});
    if (r == -1) break;
  }
  *diagnostics = testing::internal::GetCapturedStderr();
  return steps;
}

TEST(OptionScannerTest, Table) {
  // Shorthand for an expected null optarg.
  const std::string N = "<null>";
  const Case cases[] = {
      {"argument in the element", {"-qfoo"}, "q:", 1,
       {{'q', "foo", 2}, {-1, N, 2}}, ""},
      {"argument in the next element", {"-q", "foo", "-n"}, "q:n", 1,
       {{'q', "foo", 3}, {'n', N, 4}, {-1, N, 4}}, ""},
      {"grouped flags", {"-na"}, "na", 1,
       {{'n', N, 1}, {'a', N, 2}, {-1, N, 2}}, ""},
      {"argument after a grouped flag", {"-nq", "foo"}, "nq:", 1,
       {{'n', N, 1}, {'q', "foo", 3}, {-1, N, 3}}, ""},
      {"double dash ends and is used up", {"-n", "--", "-a"}, "na", 1,
       {{'n', N, 2}, {-1, N, 3}}, ""},
      {"element beginning with double dash", {"--x", "y"}, "x", 1,
       {{-1, N, 2}}, ""},
      {"lone dash stays as the first operand", {"-n", "-", "-a"}, "na", 1,
       {{'n', N, 2}, {-1, N, 2}}, ""},
      {"first operand ends the scan", {"-l", "3", "text", "-i"}, "l:i", 1,
       {{'l', "3", 3}, {-1, N, 3}}, ""},
      {"unknown option with diagnostics", {"-x", "-n"}, "n", 1,
       {{'?', N, 2}, {'n', N, 3}, {-1, N, 3}}, "illegal option -- x\n", 0},
      {"unknown option without diagnostics", {"-x"}, "n", 0,
       {{'?', N, 2}, {-1, N, 2}}, "", 'x'},
      {"unknown option inside a group", {"-nxa"}, "na", 0,
       {{'n', N, 1}, {'?', N, 1}, {'a', N, 2}, {-1, N, 2}}, ""},
      {"missing argument with diagnostics", {"-n", "-q"}, "nq:", 1,
       {{'n', N, 2}, {'?', N, 3}, {-1, N, 3}},
       "option requires an argument -- q\n", 0},
      {"missing argument, leading colon", {"-q"}, ":q:", 1,
       {{':', N, 2}, {-1, N, 2}}, "", 'q'},
      {"unknown option, leading colon: no diagnostics", {"-x"}, ":q:", 1,
       {{'?', N, 2}, {-1, N, 2}}, ""},
      {"colon is never an option", {"-:"}, "q:", 1,
       {{'?', N, 2}, {-1, N, 2}}, "illegal option -- :\n", ':'},
      {"question mark as a listed option", {"-?"}, "h?", 0,
       {{'?', N, 2}, {-1, N, 2}}, "", '?'},
      {"argument that begins with a dash", {"-q", "-n"}, "q:n", 1,
       {{'q', "-n", 3}, {-1, N, 3}}, ""},
      {"no arguments at all", {}, "q:", 1, {{-1, N, 1}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string diagnostics;
    std::vector<Step> steps = Scan(c, &diagnostics);
    // ASSERT returns from the whole test, so a wrong number of calls also leaves the later cases
    // unrun.
    ASSERT_EQ(steps.size(), c.steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1));
      EXPECT_EQ(steps[i].result, c.steps[i].result);
      // The -1 step's optarg is not compared, since Scan never reads optarg for it.
      if (c.steps[i].result != -1) {
        EXPECT_EQ(steps[i].arg, c.steps[i].arg);
      }
      EXPECT_EQ(steps[i].index, c.steps[i].index);
    }
    EXPECT_EQ(diagnostics, c.diagnostics);
    // 0 means any optopt; e.g. the "-x" case with opterr 0 requires optopt to be 'x'.
    if (c.last_optopt != 0) {
      EXPECT_EQ(optopt, c.last_optopt);
    }
  }
}

// A scan stopped in the middle of a grouped element resumes on another
// vector after optreset.
TEST(OptionScannerTest, ResetScansAnotherVector) {
  std::string a0 = "prog", a1 = "-nn", b1 = "-a";
  char* first[] = {a0.data(), a1.data(), nullptr};
  char* second[] = {a0.data(), b1.data(), nullptr};
  opterr = 0;
  optind = 1;
  optreset = 1;
  // The first 'n' of "-nn" leaves the scanner inside that element with optind still 1, as the
  // grouped-flags case shows.
  EXPECT_EQ(getopt(2, first, "na"), 'n');
  // Setting optind and optreset together drops the position inside "-nn": the next call reads "-a"
  // of the second vector, not the second 'n'.
  optind = 1;
  optreset = 1;
  EXPECT_EQ(getopt(2, second, "na"), 'a');
  // The call that used the reset clears optreset.
  EXPECT_EQ(optreset, 0);
  EXPECT_EQ(getopt(2, second, "na"), -1);
  // optind 2 is one past the only element.
  EXPECT_EQ(optind, 2);
}

}  // namespace
}  // namespace kox::cmdline
