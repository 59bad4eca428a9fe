// The exported log functions. Each leaves errno as the caller had it, on
// every way out: a caller logs a failure and then still acts on its errno.
#include <cerrno>
#include <cstdarg>
#include <ctime>

#include "kox/log.h"
#include "kox/pds.h"
#include "log/log.h"

namespace {

// Puts the caller's errno back when the call returns.
class KeepErrno {
 public:
  KeepErrno() = default;
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;
  // The destructor runs after the return value is computed, so any errno set by the work is undone
  // on every return path.
  ~KeepErrno() { errno = saved_; }

 private:
  // This is read when the object is made, which each function does first, so it holds the caller's
  // errno on entry.
  const int saved_ = errno;
};

}  // namespace

extern "C" {

int koxLogSet(const char* path, const char* module, int level, int flags) {
  KeepErrno keep;
  return kox::OpenLog(path, module, level, flags, false);
}

int koxLogInit(const char* path, const char* module) {
  KeepErrno keep;
  return kox::OpenLog(path, module, 0, 0, true);
}

void koxLogClose(void) {
  KeepErrno keep;
  kox::CloseLog();
}

int koxLog(int level, const char* format, ...) {
  KeepErrno keep;
  va_list args;
  va_start(args, format);
  kox::WriteLogLine(level, format, args);
  va_end(args);
  return 0;
}

// A null module is never filtered. The module name is not put into the line; the line carries the
// module given when the log was opened.
int koxLogModule(int level, const char* module, const char* format, ...) {
  KeepErrno keep;
  if (kox::LogModuleFiltered(module)) return 0;
  va_list args;
  va_start(args, format);
  kox::WriteLogLine(level, format, args);
  va_end(args);
  return 0;
}

void koxLogData(int level, void*, void*, const char* format, ...) {
  KeepErrno keep;
  va_list args;
  va_start(args, format);
  kox::WriteDataLine(level, format, args);
  va_end(args);
}

void koxLogPds(PDS* pds, const char* title, int level, int flags) {
  KeepErrno keep;
  if (pds != nullptr) kox::LogPds(pds, title, level, flags);
}

void _koxLogPds(PDS* pds, int depth, int level, int flags) {
  KeepErrno keep;
  if (pds != nullptr) kox::LogPdsElements(pds, depth, level, flags);
}

int koxLogSetLevel(int level) {
  KeepErrno keep;
  return kox::SetLogLevel(level);
}

int koxLogGetLevel(void) {
  KeepErrno keep;
  return kox::LogLevel();
}

// Only level reports real state: name is set to an empty text and third to -1. Null pointers are
// skipped.
void koxLogInfo(char* name, int* level, int* third) {
  KeepErrno keep;
  if (name != nullptr) name[0] = '\0';
  if (level != nullptr) *level = kox::LogLevel();
  if (third != nullptr) *third = -1;
}

void koxLogSetModule(const char* filter) {
  KeepErrno keep;
  kox::SetLogFilter(filter);
}

// The log is moved aside only when due by size or age and automatic truncation is on.
void koxLogTruncate(void) {
  KeepErrno keep;
  kox::TruncateLog(false);
}

// Forced: the log is moved aside regardless of the no-truncate flag, its size and its age.
void koxLogTruncateNow(void) {
  KeepErrno keep;
  kox::TruncateLog(true);
}

// The limit is kept as unsigned, so -1 becomes 4294967295. It applies only while the interval is
// zero or less.
void koxLogTruncateSize(int bytes) {
  KeepErrno keep;
  kox::SetLogSizeLimit(bytes);
}

// A value above zero makes the check go by age instead of size.
void koxLogTruncateTime(time_t seconds) {
  KeepErrno keep;
  kox::SetLogInterval(seconds);
}

}  // extern "C"
