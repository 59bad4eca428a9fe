// The process-wide log (first cut: lines go to the chosen file).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "kox/log.h"
#include "platform/platform.h"

namespace {
FILE* g_stream = nullptr;
int g_level = 0;
char g_module[64] = "kox";
kox::plat::Mutex& Lock() {
  static auto* mu = new kox::plat::Mutex;
  return *mu;
}
}  // namespace

extern "C" {

KOX_API int koxLogSet(const char* path, const char* module, int level,
                      int flags) {
  if (path == nullptr) return 3;
  std::scoped_lock lock(Lock());
  std::snprintf(g_module, sizeof g_module, "%s", module ? module : "kox");
  if (g_stream && g_stream != stdout) std::fclose(g_stream);
  g_level = level % 10;
  g_stream = std::strcmp(path, "stdout") == 0
                 ? stdout
                 : std::fopen(path, (flags & 2) ? "w" : "a+");
  return 0;
}

KOX_API int koxLogInit(const char* path, const char* module) {
  return koxLogSet(path, module, 10, 1);
}

KOX_API void koxLogClose(void) {
  std::scoped_lock lock(Lock());
  if (g_stream && g_stream != stdout) {
    std::fclose(g_stream);
    g_stream = nullptr;
  }
}

KOX_API int koxLog(int level, const char* format, ...) {
  if (level < 0) level = 0;
  if (format == nullptr || g_level < level) return 0;
  std::scoped_lock lock(Lock());
  if (g_stream == nullptr) return 0;
  std::fprintf(g_stream, "%s: ", g_module);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(g_stream, format, ap);
  va_end(ap);
  size_t n = std::strlen(format);
  if (n == 0 || format[n - 1] != '\n') std::fputc('\n', g_stream);
  std::fflush(g_stream);
  return 0;
}

KOX_API int koxLogModule(int level, const char* module, const char* format,
                         ...) {
  (void)module;
  if (level < 0) level = 0;
  if (format == nullptr || g_level < level) return 0;
  std::scoped_lock lock(Lock());
  if (g_stream == nullptr) return 0;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(g_stream, format, ap);
  va_end(ap);
  std::fputc('\n', g_stream);
  std::fflush(g_stream);
  return 0;
}

KOX_API void koxLogData(int level, void*, void*, const char* format, ...) {
  if (format == nullptr || g_level < level) return;
  std::scoped_lock lock(Lock());
  if (g_stream == nullptr) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(g_stream, format, ap);
  va_end(ap);
  std::fflush(g_stream);
}

KOX_API int koxLogSetLevel(int level) {
  int old = g_level;
  g_level = level % 10;
  return old;
}

KOX_API int koxLogGetLevel(void) { return g_level; }

KOX_API void koxLogInfo(char* name, int* level, int* third) {
  if (name) name[0] = '\0';
  if (level) *level = g_level;
  if (third) *third = -1;
}

KOX_API void koxLogSetModule(const char*) {}
KOX_API void koxLogTruncate(void) {}
KOX_API void koxLogTruncateNow(void) {}
KOX_API void koxLogTruncateSize(int) {}
KOX_API void koxLogTruncateTime(time_t) {}

}  // extern "C"
