/* Schedules, stopwatch timers and sleeping. */
#ifndef KOX_TIMER_H
#define KOX_TIMER_H

#include <stdint.h>
#include <time.h>

#include "kox/export.h"

KOX_EXTERN_C_BEGIN

/* A stopwatch owned by the caller (often embedded in another record).
 * Calendar stamps are local time in seconds since the epoch plus the
 * milliseconds of that second times 1000; the counters are readings of the
 * high-resolution counter. A timer is started when start_sec or start_usec
 * is not 0, and stopped when stop_sec or stop_usec is not 0. A zeroed record
 * is a timer that was never started. */
typedef struct KoxTimer {
  int32_t start_sec;
  int32_t start_usec;
  int32_t stop_sec;
  int32_t stop_usec;
  int64_t start_counter;
  int64_t stop_counter;
} KoxTimer;

/* Clears the record and starts it. NULL does nothing. */
KOX_API void koxTimerStart(KoxTimer *timer);

/* Stops a started timer; NULL or a timer never started does nothing. */
KOX_API void koxTimerStop(KoxTimer *timer);

/* Elapsed milliseconds, from start to stop, or to now for a running timer
 * (which keeps running). Intervals up to one second come from the
 * high-resolution counter. -1 for NULL; 0 for a timer never started. */
KOX_API int koxTimerDiff(KoxTimer *timer);

/* koxTimerDiff / 1000.0; -0.001 for NULL. */
KOX_API double koxTimerDiffSec(KoxTimer *timer);

/* Sleeps the given number of milliseconds (none when 0 or less); 0. */
KOX_API int koxSleep(int milliseconds);

/* The next run time of a schedule text "H:M:S kind arguments", kind one of
 * "interval H:M:S", "weekday d...", "monthday d... [last]" or
 * "yearday d..." (any beginning of the keyword selects it). Returns seconds
 * since the epoch, or -1 for NULL, a malformed or out-of-range text, or a
 * failed time conversion. "yearday" prints each candidate on standard
 * output. Reentrant. */
KOX_API time_t koxNextTime(const char *schedule);

KOX_EXTERN_C_END

#endif /* KOX_TIMER_H */
