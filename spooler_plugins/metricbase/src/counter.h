// Thread-safe counters of the plug-in (messages processed, alarms sent...).
// Every operation holds the counter's own lock; a missing counter is
// ignored (counter_get gives 0).
#ifndef METRICBASE_COUNTER_H_
#define METRICBASE_COUNTER_H_

#include <cstdint>

namespace metricbase {

struct counter;

// New counter at 0, or none when out of memory.
counter* counter_create();
// value + n; when the sum is not positive (it ran past the largest int32)
// the count restarts at n.
void counter_add(counter* c, int32_t n);
// value - n, never below 0.
void counter_subtract(counter* c, int32_t n);
void counter_set(counter* c, int32_t value);
// The value, 0 when it is negative.
int32_t counter_get(counter* c);
// Frees the counter and clears the pointer.
void counter_destroy(counter** c);

}  // namespace metricbase

#endif  // METRICBASE_COUNTER_H_
