// Internal interface of the process-wide log.
#ifndef KOX_SRC_LOG_LOG_H_
#define KOX_SRC_LOG_LOG_H_

#include <cstdarg>
#include <ctime>

#include "kox/pds.h"

namespace kox {

// Called once when the log cannot be reopened after a truncation and
// logging stops: the message, the alarm level (4) and the subsystem
// ("1.1"). The bus client installs a hook that posts the alarm. The hook
// runs after the log lock is released, on the thread that truncated.
using LogAlarmHook = void (*)(const char* message, int level,
                              const char* subsystem);

// Installs the hook (NULL removes it). Meant for start-up; thread-safe.
void SetLogAlarmHook(LogAlarmHook hook);

// ---- Behind the exported log functions --------------------------------------
// Safe from any thread; none throws.

// Opens the log as koxLogSet does, or with init as koxLogInit does (level 0,
// no automatic truncation, flags ignored). KOX_OK, or the failure status.
int OpenLog(const char* path, const char* module, int level, int flags,
            bool init) noexcept;
void CloseLog();
// One koxLog line, or one koxLogData line (cut to its bounded size).
void WriteLogLine(int level, const char* format, va_list args) noexcept;
void WriteDataLine(int level, const char* format, va_list args);
// Whether the module filter keeps the lines of module out (never for NULL).
bool LogModuleFiltered(const char* module);
// The previous level.
int SetLogLevel(int level);
int LogLevel();
void SetLogFilter(const char* filter);
void TruncateLog(bool forced) noexcept;
void SetLogSizeLimit(int bytes);
void SetLogInterval(time_t seconds);

// A PDS dumped into the log (pds not NULL): with its title at level, or
// only its elements at the given nesting depth.
void LogPds(PDS* pds, const char* title, int level, int flags);
void LogPdsElements(PDS* pds, int depth, int level, int flags);

}  // namespace kox

#endif  // KOX_SRC_LOG_LOG_H_
