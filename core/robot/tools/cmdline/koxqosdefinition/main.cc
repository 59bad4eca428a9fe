// koxqosdefinition: sends one QoS definition (name, group, description,
// units and flags of a QoS series) from a shell. The exit code is the
// status of the post, or 1 for a wrong command line.
#include "cmdline/getopt.h"
#include "common/sender.h"
#include "kox/init.h"
#include "kox/log.h"
#include "kox/qos.h"
#include "kox/status.h"

namespace kox::cmdline {
namespace {

// The prefix of every line the option checks and the failure report write to standard error, as in
// "koxqosdefinition: option -q: \"\" is empty".
constexpr const char kProgram[] = "koxqosdefinition";
// Letters followed by ':' take an argument; -m, -b, -a, -r, -V, -h and -? take none, so "-bmar"
// can set all four flags in one word.
constexpr const char kOptions[] = "D:h?q:g:d:u:s:mbarV";

constexpr const char kUsage[] =
    "usage: koxqosdefinition [options]\n"
    "where options are:\n"
    "   -q <QoS>         required; e.g. QOS_CPU_USAGE\n"
    "   -g <group>                 e.g. QOS_MACHINE \n"
    "   -d <description> required; e.g. \"CPU Usage\"\n"
    "   -u <unit>        required; e.g Milliseconds\n"
    "   -s <unit short>            e.g ms\n"
    "flags:\n"
    "   -b \tis a boolean type; send 0 or 1\n"
    "   -m \thas a maximum value: e.g. disks\n"
    "   -a \tis a asychronous data type; e.g. up or down\n"
    "   -r \tredefine an existing QoS\n"
    "   -D <debug level>\n"
    "   -V \tprint version\n";

// Bits of the definition's "flags".
constexpr unsigned kFlagBoolean = 0x1;
// The flags are ORed into Options::flags, so a repeated flag changes nothing and -bmar sends
// 0x1|0x2|0x2000|0x4000 = 24579.
constexpr unsigned kFlagHasMax = 0x2;
constexpr unsigned kFlagAsynchronous = 0x2000;
constexpr unsigned kFlagRedefine = 0x4000;

struct Options {
  const char* qos = nullptr;
  const char* group = nullptr;
  const char* description = nullptr;
  const char* unit = nullptr;
  // Without -s the short unit goes out as an empty text, while a missing -g leaves the group null.
  const char* unit_short = "";
  unsigned flags = 0;
  // Parsed by check.Level in Main; an argument such as "two" stops the run with the usage code.
  const char* debug_arg = nullptr;  // read into `debug` by the checks
  int debug = 0;
  bool version = false;
};

// Scans argv; false for a wrong option, -h or -?.
bool ScanOptions(int argc, char** argv, Options* options) {
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'q': options->qos = optarg; break;
      case 'g': options->group = optarg; break;
      case 'd': options->description = optarg; break;
      case 'u': options->unit = optarg; break;
      case 's': options->unit_short = optarg; break;
      case 'b': options->flags |= kFlagBoolean; break;
      case 'm': options->flags |= kFlagHasMax; break;
      case 'a': options->flags |= kFlagAsynchronous; break;
      case 'r': options->flags |= kFlagRedefine; break;
      case 'D': options->debug_arg = optarg; break;
      case 'V': options->version = true; break;
      default: return false;  // '?', 'h' and anything unexpected
    }
  }
  return true;
}

int Main(int argc, char** argv) {
  Options options;
  const bool scanned = ScanOptions(argc, argv, &options);
  if (int code = EarlyExit(scanned, options.version, kProgram, kUsage);
      code >= 0) {
    return code;
  }
  // The checks run before koxInit, so a bad argument ends the run with one line on standard error
  // and nothing is started, logged or posted.
  OptionCheck check(kProgram);
  check.Level('D', options.debug_arg, &options.debug);
  check.Name('q', options.qos);
  check.Name('d', options.description);
  check.Name('u', options.unit);
  if (!check.ok()) return kExitUsage;
  koxInit();
  koxLogSet("stdout", "qos", options.debug, 0);
  // The trace starts from debug level 1 here, whereas koxqos starts it only above 2.
  if (options.debug > 0) koxTraceLevel(1, 2, 3);
  int status;
  // check.Name only refuses an empty text; an option that is absent gets here, where the usage
  // text is printed and nothing is sent.
  if (options.qos == nullptr || options.description == nullptr ||
      options.unit == nullptr) {
    PrintText(kUsage);
    status = kExitUsage;
  } else {
    BeginPost();
    status = koxQoSSendDefinition(options.qos, options.group,
                                  options.description, options.unit,
                                  options.unit_short, options.flags);
    // A failed post is logged (seen at -D 1), reported in one line on standard error, and its
    // status becomes the exit code, e.g. spooler status 4 gives exit code 4.
    if (status != 0) {
      koxLog(1, "Send QoS definition failed: %s", koxError2Txt(status));
      ReportPostFailure(kProgram, "definition", status);
    }
  }
  // Reached on the usage path as well, because koxInit has already run.
  koxEnd();
  return status;
}

}  // namespace
}  // namespace kox::cmdline

int main(int argc, char** argv) { return kox::cmdline::Main(argc, argv); }
