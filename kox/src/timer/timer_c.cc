// The exported schedule, stopwatch and sleep functions.
#include "kox/timer.h"
#include "platform/platform.h"
#include "timer/timer.h"

extern "C" {

// A null schedule gives -1, the same result as a text that does not read as a schedule.
time_t koxNextTime(const char* schedule) {
  if (schedule == nullptr) return -1;
  return kox::NextTime(schedule);
}

void koxTimerStart(KoxTimer* timer) {
  if (timer != nullptr) kox::StartTimer(timer);
}

void koxTimerStop(KoxTimer* timer) {
  if (timer != nullptr) kox::StopTimer(timer);
}

int koxTimerDiff(KoxTimer* timer) {
  return timer != nullptr ? kox::TimerMs(timer) : -1;
}

double koxTimerDiffSec(KoxTimer* timer) {
  // -0.001 is the -1 milliseconds of koxTimerDiff, given in seconds.
  return timer != nullptr ? kox::TimerMs(timer) / 1000.0 : -0.001;
}

int koxSleep(int milliseconds) {
  kox::plat::SleepMs(milliseconds);
  // Always 0, however long the sleep.
  return 0;
}

}  // extern "C"
