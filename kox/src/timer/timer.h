// Internal interface of schedules and stopwatch timers.
#ifndef KOX_SRC_TIMER_TIMER_H_
#define KOX_SRC_TIMER_TIMER_H_

#include <ctime>
#include <string_view>

#include "kox/timer.h"

namespace kox {

// The next run of a schedule text after now, or -1 when the text does not
// read as a schedule.
std::time_t NextTime(std::string_view text);

// Stopwatch timers (not NULL): start clears the record and stamps the start;
// stop stamps the stop of a started timer; TimerMs gives the milliseconds
// between them, up to now while the timer runs, within the int range.
void StartTimer(KoxTimer* timer);
void StopTimer(KoxTimer* timer);
int TimerMs(KoxTimer* timer);

}  // namespace kox

#endif  // KOX_SRC_TIMER_TIMER_H_
