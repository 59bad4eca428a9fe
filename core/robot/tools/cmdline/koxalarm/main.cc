// koxalarm: sends one alarm from a shell, marked as a test alarm, with or
// without a configuration item. The exit code is the status of the alarm
// post, or a small local code.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline/getopt.h"
#include "common/sender.h"
#include "kox/alarm.h"
#include "kox/ci.h"
#include "kox/csl.h"
#include "kox/init.h"
#include "kox/internal/test_alarm.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "kox/request.h"
#include "kox/status.h"

namespace kox::cmdline {
namespace {

constexpr const char kProgram[] = "koxalarm";
constexpr const char kOptions[] = "S:il:c:s:d:1:2:3:4:5:t:n:m:v:a:V";

constexpr const char kUsage[] =
    "usage: koxalarm [options] message-string\n"
    "where options are:\n"
    "   -l <severity level>\n"
    "   -s <subsystem id>\n"
    "   -c <checkpoint id>\n"
    "   -d <debug level>\n"
    "   -S <source/hostname>\n"
    "   -i \treturn message-id\n"
    "   -1 <custom1>\n"
    "   -2 <custom2>\n"
    "   -3 <custom3>\n"
    "   -4 <custom4>\n"
    "   -5 <custom5>\n"
    "   -t <CI type>\n"
    "   -n <CI name>\n"
    "   -m <CI metric>\n"
    "   -a <alarm token>\n"
    "   -v <message values e.g. key1=val1;key2=val2...>\n"
    "   -V \tprint version\n";

constexpr int kExitNoMemory = 1;
// The status the alarm call gives for a level outside 0..5; the program
// gives it without starting the library.
constexpr int kExitBadLevel = 3;
constexpr long kMaxLevel = 5;

struct Options {
  // The arguments of -l and -d as given (the last of each), read into
  // `level` and `debug` by the checks.
  const char* level_arg = nullptr;
  const char* debug_arg = nullptr;
  long level = 1;
  const char* subsystem = "1.1";
  const char* checkpoint = nullptr;
  int debug = 0;
  const char* source = nullptr;
  bool print_id = false;
  const char* custom[5] = {};
  const char* ci_type = nullptr;
  const char* ci_name = nullptr;
  const char* metric = nullptr;
  const char* token = nullptr;
  const char* values = nullptr;
  bool version = false;
};

bool NonEmpty(const char* text) { return text != nullptr && *text != '\0'; }

// Scans argv; false for a wrong option, -h or -?.
bool ScanOptions(int argc, char** argv, Options* options) {
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'l': options->level_arg = optarg; break;
      case 's': options->subsystem = optarg; break;
      case 'c': options->checkpoint = optarg; break;
      case 'd': options->debug_arg = optarg; break;
      case 'S': options->source = optarg; break;
      case 'i': options->print_id = true; break;
      case '1': case '2': case '3': case '4': case '5':
        options->custom[c - '1'] = optarg;
        break;
      case 't': options->ci_type = optarg; break;
      case 'n': options->ci_name = optarg; break;
      case 'm': options->metric = optarg; break;
      case 'a': options->token = optarg; break;
      case 'v': options->values = optarg; break;
      case 'V': options->version = true; break;
      default: return false;  // '?', 'h' and anything unexpected
    }
  }
  return true;
}

// The suppression key "y+000000000#<checkpoint>", in a buffer sized to
// hold the whole checkpoint id.
std::string SuppressionKey(const char* checkpoint) {
  std::vector<char> buffer(KOX_SUPP_KEY_MIN_SIZE + 1 +
                           std::strlen(checkpoint));
  koxSuppToStr(buffer.data(), buffer.size(), 0, 0, 0, checkpoint);
  return buffer.data();
}

// Splits "key1=val1;key2=val2..." into *values (left NULL when there is no
// token). false when the PDS cannot be made.
bool MakeValues(const char* text, PDS** values) {
  *values = nullptr;
  CslTable table = cslStrTokTable(text, std::strlen(text), ";");
  if (table == nullptr) return true;
  bool ok = true;
  if (table[0] != nullptr) {
    *values = pdsCreate();
    if (*values == nullptr) {
      ok = false;
    } else {
      for (CslTable row = table; *row != nullptr; ++row) {
        if (**row == '\0') continue;
        char* equals = std::strchr(*row, '=');
        if (equals == nullptr) {
          pdsPut_PCH(*values, *row, nullptr);  // a key with no value
        } else {
          std::string key(*row, equals);
          pdsPut_PCH(*values, key.c_str(), equals + 1);
        }
      }
    }
  }
  cslTblFree(table);
  return ok;
}

int Main(int argc, char** argv) {
  Options options;
  const bool scanned = ScanOptions(argc, argv, &options);
  if (int code = EarlyExit(scanned, options.version, kProgram, kUsage);
      code >= 0) {
    return code;
  }
  if (optind >= argc) {
    PrintText(kUsage);
    return kExitUsage;
  }
  const char* message = argv[optind];
  OptionCheck check(kProgram);
  check.Whole('l', options.level_arg, &options.level);
  check.Level('d', options.debug_arg, &options.debug);
  if (!check.ok()) return kExitUsage;
  if (options.level < 0 || options.level > kMaxLevel) {
    PrintError(kProgram,
               "option -l: level %ld is outside 0 to %ld: nothing sent",
               options.level, kMaxLevel);
    return kExitBadLevel;
  }

  koxInit();
  if (options.debug != 0) koxLogSet("stdout", "koxalarm", options.debug, 0);

  std::string suppression;
  if (options.checkpoint != nullptr)
    suppression = SuppressionKey(options.checkpoint);

  PDS* values = nullptr;
  if (NonEmpty(options.values) && !MakeValues(options.values, &values)) {
    std::printf("Out of memory error\n");
    PrintError(kProgram, "no memory for the message values");
    koxEnd();
    return kExitNoMemory;
  }

  CiHandle* item = nullptr;
  if (NonEmpty(options.ci_type) && NonEmpty(options.ci_name)) {
    PrepareStoreRoot();
    if (NonEmpty(options.source)) {
      item = ciOpenRemoteDevice(options.ci_type, options.ci_name,
                                options.source, nullptr, nullptr);
    } else {
      item = ciOpenLocalDevice(options.ci_type, options.ci_name);
    }
  }

  kox::_ciSetTestAlarm();
  char* id = nullptr;
  BeginPost();
  int status = ciAlarmEx(
      item, options.metric, message, static_cast<int>(options.level),
      options.checkpoint != nullptr ? suppression.c_str() : nullptr,
      options.subsystem, options.source, options.token, values,
      options.custom[0], options.custom[1], options.custom[2],
      options.custom[3], options.custom[4], &id);
  koxLog(1, "koxAlarm returned %d", status);
  if (status != 0) ReportPostFailure(kProgram, "alarm", status);
  if (options.print_id && id != nullptr) {
    std::printf("%s", id);
    std::fflush(stdout);
  }
  koxFree(id);

  if (item != nullptr) ciClose(item);
  pdsDelete(values);
  koxEnd();
  return status;
}

}  // namespace
}  // namespace kox::cmdline

int main(int argc, char** argv) { return kox::cmdline::Main(argc, argv); }
