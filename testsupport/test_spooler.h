// The test spooler (spoolhost) beside a test: started in a folder with the
// arguments the test gives, its standard error kept in "stderr" of that
// folder, and the ports it listens on read from its ports file ("ports"
// there).
//
//   kox::test::TestSpooler spooler;
//   ASSERT_TRUE(spooler.Start(SPOOLHOST_PATH, {"-p", plugin}, dir))
//       << spooler.error();
//   ... post to spooler.post_port() ...
//   EXPECT_EQ(spooler.Stop(), 0);
//
// Not thread-safe; stopped when the object goes.
#ifndef KOX_TESTSUPPORT_TEST_SPOOLER_H_
#define KOX_TESTSUPPORT_TEST_SPOOLER_H_

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/program.h"

namespace kox::test {

class TestSpooler {
 public:
  // How long start and stop wait for the spooler.
  static constexpr std::chrono::milliseconds kLimit{20000};

  // Starts `program` with `args` and "-f <folder>/ports" in `folder` and
  // waits until it reports its ports. false, with error(), when it ended
  // first or did not report them in time.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::filesystem::path& folder);
  const std::string& error() const { return error_; }

  int post_port() const { return post_port_; }
  int command_port() const { return command_port_; }

  // Whether it has ended (then exit_code() holds its code).
  bool Exited() { return child_.WaitExit(std::chrono::milliseconds(0)) != -2; }
  int exit_code() const { return child_.exit_code(); }
  // Sends `signal` and waits (bounded), then kills it: its exit code, -1
  // when it had to be killed or a signal ended it.
  int Stop(int signal = SIGTERM) { return child_.Stop(signal, kLimit); }

 private:
  ChildProgram child_;
  std::string error_;
  int post_port_ = 0;
  int command_port_ = 0;
};

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_TEST_SPOOLER_H_
