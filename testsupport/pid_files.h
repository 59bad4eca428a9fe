// What a pid file that this process writes holds.
#ifndef KOX_TESTSUPPORT_PID_FILES_H_
#define KOX_TESTSUPPORT_PID_FILES_H_

#include <string>

#include "platform/child_process.h"

namespace kox::test {

// The line for `pid` and `start`: "<pid> <start>\n", with the pid
// namespace named after them when the tests run in one other than the
// host's first (a container), as every writer there names it.
inline std::string PidFileLine(long long pid, unsigned long long start) {
  std::string line = std::to_string(pid) + " " + std::to_string(start);
  const std::string own = kox::plat::PidNamespace();
  // The kernel gives the host's first pid namespace this fixed name; a
  // kernel without pid namespaces names none, and counts as the host's.
  if (!own.empty() && own != "pid:[4026531836]") line += " " + own;
  return line + "\n";
}

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_PID_FILES_H_
