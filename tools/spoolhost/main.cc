// spoolhost: a test spooler that hosts one bus plug-in (see host.h). It
// works from a folder under KOX_ROOT, so that the plug-in's relative paths
// land under the root, and runs until SIGTERM or SIGINT.
//
//   spoolhost -p PLUGIN [-c CONFIG] [-s SECTION] [-u MS_PER_UNIT]
//             [-b BATCH] [-r RECORD.pds] [-t RECORD.txt] [-f PORTS_FILE]
//             [-w WORK_FOLDER] [-o ORIGIN] [-d LOGLEVEL]
//
// Exit codes: 0 after an orderly stop; 1 a wrong command line or no
// KOX_ROOT; otherwise the status of the start-up step that failed.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "cmdline/getopt.h"
#include "host.h"
#include "kox/init.h"
#include "kox/log.h"

namespace {

constexpr char kUsage[] =
    "Usage: %s -p plugin [-c config] [-s section] [-u ms_per_unit] "
    "[-b batch] [-r record.pds] [-t record.txt] [-f ports_file] "
    "[-w work_folder] [-o origin] [-d loglevel]\n";

int Usage(const char* program) {
  std::fprintf(stderr, kUsage, program);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cl = kox::cmdline;
  kox::spoolhost::Options options;
  int option = 0;
  while ((option = cl::getopt(argc, argv, "p:c:s:u:b:r:t:f:w:o:d:h")) != -1) {
    const std::string value = cl::optarg != nullptr ? cl::optarg : "";
    switch (option) {
      case 'p':
        options.plugin = value;
        break;
      case 'c':
        options.config = value;
        break;
      case 's':
        options.section = value;
        break;
      case 'u':
        options.unit_ms = std::atoi(value.c_str());
        break;
      case 'b':
        options.batch = std::strtoul(value.c_str(), nullptr, 10);
        break;
      case 'r':
        options.record_pds = value;
        break;
      case 't':
        options.record_text = value;
        break;
      case 'f':
        options.ports_file = value;
        break;
      case 'w':
        options.work = value;
        break;
      case 'o':
        options.origin = value;
        break;
      case 'd':
        options.log_level = std::atoi(value.c_str());
        break;
      default:
        return Usage(argv[0]);
    }
  }
  if (options.plugin.empty() || options.unit_ms <= 0 || options.batch == 0 ||
      options.work.empty()) {
    return Usage(argv[0]);
  }
  const char* root = std::getenv("KOX_ROOT");
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr, "%s: KOX_ROOT is not set\n", argv[0]);
    return 1;
  }
  // Files named on the command line are taken from where it was given.
  for (std::string* path : {&options.plugin, &options.ports_file,
                            &options.record_pds, &options.record_text}) {
    if (!path->empty()) *path = std::filesystem::absolute(*path).string();
  }
  std::error_code ec;
  const std::filesystem::path work = std::filesystem::path(root) / options.work;
  std::filesystem::create_directories(work, ec);
  std::filesystem::current_path(work, ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot work from %s\n", argv[0],
                 work.string().c_str());
    return 1;
  }

  // Every thread started from here on leaves the stop signals to main.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  koxInit();
  _koxSetIamSpooler();
  koxLogSet("spoolhost.log", "spoolhost", options.log_level, KOX_LOG_THREAD_ID);

  int rc = 0;
  {
    kox::spoolhost::Host host(options);
    rc = host.Start();
    if (rc != 0) {
      std::fprintf(stderr, "%s: %s\n", argv[0], host.failure().c_str());
    }
    if (rc == 0) {
      int caught = 0;
      sigwait(&stop_signals, &caught);
      koxLog(1, "stopping on signal %d", caught);
      host.Stop();
    }
  }
  koxEnd();
  return rc;
}
