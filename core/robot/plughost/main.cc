// plughost: loads one bus plug-in, configures it from a configuration file
// section, calls the basic function of each of its rows once, unloads it
// and exits 0 when every basic function returned 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmdline/getopt.h"
#include "kox/init.h"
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

void PrintVersion() {
  char build[128];
  std::snprintf(build, sizeof build, "%s [Build %s, %s]", "7.96", "7.96.230",
                "Oct 18 2018");
  std::printf("%s %s\n", kProgram, build);
}

int RunBusPlugin(const char* path, const char* config, const char* section) {
  static constexpr char kConfigureTag[] = "configure_bus_plugin";
  if (path == nullptr || config == nullptr || section == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  bus_plugin* plugin = nullptr;
  KoxStatus rc = ph::load_bus_plugin(path, &plugin);
  if (rc != KOX_OK) {
    koxLog(1, "(%s) Could not load plugin lib (%s). RC=(%d)", "load_bus_plugin",
           path, rc);
    return rc;
  }
  koxLog(1, "(%s) Loaded plugin lib (%s). Calling 'configure'.", kConfigureTag,
         path);
  rc = ph::set_bus_plugin_config(plugin, config, section);
  if (rc == KOX_OK) rc = ph::configure_bus_plugin(plugin);
  if (rc != KOX_OK) {
    koxLog(1, "(%s) Failed to configure plugin (%s). RC=(%d) Reason=(%s).",
           kConfigureTag, path, rc, koxError2Txt(rc));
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
  for (uint64_t i = 0; i < count; ++i) {
    const bus_plugin_entry& row = rows[i];
    if (row.basic == nullptr) {
      koxLog(1, "Bus Plugin Callback at index (%d) is undefined! Error=(%s)",
             static_cast<int>(i), koxError2Txt(KOX_NOT_FOUND));
      continue;
    }
    KoxStatus result = row.basic();
    if (result == KOX_TEMP_OUT_OF_RESOURCES) {
      koxLog(3, "Bus Plugin Callback(%s) : Execute Basic Function. Waiting.",
             Text(row.name));
    } else {
      koxLog(3, "Bus Plugin Callback(%s) : Execute Basic Function. RC=%d",
             Text(row.name), result);
    }
    all |= result;
  }
  ph::unload_bus_plugin(plugin, 1);
  return all != KOX_OK ? KOX_ERROR : KOX_OK;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-V") == 0) {
      PrintVersion();
      return 0;
    }
  }
  koxInit();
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
