// Platform stand-in: clock, high-resolution counter, sleep, thread id.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/platform.h"

namespace kox::plat {
namespace {

constexpr int64_t kNoFixedClock = INT64_MIN;
std::atomic<int64_t> g_fixed_ms{kNoFixedClock};

// Milliseconds on the system clock `clock`, or the fixed clock while one
// is set.
int64_t ClockMs(clockid_t clock) {
  int64_t fixed = g_fixed_ms.load(std::memory_order_relaxed);
  if (fixed != kNoFixedClock) return fixed;
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Floor division so that times before the epoch stay consistent.
std::time_t SecondsOf(int64_t ms) {
  return static_cast<std::time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
}

}  // namespace

int64_t NowMs() { return ClockMs(CLOCK_REALTIME); }

std::time_t Now() {
  int64_t fixed = g_fixed_ms.load(std::memory_order_relaxed);
  if (fixed != kNoFixedClock) return SecondsOf(fixed);
  // Sessions stamp every read and write with it: the coarse clock costs a
  // tenth of a precise reading.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<std::time_t>(ts.tv_sec);
}

int64_t MonotonicMs() { return ClockMs(CLOCK_MONOTONIC); }

LocalTime GetLocalTime() {
  int64_t ms = NowMs();
  std::time_t secs = SecondsOf(ms);
  int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday,
                   tm.tm_hour,        tm.tm_min,     tm.tm_sec,  millis};
}

int64_t PerformanceCounter() {
  int64_t fixed = g_fixed_ms.load(std::memory_order_relaxed);
  if (fixed != kNoFixedClock) return fixed * 1000000;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t PerformanceFrequency() { return 1000000000; }

void SleepMs(int milliseconds) {
  if (milliseconds <= 0) return;
  timespec req{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

unsigned long CurrentThreadId() {
  return static_cast<unsigned long>(::syscall(SYS_gettid));
}

unsigned long CurrentProcessId() {
  return static_cast<unsigned long>(::getpid());
}

void SetFixedClock(int64_t epoch_ms) {
  g_fixed_ms.store(epoch_ms == kNoFixedClock ? epoch_ms + 1 : epoch_ms,
                   std::memory_order_relaxed);
}

void ClearFixedClock() {
  g_fixed_ms.store(kNoFixedClock, std::memory_order_relaxed);
}

}  // namespace kox::plat
