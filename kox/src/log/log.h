// Internal interface of the process-wide log.
#ifndef KOX_SRC_LOG_LOG_H_
#define KOX_SRC_LOG_LOG_H_

namespace kox {

// Called once when the log cannot be reopened after a truncation and
// logging stops: the message, the alarm level (4) and the subsystem
// ("1.1"). The bus client installs a hook that posts the alarm. The hook
// runs after the log lock is released, on the thread that truncated.
using LogAlarmHook = void (*)(const char* message, int level,
                              const char* subsystem);

// Installs the hook (NULL removes it). Meant for start-up; thread-safe.
void SetLogAlarmHook(LogAlarmHook hook);

}  // namespace kox

#endif  // KOX_SRC_LOG_LOG_H_
