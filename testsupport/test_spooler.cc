/*
 * Starts the spooler program as a child in the given folder with "-f <folder>/ports" appended,
 * polls up to kLimit for the ports file to appear or the child to end, and parses the file's "post
 * N" and "command N" lines into the two ports, discarding the name words. Each failure leaves its
 * reason in error_.
 */
#include "testsupport/test_spooler.h"

#include <sstream>

#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace kox::test {

bool TestSpooler::Start(const std::string& program,
                        const std::vector<std::string>& args,
                        const std::filesystem::path& folder) {
  error_.clear();
  post_port_ = command_port_ = 0;
  const std::filesystem::path ports = folder / "ports";
  const std::filesystem::path err = folder / "stderr";
  std::error_code ec;
  // Removed first so that a file left by an earlier run cannot end the wait at once with old
  // ports.
  std::filesystem::remove(ports, ec);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-f", ports.string()});
  if (!child_.Start(argv, {folder, {}, err})) {
    error_ = "could not start " + program;
    return false;
  }
  if (!WaitUntil([&] { return std::filesystem::exists(ports) || Exited(); },
                 kLimit)) {
    error_ = program + " did not report its ports in time";
    return false;
  }
  if (Exited()) {
    error_ = program + " exited with " + std::to_string(exit_code()) + ": " +
             ReadFile(err.string());
    return false;
  }
  std::istringstream in(ReadFile(ports.string()));
  std::string name;
  in >> name >> post_port_ >> name >> command_port_;
  if (post_port_ <= 0) {
    error_ = program + " reported no post port";
    return false;
  }
  return true;
}

}  // namespace kox::test
