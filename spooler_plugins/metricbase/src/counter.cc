/*
 * Each counter pairs an int32 value with its own mutex, and every read or change of the value
 * holds that mutex; a null counter is ignored.
 */
#include "counter.h"

#include <mutex>
#include <new>

namespace metricbase {

struct counter {
  std::mutex mutex;
  int32_t value = 0;
};

counter* counter_create() { return new (std::nothrow) counter; }

void counter_add(counter* c, int32_t n) {
  if (c == nullptr) return;
  std::scoped_lock lock(c->mutex);
  int64_t sum = static_cast<int64_t>(c->value) + n;
  // With value 2147483640 and n 10 the sum is past INT32_MAX, so the value becomes 10; a negative
  // n that takes the sum to 0 or below also leaves n, which counter_get then reads as 0.
  c->value = sum <= 0 || sum > INT32_MAX ? n : static_cast<int32_t>(sum);
}

void counter_subtract(counter* c, int32_t n) {
  if (c == nullptr) return;
  std::scoped_lock lock(c->mutex);
  int64_t rest = static_cast<int64_t>(c->value) - n;
  if (rest < 0) rest = 0;
  if (rest > INT32_MAX) rest = INT32_MAX;
  c->value = static_cast<int32_t>(rest);
}

void counter_set(counter* c, int32_t value) {
  if (c == nullptr) return;
  std::scoped_lock lock(c->mutex);
  c->value = value;
}

int32_t counter_get(counter* c) {
  if (c == nullptr) return 0;
  std::scoped_lock lock(c->mutex);
  return c->value < 0 ? 0 : c->value;
}

void counter_destroy(counter** c) {
  if (c == nullptr) return;
  delete *c;
  *c = nullptr;
}

}  // namespace metricbase
