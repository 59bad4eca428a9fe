// Stands in for the robot program in the process-mode tests.
//
// With KOXBOSS_ROBOT_EXIT set it ends at once with that exit code.
// Otherwise it writes what it sees of its own start into "robot.facts" in
// its working folder (pid, session, where its standard streams point) and
// runs until SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;

void OnTerm(int) { g_stop = 1; }

std::string LinkOf(const char* path) {
  char target[512];
  ssize_t n = readlink(path, target, sizeof target - 1);
  if (n <= 0) return "?";
  target[n] = '\0';
  return target;
}

}  // namespace

int main() {
  if (const char* code = std::getenv("KOXBOSS_ROBOT_EXIT"))
    return std::atoi(code);
  struct sigaction action = {};
  action.sa_handler = OnTerm;
  sigaction(SIGTERM, &action, nullptr);

  std::FILE* facts = std::fopen("robot.facts.new", "w");
  if (facts != nullptr) {
    std::fprintf(facts, "pid=%d\nsid=%d\nstdin=%s\nstdout=%s\nstderr=%s\n",
                 static_cast<int>(getpid()), static_cast<int>(getsid(0)),
                 LinkOf("/proc/self/fd/0").c_str(),
                 LinkOf("/proc/self/fd/1").c_str(),
                 LinkOf("/proc/self/fd/2").c_str());
    std::fclose(facts);
    std::rename("robot.facts.new", "robot.facts");
  }
  // Bounded: a robot left behind by a failed test ends by itself.
  for (int i = 0; i < 600 && !g_stop; ++i) usleep(100 * 1000);
  return 0;
}
