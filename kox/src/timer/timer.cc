// Stopwatch timers and sleeping.
#include "timer/timer.h"

#include <climits>
#include <cstdint>
#include <ctime>
#include <type_traits>

#include "platform/platform.h"

namespace kox {
namespace {

// Callers embed the record and read its fields: keep the C layout.
static_assert(std::is_standard_layout_v<KoxTimer>);
static_assert(sizeof(KoxTimer) == 32);

// Stamps the local calendar time: seconds through the runtime's local-time
// conversion (daylight saving left to the system) and milliseconds * 1000.
void Stamp(int32_t* seconds, int32_t* micros) {
  plat::LocalTime now = plat::GetLocalTime();
  std::tm tm{};
  tm.tm_year = now.year - 1900;
  tm.tm_mon = now.month - 1;
  tm.tm_mday = now.day;
  tm.tm_hour = now.hour;
  tm.tm_min = now.minute;
  tm.tm_sec = now.second;
  tm.tm_isdst = -1;
  *seconds = static_cast<int32_t>(std::mktime(&tm));
  *micros = now.millisecond * 1000;
}

bool Started(const KoxTimer* t) {
  return t->start_sec != 0 || t->start_usec != 0;
}
bool Stopped(const KoxTimer* t) {
  return t->stop_sec != 0 || t->stop_usec != 0;
}

}  // namespace

void StartTimer(KoxTimer* timer) {
  *timer = KoxTimer{};
  timer->start_counter = plat::PerformanceCounter();
  Stamp(&timer->start_sec, &timer->start_usec);
}

void StopTimer(KoxTimer* timer) {
  if (!Started(timer)) return;
  timer->stop_counter = plat::PerformanceCounter();
  Stamp(&timer->stop_sec, &timer->stop_usec);
}

int TimerMs(KoxTimer* timer) {
  // Reading a running timer stamps a provisional stop that is cleared again
  // below, so the timer keeps running.
  bool provisional = !Stopped(timer);
  if (provisional && Started(timer)) {
    timer->stop_counter = plat::PerformanceCounter();
    Stamp(&timer->stop_sec, &timer->stop_usec);
  }
  // Wide arithmetic: the record is the caller's and may hold any values.
  int64_t ms = (int64_t{timer->stop_usec} - timer->start_usec) / 1000 +
               (int64_t{timer->stop_sec} - timer->start_sec) * 1000;
  if (ms <= 1000 && timer->start_counter != 0) {
    int64_t per_ms = plat::PerformanceFrequency() / 1000;
    if (per_ms > 0) {
      // Unsigned difference: wrap-around instead of overflow on odd values.
      int64_t counted =
          static_cast<int64_t>(static_cast<uint64_t>(timer->stop_counter) -
                               static_cast<uint64_t>(timer->start_counter)) /
          per_ms;
      if (counted >= 1 && counted <= 1000) ms = counted;
    }
  }
  if (provisional) {
    timer->stop_sec = 0;
    timer->stop_usec = 0;
  }
  if (ms > INT_MAX) return INT_MAX;
  if (ms < INT_MIN) return INT_MIN;
  return static_cast<int>(ms);
}

}  // namespace kox
