// The exported log functions.
#include <cstdarg>
#include <ctime>

#include "kox/log.h"
#include "kox/pds.h"
#include "log/log.h"

extern "C" {

int koxLogSet(const char* path, const char* module, int level, int flags) {
  return kox::OpenLog(path, module, level, flags, false);
}

int koxLogInit(const char* path, const char* module) {
  return kox::OpenLog(path, module, 0, 0, true);
}

void koxLogClose(void) { kox::CloseLog(); }

int koxLog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kox::WriteLogLine(level, format, args);
  va_end(args);
  return 0;
}

int koxLogModule(int level, const char* module, const char* format, ...) {
  if (kox::LogModuleFiltered(module)) return 0;
  va_list args;
  va_start(args, format);
  kox::WriteLogLine(level, format, args);
  va_end(args);
  return 0;
}

void koxLogData(int level, void*, void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kox::WriteDataLine(level, format, args);
  va_end(args);
}

void koxLogPds(PDS* pds, const char* title, int level, int flags) {
  if (pds != nullptr) kox::LogPds(pds, title, level, flags);
}

void _koxLogPds(PDS* pds, int depth, int level, int flags) {
  if (pds != nullptr) kox::LogPdsElements(pds, depth, level, flags);
}

int koxLogSetLevel(int level) { return kox::SetLogLevel(level); }

int koxLogGetLevel(void) { return kox::LogLevel(); }

void koxLogInfo(char* name, int* level, int* third) {
  if (name != nullptr) name[0] = '\0';
  if (level != nullptr) *level = kox::LogLevel();
  if (third != nullptr) *third = -1;
}

void koxLogSetModule(const char* filter) { kox::SetLogFilter(filter); }

void koxLogTruncate(void) { kox::TruncateLog(false); }

void koxLogTruncateNow(void) { kox::TruncateLog(true); }

void koxLogTruncateSize(int bytes) { kox::SetLogSizeLimit(bytes); }

void koxLogTruncateTime(time_t seconds) { kox::SetLogInterval(seconds); }

}  // extern "C"
