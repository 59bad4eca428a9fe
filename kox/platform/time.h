// Platform stand-in: clock, high-resolution counter, sleep, thread id.
#ifndef KOX_PLATFORM_TIME_H_
#define KOX_PLATFORM_TIME_H_

#include <cstdint>
#include <ctime>

namespace kox::plat {

// The local calendar time, to the millisecond.
struct LocalTime {
  int year;         // e.g. 2024
  int month;        // 1..12
  int day;          // 1..31
  int day_of_week;  // 0 Sunday .. 6 Saturday
  int hour;
  int minute;
  int second;
  int millisecond;
};

// The current time in milliseconds since the epoch (the fixed clock while
// one is set for testing).
int64_t NowMs();

// The current time in seconds since the epoch, as the C library's time()
// gives it: the system's seconds clock, which is read without asking the
// clock hardware (it may show a second a few milliseconds after NowMs()
// does). With a fixed clock, NowMs() / 1000.
std::time_t Now();

// Milliseconds on a clock that only moves forward and ignores changes of
// the calendar time, for time-outs (the fixed clock while one is set).
int64_t MonotonicMs();

// The current local calendar time, from NowMs().
LocalTime GetLocalTime();

// Reading of the high-resolution counter and its ticks per second. While a
// fixed clock is set the counter follows it (one tick per nanosecond).
int64_t PerformanceCounter();
int64_t PerformanceFrequency();

// Sleeps the given milliseconds (none for 0 or less). Real time always.
void SleepMs(int milliseconds);

// The id of the calling thread as the system numbers it.
unsigned long CurrentThreadId();

// The id of the calling process.
unsigned long CurrentProcessId();

// Test hook: fixes the clock at the given milliseconds since the epoch
// until ClearFixedClock(); may be called again to move it. Thread-safe.
void SetFixedClock(int64_t epoch_ms);
void ClearFixedClock();

}  // namespace kox::plat

#endif  // KOX_PLATFORM_TIME_H_
