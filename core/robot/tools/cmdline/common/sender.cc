#include "common/sender.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kox/log.h"
#include "kox/pds.h"
#include "kox/request.h"

namespace kox::cmdline {
namespace {

constexpr const char kVersion[] = "7.96";
constexpr const char kBuild[] = "7.96.230";
constexpr const char kBuildDate[] = "Oct 18 2018";

// Seconds the controller is given to answer "get_info".
constexpr int kGetInfoTimeout = 10;

}  // namespace

void PrintVersion(const char* program) {
  std::printf("%s %s [Build %s, %s]\n", program, kVersion, kBuild,
              kBuildDate);
}

void PrintText(const char* text) { std::fputs(text, stdout); }

int EarlyExit(bool scanned, bool version, const char* program,
              const char* usage) {
  if (!scanned) {
    PrintText(usage);
    return kExitUsage;
  }
  if (version) {
    PrintVersion(program);
    return 0;
  }
  return -1;
}

long ParseLong(const char* text) {
  if (text == nullptr) return 0;
  int saved = errno;
  long value = std::strtol(text, nullptr, 10);  // saturates at LONG_MIN/MAX
  errno = saved;
  return value;
}

int ParseInt(const char* text) {
  long value = ParseLong(text);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

double ParseDouble(const char* text) {
  if (text == nullptr) return 0.0;
  int saved = errno;
  double value = std::strtod(text, nullptr);
  errno = saved;
  return value;
}

bool IsUsableRoot(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

void PrepareStoreRoot() {
  const char* root = std::getenv("KOX_ROOT");
  if (root != nullptr && *root != '\0') {
    koxLog(1, "KOX_ROOT=%s", root);
    return;
  }
  PDS* reply = nullptr;
  if (koxNamedRequest("controller", "get_info", nullptr, &reply,
                      kGetInfoTimeout) == 0 &&
      reply != nullptr) {
    char* workdir = nullptr;
    // The controller is the robot's own authority on its working folder;
    // still, only a plain absolute path becomes the store's root.
    if (pdsGet_CPCH(reply, "workdir", &workdir) == 0 && workdir != nullptr &&
        IsUsableRoot(workdir)) {
      std::string setting = std::string("KOX_ROOT=") + workdir;
      koxLog(1, "setting %s", setting.c_str());
      setenv("KOX_ROOT", workdir, 1);
    }
  }
  pdsDelete(reply);
}

}  // namespace kox::cmdline
