/*
 * Keeps a metric's samples in buckets keyed by slot, which is (week % kWeeksHeld) * kHoursInWeek
 * plus the hour of the week. From these buckets it computes per-hour baselines, standard
 * deviations and per-slot medians. store_sample puts each message's sample into its slot's bucket,
 * replacing a bucket left from an older week. Once per newly ended hour, unless forced,
 * produce_baselines walks every metric that publishes baselines. For each one it runs the three
 * calculations over one SlotBuckets snapshot and appends QOS_BASELINE messages to the caller's
 * list. Baselines must be calculated before standard deviations, which read them. A process-wide
 * baseline_state supplies the clock, the message constructor and the flags.
 */
#include "buckets.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

#include "bucket_pool.h"
#include "kox/log.h"
#include "matching.h"
#include "metric_context.h"
#include "pipekit/pipekit.h"
#include "probe_config.h"
#include "qos_definitions.h"
#include "typed_maps.h"

namespace metricbase {
namespace {

// Day 0 of the Unix epoch was a Thursday, so (days + 4) mod 7 counts weekdays with Sunday as 0.
constexpr int64_t kSecondsInDay = 86400;
constexpr int32_t kThursday = 4;  // 1970-01-01

// "%f" of the value with a dot whatever the process locale.
struct FixedText {
  // One byte is kept back for the NUL; on error the text is left empty.
  explicit FixedText(double value) {
    auto r = std::to_chars(text, text + sizeof text - 1, value,
                           std::chars_format::fixed, 6);
    *(r.ec == std::errc() ? r.ptr : text) = '\0';
  }
  char text[352];  // the longest "%f" of a double, and its NUL
};

// A clock installed in baselines_state replaces the wall clock; without one, time() is used.
int64_t Now() {
  baseline_clock clock = baselines_state().now;
  return clock != nullptr ? clock() : static_cast<int64_t>(std::time(nullptr));
}

// Rounds toward minus infinity. FloorDiv(-1, 86400) has q = 0, a nonzero remainder and differing
// signs, so it gives -1, and a second before the epoch belongs to the day before.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void SkippedEmptyBucket() {
  koxLog(4,
         "(Metric Plugin): A baseline sample bucket was skipped because it had "
         "no samples.");
}

// Moves the bucket's items to room for `capacity` items.
bool GrowItems(sample_bucket* bucket, uint64_t capacity) {
  // Realloc serves when there is no pool or both the old and the new array are above
  // kMaxPooledItems. Any move into or out of the pool needs a new piece and a copy. A null items
  // array makes realloc act as malloc.
  BucketPool* pool = bucket->pool;
  if (pool == nullptr || (bucket->capacity > BucketPool::kMaxPooledItems &&
                          capacity > BucketPool::kMaxPooledItems)) {
    // Both from malloc.
    void* grown = std::realloc(bucket->items, capacity * sizeof(qos_sample));
    if (grown == nullptr) return false;
    bucket->items = static_cast<qos_sample*>(grown);
  } else {
    qos_sample* grown = pool->NewItems(capacity);
    if (grown == nullptr) return false;
    if (bucket->items != nullptr) {
      // Only the count filled items are copied; the rest of the new room is left uninitialised.
      std::memcpy(grown, bucket->items, bucket->count * sizeof(qos_sample));
      pool->FreeItems(bucket->items, bucket->capacity);
    }
    bucket->items = grown;
  }
  bucket->capacity = capacity;
  return true;
}

bool AppendItem(sample_bucket* bucket, double value, int32_t time) {
  if (bucket->items == nullptr || bucket->count == bucket->capacity) {
    // First room is 2 items, then twice the count: 2 → 4 → 8 ... 64 → 128, where GrowItems moves
    // the array out of the pool to malloc. The next line covers a count of 0 with items set, where
    // doubling would give 0.
    uint64_t capacity = bucket->items == nullptr ? 2 : 2 * bucket->count;
    if (capacity < bucket->count + 1) capacity = bucket->count + 1;
    if (!GrowItems(bucket, capacity)) return false;
  }
  bucket->items[bucket->count] = qos_sample{value, time, 0};
  ++bucket->count;
  bucket->sum += value;
  return true;
}

// Lomuto partition on the values only: the pivot value goes to hi, the
// smaller values to the front in index order, the pivot after them.
uint64_t MedianPartition(qos_sample* items, uint64_t lo, uint64_t hi,
                         uint64_t pivot) {
  // Only values move and times stay in place, which is why get_median hands over a copy.
  double pivot_value = items[pivot].value;
  std::swap(items[pivot].value, items[hi].value);
  uint64_t store = lo;
  for (uint64_t i = lo; i < hi; ++i) {
    if (items[i].value < pivot_value) {
      std::swap(items[i].value, items[store].value);
      ++store;
    }
  }
  std::swap(items[store].value, items[hi].value);
  return store;
}

// The k-th smallest value of items[lo..hi] (randomised quickselect).
double MedianSelect(qos_sample* items, uint64_t lo, uint64_t hi, uint64_t k) {
  if (items == nullptr) return 0.0;
  while (lo != hi) {
    // r % (hi - lo + 1) keeps the pivot inside lo..hi; for lo = 0 and hi = 4 that is r % 5.
    uint64_t r = static_cast<uint64_t>(std::rand());
    uint64_t index = MedianPartition(items, lo, hi, lo + r % (hi - lo + 1));
    if (index == k) return items[k].value;
    // The k-th value lies on one side of the placed pivot, and only that side is searched further.
    if (k < index) {
      hi = index - 1;
    } else {
      lo = index + 1;
    }
  }
  return items[lo].value;
}

sample_bucket* BucketAt(metric_context* context, int32_t slot) {
  sample_bucket* bucket = nullptr;
  if (context->buckets == nullptr ||
      int_bucket_map_get(context->buckets, slot, &bucket) != kMapOk)
    return nullptr;
  return bucket;
}

// A context's buckets by slot, read with one walk of its bucket map. The
// calculations look at every slot of every hour, and a metric's buckets lie
// wherever the arrival of its samples put them, spread over a heap that
// grows with the number of metrics: looking each slot up in the map and
// then reading its bucket costs one cache and TLB miss after the other.
// The walk reads the map's table in order and starts fetching every bucket
// at once, so that the calculations find them in the cache.
class SlotBuckets {
 public:
  explicit SlotBuckets(metric_context* context) {
    if (context->buckets == nullptr) return;
    int_bucket_map_iter* it = int_bucket_map_iter_new(context->buckets);
    if (it == nullptr) {  // no memory for the walk: one lookup per slot
      for (int32_t slot = 0; slot < kSlots; ++slot)
        at_[slot] = BucketAt(context, slot);
      return;
    }
    int32_t slot = 0;
    sample_bucket* bucket = nullptr;
    while (int_bucket_map_iter_next(it, &slot, &bucket) != 0) {
      // Keys outside the slot range are ignored, so at_ is never written out of bounds.
      if (slot < 0 || slot >= kSlots) continue;
      at_[slot] = bucket;
      if (bucket != nullptr) __builtin_prefetch(bucket);
    }
    int_bucket_map_iter_free(it);
  }
  SlotBuckets(const SlotBuckets&) = delete;
  SlotBuckets& operator=(const SlotBuckets&) = delete;

  // The bucket of the slot, or none.
  sample_bucket* at(int32_t slot) const { return at_[slot]; }
  // Starts fetching the samples of the hour's four buckets.
  void PrefetchItems(int32_t hour) const {
    for (int32_t k = 0; k < kWeeksHeld; ++k) {
      // Hour h of held week k is at slot h + kHoursInWeek * k, the layout store_sample writes.
      const sample_bucket* bucket = at_[hour + kHoursInWeek * k];
      if (bucket != nullptr && bucket->items != nullptr)
        __builtin_prefetch(bucket->items);
    }
  }

 private:
  sample_bucket* at_[kSlots] = {};
};

// How many hours ahead the deviations fetch samples.
constexpr int32_t kPrefetchHours = 2;

// Parses sampletime and samplevalue once per record and keeps the result. A missing field reads as
// 0, and the time keeps only its low 32 bits.
const qos_sample* CachedSample(message_context* record) {
  if (record == nullptr) return nullptr;
  if (record->sample == nullptr) {
    auto* sample = static_cast<qos_sample*>(std::calloc(1, sizeof(qos_sample)));
    if (sample == nullptr) return nullptr;
    if (record->udata != nullptr) {
      int64_t time = 0;
      double value = 0.0;
      if (pdsGet_TIME(record->udata, "sampletime", &time) != 0) time = 0;
      if (pdsGet_F(record->udata, "samplevalue", &value) != 0) value = 0.0;
      sample->time = static_cast<int32_t>(static_cast<uint32_t>(time));
      sample->value = value;
    }
    record->sample = sample;
  }
  return record->sample;
}

// Returns 0 with the hour's value in out, 3 for missing input or an out-of-range hour, and 4 when
// the map has nothing for the hour.
int SampleStatistic(message_context* record, double* out, bool baseline) {
  if (record == nullptr || record->metric == nullptr || out == nullptr)
    return 3;
  int32_t hour = get_hour_of_week_from_long(message_sample_time(record));
  if (hour < 0 || hour > kHoursInWeek) return 3;
  int_double_map* map = baseline ? record->metric->baselines
                                 : record->metric->standard_deviations;
  return int_double_map_get(map, hour, out) == kMapOk ? 0 : 4;
}

// Appends the messages to the caller's list (an array from malloc).
void AppendMessages(PDS*** out_list, uint64_t* out_count,
                    std::vector<PDS*>& messages) {
  if (messages.empty()) return;
  uint64_t joined = 0;
  // On failure every message is deleted and the vector emptied, so the caller's count stays
  // unchanged and the later log reports 0.
  if (pds_list_join(out_list, *out_count, messages.data(), messages.size(),
                    &joined) != KOX_OK) {
    koxLog(0, "(Metric Plugin): no memory for %d QOS_BASELINE messages",
           static_cast<int>(messages.size()));
    for (PDS* message : messages) pdsDelete(message);
    messages.clear();
    return;
  }
  *out_count = joined;  // the vector's slots are cleared: only its size stays
}

PDS* BaselineMessage(const metric_context& context, int32_t hour) {
  baseline_message_constructor construct = baselines_state().constructor;
  if (construct == nullptr) return nullptr;
  // The sample time is the current time cut to 32 bits; the value is the stored baseline of hour,
  // or 0 if there is none.
  int32_t now2 = static_cast<int32_t>(static_cast<uint32_t>(Now()));
  double baseline = 0.0;
  if (int_double_map_get(context.baselines, hour, &baseline) != kMapOk)
    baseline = 0.0;
  PDS* message = construct(nullptr, nullptr, "zorventa", "QOS_BASELINE");
  if (message == nullptr) return nullptr;
  pdsPut_PCH(message, "met_id", context.name());
  PDS* udata = pdsCreate();
  if (udata != nullptr) {
    pdsPut_F(udata, "samplevalue", baseline);
    pdsPut_PCH(udata, "qos", context.qos.c_str());
    pdsPut_INT(udata, "interval", 3600);
    pdsPut_PCH(udata, "source", context.source.c_str());
    pdsPut_PCH(udata, "target", context.target.c_str());
    pdsPut_LONG(udata, "sampletime", now2);
    pdsPut_PCH(udata, "message_src_prid", "spooler");
    pdsPut_PDS(message, "udata", udata);
    pdsDelete(udata);
  }
  return message;
}

}  // namespace

// ---- Buckets -------------------------------------------------------------

sample_bucket* create_sample_bucket() {
  // A calloc'd bucket has a null pool, which sends destroy_sample_bucket and allocate_bucket_items
  // to free and malloc.
  return static_cast<sample_bucket*>(std::calloc(1, sizeof(sample_bucket)));
}

sample_bucket* create_pooled_sample_bucket(BucketPool* pool) {
  return pool != nullptr ? pool->NewBucket() : create_sample_bucket();
}

qos_sample* allocate_bucket_items(const sample_bucket* bucket,
                                  uint64_t capacity) {
  if (bucket->pool != nullptr) return bucket->pool->NewItems(capacity);
  return static_cast<qos_sample*>(std::malloc(capacity * sizeof(qos_sample)));
}

int destroy_sample_bucket(sample_bucket* bucket) {
  // Pooled buckets return their items and record to their own pool, and others give both to free;
  // the result is always 0.
  if (bucket != nullptr && bucket->pool != nullptr) {
    bucket->pool->FreeBucket(bucket);
    return 0;
  }
  if (bucket != nullptr) std::free(bucket->items);
  std::free(bucket);
  return 0;
}

void release_sample_bucket(sample_bucket* bucket) {
  destroy_sample_bucket(bucket);
}

double get_median(const sample_bucket* bucket) {
  if (bucket == nullptr || bucket->count == 0 || bucket->items == nullptr)
    return 0.0;
  uint64_t n = bucket->count;
  // A copy, since the selection reorders values and the bucket is const.
  std::vector<qos_sample> copy(bucket->items, bucket->items + n);
  // For n = 5 this is the value at k = 2; for n = 4 the values at k = 2 and k = 1 are averaged.
  double m = MedianSelect(copy.data(), 0, n - 1, n / 2);
  if (n % 2 == 0)
    m = (m + MedianSelect(copy.data(), 0, n - 1, n / 2 - 1)) * 0.5;
  return m;
}

// ---- Hours and weeks -------------------------------------------------------

int32_t get_hour_of_week_from_long(int32_t t) {
  // Plain arithmetic on the seconds, so that neither the time zone nor the
  // C library's handling of early times plays a part.
  int64_t seconds = t;
  // Example: t = -3600 gives days = -1, weekday = 3 - 0 = 3 and hour = 82800 / 3600 = 23, so the
  // result is 3 * 24 + 23 = 95.
  int64_t days = FloorDiv(seconds, kSecondsInDay);
  int64_t weekday = (days + kThursday) - FloorDiv(days + kThursday, 7) * 7;
  int64_t hour = (seconds - days * kSecondsInDay) / 3600;
  return static_cast<int32_t>(weekday * 24 + hour);
}

int32_t get_week_of_sample(int32_t first_sample_time, int32_t t) {
  // The difference wraps as 32-bit arithmetic would, without overflowing.
  auto difference = static_cast<int32_t>(
      static_cast<uint32_t>(t) - static_cast<uint32_t>(first_sample_time));
  // Counts the whole weeks from first_sample_time to t.
  return difference / kSecondsInWeek;
}

int32_t previous_hour_of_week(int32_t hour) {
  return hour == 0 ? kHoursInWeek - 1 : hour - 1;
}

// ---- Calculations
// ------------------------------------------------------------

namespace {

// For each hour of the week, averages every sample of that hour over the held weeks, weighted by
// count: buckets of 2 samples summing to 10 and 3 samples summing to 30 give 40 / 5 = 8. The value
// also goes to the next hour if that hour has none yet. An hour with samples of its own overwrites
// it when the loop reaches it.
void CalculateBaseline(metric_context* context, const SlotBuckets& slots) {
  bool logging = koxLogGetLevel() >= 3;
  for (int32_t h = 0; h < kHoursInWeek; ++h) {
    uint64_t n = 0;
    double s = 0.0;
    for (int32_t k = 0; k < kWeeksHeld; ++k) {
      sample_bucket* bucket = slots.at(h + kHoursInWeek * k);
      if (bucket == nullptr) continue;
      if (bucket->count == 0) {
        SkippedEmptyBucket();
        continue;
      }
      n += bucket->count;
      s += bucket->sum;
    }
    // An hour with no samples keeps whatever baseline it held.
    if (n == 0) continue;
    double b = s / static_cast<double>(n);
    int_double_map_put(context->baselines, h, b);
    if (logging) {
      koxLog(3, "(Metric Plugin): %s storing baseline (hour %ld)  %s",
             context->name(), static_cast<long>(h), FixedText(b).text);
    }
    int32_t next = (h + 1) % kHoursInWeek;
    if (int_double_map_exists(context->baselines, next) != kMapOk) {
      int_double_map_put(context->baselines, next, b);
      if (logging) {
        koxLog(3, "(Metric Plugin): %s storing baseline (hour %ld)  %s",
               context->name(), static_cast<long>(next), FixedText(b).text);
      }
    }
  }
}

void CalculateStandardDeviation(metric_context* context,
                                const SlotBuckets& slots) {
  bool logging = koxLogGetLevel() >= 3;
  // Fetches the first kPrefetchHours hours before the loop; each step then fetches the hour
  // kPrefetchHours ahead.
  for (int32_t h = 0; h < kPrefetchHours && h < kHoursInWeek; ++h)
    slots.PrefetchItems(h);
  for (int32_t h = 0; h < kHoursInWeek; ++h) {
    if (h + kPrefetchHours < kHoursInWeek)
      slots.PrefetchItems(h + kPrefetchHours);
    int64_t n = 0;
    double q = 0.0;
    double baseline = 0.0;
    // Deviations are measured around the stored baseline, so CalculateBaseline must run first; a
    // missing baseline counts as 0.
    if (int_double_map_get(context->baselines, h, &baseline) != kMapOk)
      baseline = 0.0;
    for (int32_t k = 0; k < kWeeksHeld; ++k) {
      sample_bucket* bucket = slots.at(h + kHoursInWeek * k);
      if (bucket == nullptr) continue;
      if (bucket->items != nullptr) {
        for (uint64_t i = 0; i < bucket->count; ++i) {
          double d = bucket->items[i].value - baseline;
          q += d * d;
        }
      }
      n += static_cast<int64_t>(bucket->count);
    }
    if (n <= 0) continue;
    // Divides by the sample count n, not by n - 1.
    double sd = std::sqrt(q / static_cast<double>(n));
    int_double_map_put(context->standard_deviations, h, sd);
    if (logging) {
      koxLog(3, "(Metric Plugin): %s storing standard deviation (hour %ld)  %s",
             context->name(), static_cast<long>(h), FixedText(sd).text);
    }
    int32_t next = (h + 1) % kHoursInWeek;
    if (int_double_map_exists(context->standard_deviations, next) != kMapOk) {
      int_double_map_put(context->standard_deviations, next, sd);
      if (logging) {
        koxLog(3,
               "(Metric Plugin): %s storing standard deviation (next hour "
               "%ld)  %s",
               context->name(), static_cast<long>(next), FixedText(sd).text);
      }
    }
  }
}

// Writes each non-empty slot's median to medians[slot]; empty or missing buckets leave the old
// value.
void CalculateMedianSample(metric_context* context, const SlotBuckets& slots) {
  if (context->medians == nullptr) return;
  for (int32_t slot = 0; slot < kSlots; ++slot) {
    sample_bucket* bucket = slots.at(slot);
    if (bucket == nullptr) continue;
    if (bucket->count == 0) {
      SkippedEmptyBucket();
      continue;
    }
    context->medians[slot] = get_median(bucket);
  }
}

}  // namespace

// A null context is ignored; each of these three returns 0.
int calculate_baseline(metric_context* context) {
  if (context != nullptr) CalculateBaseline(context, SlotBuckets(context));
  return 0;
}

int calculate_standard_deviation(metric_context* context) {
  if (context != nullptr)
    CalculateStandardDeviation(context, SlotBuckets(context));
  return 0;
}

int calculate_median_sample(metric_context* context) {
  if (context != nullptr && context->medians != nullptr)
    CalculateMedianSample(context, SlotBuckets(context));
  return 0;
}

// Returns 3 when medians are missing or some hour of the week has no nonzero median in any held
// week, otherwise 0.
int do_linear_regression(metric_context* context) {
  if (context == nullptr || context->medians == nullptr) return 3;
  for (int32_t h = 0; h < kHoursInWeek; ++h) {
    int found = 0;
    for (int32_t k = 0; k < kWeeksHeld; ++k) {
      if (context->medians[h + kHoursInWeek * k] != 0.0) ++found;  // NaN too
    }
    if (found == 0) return 3;
  }
  return 0;
}

// ---- Messages ---------------------------------------------------------------

message_context* match_qos_message(PDS* message) {
  if (message == nullptr) return nullptr;
  char* prid = nullptr;
  pdsGet_CPCH(message, "prid", &prid);
  // Messages from unconfigured probes are dropped unless a probe wildcard is set.
  if (is_configured_probe(prid) == 0 && probe_wildcard() == 0) {
    koxLog(5, "(Metric Plugin): %s is not a configured probe, skipping",
           prid != nullptr ? prid : "(null)");
    return nullptr;
  }
  char* met_id = nullptr;
  if (pdsGet_CPCH(message, "met_id", &met_id) != 0) met_id = nullptr;
  PDS* udata = nullptr;
  if (pdsGet_CPDS(message, "udata", &udata) != 0) udata = nullptr;
  char* qos = nullptr;
  if (udata != nullptr) pdsGet_CPCH(udata, "qos", &qos);

  // Definition lists are cached by met_id. On a miss the message is matched afresh and the list
  // cached; if caching fails, the record owns the list and release_message_context frees it.
  definition_list* matches = find_matched_definitions(met_id);
  bool cached = matches != nullptr;
  bool owned = false;
  if (!cached) {
    if (udata == nullptr) return nullptr;
    matches = find_matching_definitions(message);
    if (matches == nullptr) {
      pdsDelete(udata);
      return nullptr;
    }
    // A list that cannot be cached still serves this message.
    owned = cache_matched_definitions(met_id, matches) != 0;
  }
  auto* record =
      static_cast<message_context*>(std::calloc(1, sizeof(message_context)));
  if (record == nullptr) {
    if (owned) free_definition_list(matches);
    pdsDelete(udata);
    return nullptr;
  }
  // The record now holds udata, which release_message_context deletes.
  record->udata = udata;
  record->matches = matches;
  record->owns_matches = owned ? 1 : 0;
  koxLog(
      5, "(Metric Plugin): %s (%s) %s (%d configs)",
      met_id != nullptr ? met_id : "(null)", prid != nullptr ? prid : "(null)",
      cached ? "found in cache" : "matched", static_cast<int>(matches->count));
  // A metric context is made only when some definition matched; a record without one is still
  // returned, and store_sample ignores it.
  if (matches->count > 0) {
    record->metric = get_or_create_metric_context(met_id, message);
    metric_context* context = record->metric;
    if (context != nullptr) {
      // The definition is looked up once per metric and then kept.
      if (context->definition == nullptr)
        context->definition = find_qos_definition(prid, qos);
      set_qos_label(context, matches);
    }
  }
  return record;
}

int prepare_message_context(PDS* message, void** record) {
  // Stores null when the message matched nothing.
  if (record != nullptr) *record = match_qos_message(message);
  return 0;
}

int release_message_context(void* value) {
  auto* record = static_cast<message_context*>(value);
  if (record == nullptr) return 0;
  pdsDelete(record->udata);
  std::free(record->sample);
  if (record->owns_matches != 0) free_definition_list(record->matches);
  std::free(record);
  return 0;
}

int32_t message_sample_time(message_context* record) {
  const qos_sample* sample = CachedSample(record);
  return sample != nullptr ? sample->time : 0;
}

double message_sample_value(message_context* record) {
  const qos_sample* sample = CachedSample(record);
  return sample != nullptr ? sample->value : 0.0;
}

int message_sample_baseline(message_context* record, double* out) {
  return SampleStatistic(record, out, true);
}

int message_sample_stddev(message_context* record, double* out) {
  return SampleStatistic(record, out, false);
}

int store_sample(PDS* /*message*/, void* value) {
  auto* record = static_cast<message_context*>(value);
  if (record == nullptr || record->metric == nullptr ||
      list_needs_samples(record->matches) == 0)
    return 0;
  metric_context* context = record->metric;
  if (context->buckets == nullptr) return 0;
  int32_t t = message_sample_time(record);
  double v = message_sample_value(record);
  // The slot is the ring position week % kWeeksHeld times kHoursInWeek plus the hour of the week,
  // the layout SlotBuckets reads.
  int32_t week = get_week_of_sample(context->first_sample_time, t);
  int32_t slot =
      (week % kWeeksHeld) * kHoursInWeek + get_hour_of_week_from_long(t);
  // The last bucket is reused without a map lookup while samples keep arriving for the same slot.
  sample_bucket* bucket =
      context->last_bucket != nullptr && context->last_slot == slot
          ? context->last_bucket
          : BucketAt(context, slot);
  if (bucket != nullptr && bucket->raw_week < week) {
    // A new week replaces the samples of four weeks ago.
    context->forget_last_bucket();
    // last_bucket was cleared just before, so it cannot point at the bucket this removes.
    int_bucket_map_remove(context->buckets, slot);
    bucket = nullptr;
  }
  if (bucket == nullptr) {
    bucket = create_pooled_sample_bucket(&context->pool);
    if (bucket == nullptr) return 0;
    bucket->raw_week = week;
    if (int_bucket_map_put(context->buckets, slot, bucket) != kMapOk) {
      // A bucket the map did not take goes straight back to its pool.
      destroy_sample_bucket(bucket);
      return 0;
    }
  }
  context->last_slot = slot;
  context->last_bucket = bucket;
  // On failure the bucket keeps its earlier samples, and the metric is not marked dirty.
  if (!AppendItem(bucket, v, t)) {
    koxLog(0, "(Metric Plugin): %s: no memory for a sample", context->name());
    return 0;
  }
  if (koxLogGetLevel() >= 4) {
    koxLog(4, "(Metric Plugin): %s stored sample (hour %ld sum %s count %d)",
           context->name(), static_cast<long>(slot),
           FixedText(bucket->sum).text, static_cast<int>(bucket->count));
  }
  context->dirty = 1;
  return 0;
}

// ---- Baseline production
// -----------------------------------------------------

baseline_state& baselines_state() {
  // A function-local static: one state for the process, built on the first call.
  static baseline_state state;
  return state;
}

int produce_baselines(PDS*** out_list, uint64_t* out_count) {
  baseline_state& state = baselines_state();
  int32_t now = static_cast<int32_t>(static_cast<uint32_t>(Now()));
  // p is the hour of the week that just ended: at t = 1800 the hour is 4 * 24 + 0 = 96, so p = 95.
  // Work runs once per such hour unless forced.
  int32_t p = previous_hour_of_week(get_hour_of_week_from_long(now));
  if (state.force_baselines == 0 && p == state.last_baseline_hour) return 0;

  std::vector<PDS*> messages;
  string_map_iter* it = string_map_iter_new(qos_map());
  const char* met_id = nullptr;
  void* value = nullptr;
  while (it != nullptr && string_map_iter_at_end(it) == 0) {
    string_map_iter_next(it, &met_id, &value);
    auto* context = static_cast<metric_context*>(value);
    // The calculations run even when sending is off, so stored baselines stay current for
    // message_sample_baseline.
    if (context == nullptr || metric_publishes_baseline(met_id) == 0) continue;
    koxLog(5, "(Metric Plugin): %s calculating baselines", met_id);
    // One walk of the bucket map serves the three calculations.
    int_double_map_prefetch(context->baselines);
    int_double_map_prefetch(context->standard_deviations);
    const SlotBuckets slots(context);
    CalculateBaseline(context, slots);
    CalculateStandardDeviation(context, slots);
    CalculateMedianSample(context, slots);
    if (state.send_baselines == 0 || context->qos.empty() ||
        context->source.empty() || context->target.empty())
      continue;
    // The message reports the baseline of the hour that just ended.
    PDS* message = BaselineMessage(*context, p);
    if (message == nullptr) continue;
    try {
      messages.push_back(message);
    } catch (const std::bad_alloc&) {
      // One baseline is lost; the others still go out.
      pdsDelete(message);
    }
  }
  string_map_iter_free(it);
  // Without an output list every message is deleted, so the log below reports 0.
  if (out_list != nullptr && out_count != nullptr) {
    AppendMessages(out_list, out_count, messages);
  } else {
    for (PDS* message : messages) pdsDelete(message);
    messages.clear();
  }
  koxLog(1, "(Metric Plugin): Created %d QOS_BASELINE messages to send.",
         static_cast<int>(messages.size()));
  // A forced run leaves last_baseline_hour alone, so the regular run for this hour still happens.
  if (state.force_baselines != 0) {
    state.force_baselines = 0;
  } else {
    state.last_baseline_hour = p;
  }
  return 0;
}

}  // namespace metricbase
