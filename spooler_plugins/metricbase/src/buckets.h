// Sample buckets and baselines: each QoS sample of a tracked metric goes
// into the bucket of its slot, (week % 4) x 168 + hour of week, so that the
// four most recent weeks of every hour of the week are held; once an hour
// the buckets give every metric an hour-of-week baseline (the mean of the
// four weeks' samples) and population standard deviation, and a
// QOS_BASELINE message for the hour that just ended.
//
// Times are 32-bit signed seconds since 1970, in UTC: the hour of week
// never depends on the process's time zone. Numbers in log lines and
// messages are written with a dot whatever the process locale.
//
// Everything here runs under the plug-in's lock; nothing has a lock of its
// own.
#ifndef METRICBASE_BUCKETS_H_
#define METRICBASE_BUCKETS_H_

#include <cstdint>

#include "kox/pds.h"

namespace metricbase {

class BucketPool;
struct definition_list;
struct metric_context;

constexpr int32_t kHoursInWeek = 168;
constexpr int32_t kWeeksHeld = 4;
constexpr int32_t kSlots = kHoursInWeek * kWeeksHeld;  // 672
constexpr int32_t kSecondsInWeek = 604800;

// 16 bytes: the layout of a bucket item in memory and in the metrics file.
struct qos_sample {
  double value;
  int32_t time;
  int32_t padding;
};
static_assert(sizeof(qos_sample) == 16);

// All samples of one slot.
struct sample_bucket {
  qos_sample* items;  // none until the first sample
  uint64_t capacity;
  double sum;
  uint64_t count;
  int32_t raw_week;  // week number of the samples held
  // Where the record and its items came from: a metric's pool (see
  // bucket_pool.h), or none for malloc (create_sample_bucket), whose items
  // are malloc'ed too.
  BucketPool* pool = nullptr;
};

// What the pipeline's pre-hook makes for one message.
struct message_context {
  metric_context* metric;    // owned by qos_map; may be none
  PDS* udata;                // a view of the message's "udata"; may be none
  qos_sample* sample;        // read on first use; owned
  definition_list* matches;  // owned by the match cache...
  int32_t owns_matches;      // ...or, when it could not be cached, by this
};

// New zero-filled bucket, or none when out of memory.
sample_bucket* create_sample_bucket();
// The same from the pool; from malloc with none.
sample_bucket* create_pooled_sample_bucket(BucketPool* pool);
// Room for `capacity` (> 0) items of the bucket, not zeroed, from where its
// record came from; none when out of memory. The bucket owns them once
// they are its items and `capacity` its capacity.
qos_sample* allocate_bucket_items(const sample_bucket* bucket,
                                  uint64_t capacity);
// Frees the items and the bucket, to the pool they came from: 0.
int destroy_sample_bucket(sample_bucket* bucket);
// The release function of every bucket map.
void release_sample_bucket(sample_bucket* bucket);
// Median of the values (0.0 for a bucket without items); works on a copy,
// choosing pivots with rand().
double get_median(const sample_bucket* bucket);

// Hour of week of t in UTC, Sunday 00:00 = 0: 0..167 for every t.
int32_t get_hour_of_week_from_long(int32_t t);
// (t - first) / 604800 in 32-bit arithmetic, truncated toward zero.
int32_t get_week_of_sample(int32_t first_sample_time, int32_t t);
// h - 1, and 167 for 0.
int32_t previous_hour_of_week(int32_t hour);

// Per hour of week: the mean of the samples of its four slots (an hour
// without samples takes the hour before it once); 0.
int calculate_baseline(metric_context* context);
// Per hour of week: the population standard deviation around the stored
// baseline; 0. Run after calculate_baseline.
int calculate_standard_deviation(metric_context* context);
// Medians by slot into the context's medians array, when it has one; 0.
int calculate_median_sample(metric_context* context);
// 3 when some hour has no non-zero median in its four slots (also for a
// context without a medians array), else 0.
int do_linear_regression(metric_context* context);

// Pipeline pre-hook: *record = match_qos_message(message) (none for none);
// 0.
int prepare_message_context(PDS* message, void** record);
// Pipeline post-hook: releases the record; 0.
int release_message_context(void* record);
// The record for one message, or none (see the .cc for the steps).
message_context* match_qos_message(PDS* message);
// Appends the record's sample to its metric's bucket when the metric's
// definitions need samples; 0. The message is not used.
int store_sample(PDS* message, void* record);
int32_t message_sample_time(message_context* record);
double message_sample_value(message_context* record);
// 0 found, 3 no hour for the sample (or no record or metric), 4 no entry.
int message_sample_baseline(message_context* record, double* out);
int message_sample_stddev(message_context* record, double* out);

// Builds a message after `source` with the given udata, prid and subject;
// the same type as the bus plug-in's message constructor.
using baseline_message_constructor = PDS* (*)(PDS* source, PDS* udata,
                                              const char* prid,
                                              const char* subject);
using baseline_clock = int64_t (*)();

// State of baseline production, set by the plug-in's set-up.
struct baseline_state {
  int64_t last_baseline_hour = 169;  // no real hour: the first run produces
  int32_t force_baselines = 0;
  int32_t send_baselines = 1;
  baseline_message_constructor constructor = nullptr;
  baseline_clock now = nullptr;  // none: the system clock
};
baseline_state& baselines_state();

// Once per new hour (or when forced): recomputes the baselines and
// deviations of every metric that publishes baselines and appends one
// QOS_BASELINE message per metric to (*out_list, *out_count), an array from
// malloc; 0.
int produce_baselines(PDS*** out_list, uint64_t* out_count);

}  // namespace metricbase

#endif  // METRICBASE_BUCKETS_H_
