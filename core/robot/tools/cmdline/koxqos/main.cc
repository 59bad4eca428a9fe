// koxqos: sends one QoS sample from a shell (a value, the NULL sample, or
// the time elapsed between a run with -b and a run with -e), optionally
// filed under a configuration item. The exit code is the status of the
// post or a small local code.
#include <cerrno>
#include <chrono>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "cmdline/getopt.h"
#include "common/sender.h"
#include "kox/ci.h"
#include "kox/init.h"
#include "kox/log.h"
#include "kox/qos.h"
#include "kox/internal/regular_file.h"
#include "kox/status.h"

namespace kox::cmdline {
namespace {

constexpr const char kProgram[] = "koxqos";
constexpr const char kOptions[] = "D:h?b:e:q:s:t:i:m:v:naT:N:M:R:V";

constexpr const char kUsage[] =
    "usage: koxqos [required] [optional] [ci extensions]\n"
    "where required are:\n"
    "   -q <QoS>\n"
    "   -s <source>\n"
    "   -t <target>\n"
    "   -v <value>\tignored when you use -b or -e\n"
    "   -i <inteval>\n"
    "where optional are:\n"
    "   -n \tsend NULL instead of value\n"
    "   -b <tag>\tbegin a new timer; ignore all other options\n"
    "   -e <tag>\tend timer; used together with the other options\n"
    "   -m <value>\tmax value\n"
    "   -D <debug level>\n"
    "   -V \tprint version\n"
    "where configuration item extensions are:\n"
    "   -T <type>\n"
    "   -N <name>\n"
    "   -M <metric>\n"
    "   -R <remote system>\tlocal system if not set\n";

// Exit codes of local failures.
constexpr int kExitNoSampleRate = 2;
constexpr int kExitMissingRequired = 3;

// The timer file's name is built in a buffer of this size.
constexpr size_t kTimerNameSize = 2048;

struct Options {
  std::optional<std::string> qos, source, target, begin_tag, end_tag;
  std::optional<std::string> ci_type, ci_name, metric, remote;
  // The arguments of -v, -m, -i and -D as given (the last of each), read
  // into the numbers below by CheckOptions.
  const char* value_arg = nullptr;
  const char* max_arg = nullptr;
  const char* interval_arg = nullptr;
  const char* debug_arg = nullptr;
  double value = 0.0;
  double max = 0.0;
  long interval = 0;
  int debug = 0;
  bool null_sample = false;
  bool asynchronous = false;
  bool version = false;
};

bool NonEmpty(const std::optional<std::string>& text) {
  return text.has_value() && !text->empty();
}

// Scans argv; false for a wrong option, -h or -?.
bool ScanOptions(int argc, char** argv, Options* options) {
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'q': options->qos = optarg; break;
      case 's': options->source = optarg; break;
      case 't': options->target = optarg; break;
      case 'v': options->value_arg = optarg; break;
      case 'i': options->interval_arg = optarg; break;
      case 'm': options->max_arg = optarg; break;
      case 'n': options->null_sample = true; break;
      case 'a': options->asynchronous = true; break;
      case 'b': options->begin_tag = optarg; break;
      case 'e': options->end_tag = optarg; break;
      case 'D': options->debug_arg = optarg; break;
      case 'V': options->version = true; break;
      case 'T': options->ci_type = optarg; break;
      case 'N': options->ci_name = optarg; break;
      case 'M': options->metric = optarg; break;
      case 'R': options->remote = optarg; break;
      default: return false;  // '?', 'h' and anything unexpected
    }
  }
  return true;
}

const char* Arg(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// Reads the number options and checks the names a sample needs; false
// (after the line on standard error) when one is wrong. A run with -b
// ignores every option but -D.
bool CheckOptions(Options* options) {
  OptionCheck check(kProgram);
  check.Level('D', options->debug_arg, &options->debug);
  if (!options->begin_tag) {
    check.Name('q', Arg(options->qos));
    check.Name('s', Arg(options->source));
    check.Name('t', Arg(options->target));
    check.Real('v', options->value_arg, &options->value);
    check.Whole('i', options->interval_arg, &options->interval);
    check.Real('m', options->max_arg, &options->max);
  }
  return check.ok();
}

constexpr char kTimerSuffix[] = ".dta";

// A tag names a file in the working folder: it must be a plain file name
// whose timer file name fits the name buffer whole. What is wrong with
// `tag`, or nullptr when it will do.
const char* TagProblem(const std::string& tag) {
  if (tag.empty()) return "it is empty";
  if (tag.find_first_of("/\\") != std::string::npos)
    return "it holds a path separator";
  if (tag == "." || tag == "..") return "it names a folder";
  if (tag.size() + sizeof kTimerSuffix > kTimerNameSize)
    return "it is too long";
  return nullptr;
}

// False, after logging why, when `tag` cannot name a timer file.
bool CheckTag(const std::string& tag) {
  const char* problem = TagProblem(tag);
  if (problem == nullptr) return true;
  koxLog(0, "bad timer tag \"%.80s%s\": %s", tag.c_str(),
         tag.size() > 80 ? "..." : "", problem);
  return false;
}

// The timer file of a tag TagProblem accepted.
std::string TimerFileName(const std::string& tag) { return tag + kTimerSuffix; }

struct WallClock {
  int64_t seconds;
  int64_t microseconds;  // within the second
};

WallClock Now() {
  auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return {since_epoch / 1000000, since_epoch % 1000000};
}

// Writes the begin time: seconds since 1970, '.', and the milliseconds of
// that second times 1000 as six digits. Only a regular file is written (a
// link is not followed). false when the file could not be written whole.
bool WriteTimerFile(const std::string& path) {
  WallClock now = Now();
  char text[64];
  int length = std::snprintf(
      text, sizeof text, "%lld.%06lld", static_cast<long long>(now.seconds),
      static_cast<long long>(now.microseconds / 1000 * 1000));
  return length > 0 && static_cast<size_t>(length) < sizeof text &&
         _koxWriteRegularFile(path.c_str(), text,
                              static_cast<size_t>(length)) != 0;
}

// The begin time of the timer file, which is deleted; -1.0 when there is
// none to read. Anything but a regular file at the name is left alone
// (logged, and taken as no timer file).
double TakeTimerFile(const std::string& path) {
  char text[128];
  int64_t length = _koxTakeRegularFile(path.c_str(), text, sizeof text - 1);
  if (length < 0) {
    if (errno == ELOOP || errno == EISDIR || errno == EINVAL) {
      koxLog(0, "timer file %s is not a regular file; left as it is",
             path.c_str());
    } else if (errno != ENOENT) {
      koxLog(0, "cannot read timer file %s", path.c_str());
    }
    return -1.0;
  }
  const char* start = text;
  const char* end = text + length;
  while (start < end && (*start == ' ' || *start == '\t' || *start == '\n' ||
                         *start == '\r')) {
    ++start;
  }
  double begin = -1.0;
  if (std::from_chars(start, end, begin).ec != std::errc()) return -1.0;
  return begin;
}

// Milliseconds from `begin` (seconds since 1970) to now, truncated; nothing
// when `begin` is not a begin time (below 0, not a number) or lies so far
// from now that the milliseconds do not fit an int: such a timer file is
// taken as unreadable.
std::optional<int> ElapsedMilliseconds(double begin, WallClock now) {
  if (!(begin >= 0.0)) return std::nullopt;
  double elapsed = (now.microseconds / 1000000.0 +
                    static_cast<double>(now.seconds) - begin) *
                   1000;
  if (!(elapsed > static_cast<double>(INT_MIN) - 1.0 &&
        elapsed < static_cast<double>(INT_MAX) + 1.0))
    return std::nullopt;
  return static_cast<int>(elapsed);
}

int Run(const Options& options) {
  koxInit();
  koxSetVarStr(KOX_VAR_PROBE_ID, kProgram);
  koxLogSet("stdout", "qos", options.debug, 0);
  if (options.debug > 2) koxTraceLevel(1, 2, 3);

  if (options.begin_tag) {
    if (!CheckTag(*options.begin_tag)) return kExitUsage;
    std::string path = TimerFileName(*options.begin_tag);
    if (!WriteTimerFile(path)) {
      const int error = errno;
      koxLog(0, "failed to write timer file %s", path.c_str());
      PrintError(kProgram, "cannot write the timer file %s: %s", path.c_str(),
                 error == ELOOP    ? "it is a symbolic link"
                 : error == EINVAL ? "it is not a regular file"
                                   : std::strerror(error));
      return kExitUsage;
    }
    return 0;
  }

  double begin = -1.0;
  if (options.end_tag) {
    if (!CheckTag(*options.end_tag)) return kExitUsage;
    begin = TakeTimerFile(TimerFileName(*options.end_tag));
  }

  if (!options.qos || !options.source || !options.target)
    return kExitMissingRequired;

  QoSHandle* handle = nullptr;
  if (options.asynchronous) {
    handle = koxQoSCreateAsynch(options.qos->c_str(), options.source->c_str(),
                                options.max);
  } else if (options.interval <= 0 || options.interval > INT_MAX) {
    // An interval beyond the range of the sample rate counts as unset
    // rather than being wrapped into some other rate.
    koxLog(0, "sample rate is not set!");
    return kExitNoSampleRate;
  } else {
    handle = koxQoSCreate(options.qos->c_str(), options.source->c_str(),
                          static_cast<int>(options.interval), options.max);
  }
  if (handle == nullptr) {
    koxLog(0, "failed to create QoS handle");
    // The names and the rate were checked: memory is what was missing.
    PrintError(kProgram, "could not create the QoS handle: out of memory");
    return kExitUsage;
  }

  CiHandle* item = nullptr;
  if (NonEmpty(options.ci_type) && NonEmpty(options.ci_name)) {
    PrepareStoreRoot();
    if (NonEmpty(options.remote)) {
      item = ciOpenRemoteDevice(options.ci_type->c_str(),
                                options.ci_name->c_str(),
                                options.remote->c_str(), nullptr, nullptr);
    } else {
      item = ciOpenLocalDevice(options.ci_type->c_str(),
                               options.ci_name->c_str());
    }
  }
  if (item != nullptr && options.metric)
    ciBindQoS(item, handle, options.metric->c_str());

  const char* target = options.target->c_str();
  std::optional<int> elapsed;
  if (!options.null_sample) elapsed = ElapsedMilliseconds(begin, Now());
  int status;
  BeginPost();
  if (options.null_sample) {
    status = koxQoSSendNull(handle, target);
  } else if (elapsed) {
    koxQoSSetSampletime(handle, static_cast<int64_t>(begin));
    koxLog(1, "time = %ld ms", static_cast<long>(*elapsed));
    status = koxQoSSendValue(handle, target, *elapsed);
  } else {
    status = koxQoSSendValueStdev(handle, target, options.value, 0.0);
  }
  if (status != 0) {
    koxLog(1, "Send QoS failed: %s", koxError2Txt(status));
    ReportPostFailure(kProgram, "sample", status);
  }

  ciUnBindQoS(handle);
  if (item != nullptr) ciClose(item);
  koxQoSFree(handle);
  return status;
}

int Main(int argc, char** argv) {
  Options options;
  const bool scanned = ScanOptions(argc, argv, &options);
  if (int code = EarlyExit(scanned, options.version, kProgram, kUsage);
      code >= 0) {
    return code;
  }
  if (!CheckOptions(&options)) return kExitUsage;
  int status = Run(options);
  koxEnd();
  return status;
}

}  // namespace
}  // namespace kox::cmdline

int main(int argc, char** argv) { return kox::cmdline::Main(argc, argv); }
