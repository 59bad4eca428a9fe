// plughost: loads one bus plug-in, configures it from a configuration file
// section, calls the basic function of each of its rows once, unloads it
// and exits 0 when every basic function returned 0.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <system_error>

#include "cmdline/getopt.h"
#include "kox/init.h"
#include "kox/internal/c_boundary.h"
#include "kox/log.h"
#include "kox/status.h"
#include "plugin_host.h"

namespace {

namespace ph = kox::plughost;

constexpr char kProgram[] = "plughost";
constexpr char kLogFile[] = "robot/plughost.log";
constexpr int kLogLevel = 3;
constexpr int kLogTruncateBytes = 1024000;
constexpr char kOptions[] = "p:c:s:d:w:Vh";
constexpr char kUsage[] =
    "Usage: %s [-p plugin_path] [-c config path] [-s section name] "
    "[-d loglevel] [-V version] [-h help]\n";

const char* Text(const char* text) { return text != nullptr ? text : "(null)"; }

// Every failed run but a wrong command line ends with one line on standard
// error that says what failed and why; the log tells the rest.
void PrintFailure(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
void PrintFailure(const char* format, ...) {
  std::fprintf(stderr, "%s: ", kProgram);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// Why configure_bus_plugin gave `rc`, in words.
const char* ConfigureFailure(KoxStatus rc) {
  switch (rc) {
    case KOX_ERROR:
      return "the plug-in refused the configuration or gave a broken row "
             "table";
    case KOX_NOT_FOUND:
      return "the library exports neither configureEx nor configure";
    case KOX_OUT_OF_RESOURCES:
      return "out of memory";
    default:
      return koxError2Txt(rc);
  }
}

// What keeps the configuration file `config` from being read, as the end of
// a sentence ("" when it can be read): a plug-in that refused its
// configuration most often could not read it. The file may be a link; what
// it leads to must be a regular file.
std::string ConfigFileProblem(const char* config) {
  std::error_code ec;
  const std::filesystem::file_status status =
      std::filesystem::status(config, ec);
  if (ec) return ec.message();
  if (!std::filesystem::is_regular_file(status)) return "not a regular file";
  std::ifstream in(config, std::ios::binary);
  if (!in) return std::strerror(errno);
  return "";
}

// The log file's folder (robot/) is made when missing; without it nothing
// could be logged. A folder that cannot be made is said on standard error,
// and the run goes on without a log.
void MakeLogFolder() {
  std::error_code ec;
  const std::filesystem::path folder =
      std::filesystem::path(kLogFile).parent_path();
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directory(folder, ec);
    if (ec) {
      PrintFailure("cannot make the folder of the log file %s: %s", kLogFile,
                   ec.message().c_str());
    }
  }
}

void PrintVersion() {
  char build[128];
  std::snprintf(build, sizeof build, "%s [Build %s, %s]", "7.96", "7.96.230",
                "Oct 18 2018");
  std::printf("%s %s\n", kProgram, build);
}

int RunBusPlugin(const char* path, const char* config, const char* section) {
  static constexpr char kConfigureTag[] = "configure_bus_plugin";
  if (path == nullptr || config == nullptr || section == nullptr) {
    // Nothing to run: say which of the three options are missing.
    std::string missing;
    const char* const names[] = {"-p plugin_path", "-c config path",
                                 "-s section name"};
    const char* const given[] = {path, config, section};
    for (int i = 0; i < 3; ++i) {
      if (given[i] != nullptr) continue;
      if (!missing.empty()) missing += ", ";
      missing += names[i];
    }
    PrintFailure("missing %s", missing.c_str());
    return KOX_INVALID_ARGUMENT;
  }
  bus_plugin* plugin = nullptr;
  KoxStatus rc = ph::load_bus_plugin(path, &plugin);
  if (rc != KOX_OK) {
    char reason[1024] = "";
    if (rc == KOX_ERROR) ph::format_last_error(reason, sizeof reason);
    koxLog(1, "(%s) Could not load plugin lib (%s). RC=(%d)", "load_bus_plugin",
           path, rc);
    PrintFailure("could not load the plug-in %s: %s", path,
                 reason[0] != '\0' ? reason : koxError2Txt(rc));
    return rc;
  }
  koxLog(1, "(%s) Loaded plugin lib (%s). Calling 'configure'.", kConfigureTag,
         path);
  rc = ph::set_bus_plugin_config(plugin, config, section);
  if (rc == KOX_OK) rc = ph::configure_bus_plugin(plugin);
  if (rc != KOX_OK) {
    koxLog(1, "(%s) Failed to configure plugin (%s). RC=(%d) Reason=(%s).",
           kConfigureTag, path, rc, koxError2Txt(rc));
    const std::string problem =
        rc == KOX_ERROR ? ConfigFileProblem(config) : std::string();
    if (problem.empty()) {
      PrintFailure(
          "could not configure the plug-in %s with section %s of %s: %s", path,
          section, config, ConfigureFailure(rc));
    } else {
      PrintFailure(
          "could not configure the plug-in %s with section %s of %s: %s; the "
          "configuration file %s cannot be read: %s",
          path, section, config, ConfigureFailure(rc), config, problem.c_str());
    }
    ph::unload_bus_plugin(plugin, 1);
    return rc;
  }
  const bus_plugin_entry* rows = nullptr;
  uint64_t count = 0;
  ph::get_bus_plugin_entries(plugin, &rows, &count);
  koxLog(3,
         "(%s) Successfully configured module (%s) and loaded callbacks. "
         "Count is now (%ld).",
         kConfigureTag, path, static_cast<long>(count));
  KoxStatus all = KOX_OK;
  uint64_t ran = 0;
  uint64_t failed = 0;
  const bus_plugin_entry* first_failed = nullptr;
  KoxStatus first_result = KOX_OK;
  for (uint64_t i = 0; i < count; ++i) {
    const bus_plugin_entry& row = rows[i];
    if (row.basic == nullptr) {
      koxLog(1, "Bus Plugin Callback at index (%d) is undefined! Error=(%s)",
             static_cast<int>(i), koxError2Txt(KOX_NOT_FOUND));
      continue;
    }
    KoxStatus result = row.basic();
    ++ran;
    if (result == KOX_TEMP_OUT_OF_RESOURCES) {
      koxLog(3, "Bus Plugin Callback(%s) : Execute Basic Function. Waiting.",
             Text(row.name));
    } else {
      koxLog(3, "Bus Plugin Callback(%s) : Execute Basic Function. RC=%d",
             Text(row.name), result);
    }
    all |= result;
    if (result != KOX_OK && failed++ == 0) {
      first_failed = &row;
      first_result = result;
    }
  }
  if (first_failed != nullptr) {
    PrintFailure(
        "%llu of %llu basic functions of the plug-in %s failed; the first, "
        "of row %s, returned %d (%s)",
        static_cast<unsigned long long>(failed),
        static_cast<unsigned long long>(ran), path, Text(first_failed->name),
        first_result, koxError2Txt(first_result));
  }
  ph::unload_bus_plugin(plugin, 1);
  return all != KOX_OK ? KOX_ERROR : KOX_OK;
}

// An exception that reached main: logged as the library logs one stopped
// at its boundary, and said on standard error like any failed run.
void LogStoppedRun(const char* function,
                   const std::exception* caught) noexcept {
  kox::LogBoundaryException(function, caught);
  if (dynamic_cast<const std::bad_alloc*>(caught) != nullptr) {
    PrintFailure("out of memory");
  } else {
    PrintFailure("stopped by an exception: %s",
                 caught != nullptr ? caught->what() : "unknown exception");
  }
}

int Run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-V") == 0) {
      PrintVersion();
      return 0;
    }
  }
  koxInit();
  MakeLogFolder();
  koxLogSet(kLogFile, kProgram, kLogLevel, KOX_LOG_THREAD_ID);
  koxLogTruncateSize(kLogTruncateBytes);

  const char* path = nullptr;
  const char* config = nullptr;
  const char* section = nullptr;
  int level = -1;
  int option = 0;
  while ((option = kox::cmdline::getopt(argc, argv, kOptions)) != -1) {
    switch (option) {
      case 'p':
        path = kox::cmdline::optarg;
        break;
      case 'c':
        config = kox::cmdline::optarg;
        break;
      case 's':
        section = kox::cmdline::optarg;
        break;
      case 'd':
        level = std::atoi(kox::cmdline::optarg);
        break;
      case 'w':
        break;
      default:
        std::printf(kUsage, argv[0]);
        return 1;
    }
  }
  if (level != -1) koxLogSetLevel(level);

  koxLog(1, "Started plughost.");
  koxLog(1, "Loglevel = %d", level);
  if (level > 4) koxLog(4, "-- DEBUG LOGGING ENABLED ---");
  koxLog(3, "-- KOX_ROOT=%s -- ", Text(std::getenv("KOX_ROOT")));
  koxLog(3, "-- PATH=%s --", Text(std::getenv("PATH")));
  koxLog(3, "-- Plugin Path = (%s)", Text(path));
  koxLog(3, "-- Config Path = (%s)", Text(config));
  koxLog(3, "-- Section Name = (%s)", Text(section));

  return RunBusPlugin(path, config, section);
}

}  // namespace

// No exception leaves the program: 8 when memory ran out, 1 for any other.
int main(int argc, char** argv) {
  return kox::StatusBoundary(
      kProgram, [&] { return Run(argc, argv); }, LogStoppedRun);
}
