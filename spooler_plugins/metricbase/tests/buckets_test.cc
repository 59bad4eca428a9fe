#include "buckets.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "matching.h"
#include "message_builder.h"
#include "metric_context.h"
#include "plugin_dir.h"
#include "typed_maps.h"

namespace metricbase {
namespace {

using test::Definition;
using test::QosMessage;
using test::UniquePds;

constexpr int32_t kSunday = 1704585600;  // 2024-01-07 00:00:00 UTC
constexpr int32_t kHour = 3600;
constexpr int32_t kWeek = 604800;

// Sets TZ for the scope and restores it after.
class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(HourOfWeek, KnownTimesUnderEveryTimeZone) {
  struct Case {
    int32_t t;
    int32_t hour;
  };
  const Case cases[] = {
      {0, 96},             // Thursday 1970-01-01 00:00
      {259200, 0},         // Sunday 1970-01-04 00:00
      {259199, 95 + 72},   // Saturday 23:59:59
      {kSunday, 0},        // a week boundary
      {kSunday - 1, 167},  // the second before it
      {kSunday + 167 * kHour + 3599, 167},
      {kSunday + kWeek, 0},
      {kSunday + 30 * kHour + 1800, 30},  // Monday 06:30
      {-1, 95},                           // Wednesday 1969-12-31 23:59:59
      {INT32_MAX, 51},                    // Tuesday 2038-01-19 03:14:07
      {INT32_MIN, 140},                   // Friday 1901-12-13 20:45:52
  };
  // Zones given by rule, so that no zone files are needed: whole and half
  // hours either side of UTC.
  for (const char* tz :
       {"UTC0", "IST-5:30", "NST+3:30", "ACST-9:30", "XST+11", "YST-14"}) {
    TzGuard zone(tz);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tz) + " t=" + std::to_string(c.t));
      EXPECT_EQ(get_hour_of_week_from_long(c.t), c.hour);
    }
    // And the C library's UTC reading agrees across two weeks.
    for (int64_t t = kSunday - kWeek; t < kSunday + kWeek; t += 1799) {
      time_t tt = static_cast<time_t>(t);
      struct tm utc {};
      gmtime_r(&tt, &utc);
      ASSERT_EQ(get_hour_of_week_from_long(static_cast<int32_t>(t)),
                utc.tm_wday * 24 + utc.tm_hour)
          << tz << " t=" << t;
    }
  }
  EXPECT_EQ(previous_hour_of_week(0), 167);
  EXPECT_EQ(previous_hour_of_week(100), 99);
}

TEST(WeekOfSample, TruncatesTowardZero) {
  struct Case {
    int32_t first, t, week;
  };
  const Case cases[] = {
      {kSunday, kSunday, 0},
      {kSunday, kSunday + kWeek - 1, 0},
      {kSunday, kSunday + kWeek, 1},
      {kSunday, kSunday + 4 * kWeek, 4},
      {kSunday, kSunday - kWeek + 1, 0},
      {kSunday, kSunday - kWeek, -1},
      {kSunday, kSunday - 4 * kWeek - 5, -4},
      {INT32_MIN, INT32_MAX, 0},  // the difference wraps to -1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.t));
    EXPECT_EQ(get_week_of_sample(c.first, c.t), c.week);
  }
}

TEST(Median, OfSmallBuckets) {
  struct Case {
    std::vector<double> values;
    double median;
  };
  const Case cases[] = {{{5, 1, 3}, 3},
                        {{4, 1, 3, 2}, 2.5},
                        {{7}, 7},
                        {{2, 2, 9, 2, 9}, 2},
                        {{}, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    std::vector<qos_sample> items;
    for (size_t i = 0; i < c.values.size(); ++i)
      items.push_back({c.values[i], static_cast<int32_t>(i), 0});
    sample_bucket bucket{items.data(), items.size(), 0.0, items.size(), 0};
    EXPECT_EQ(get_median(&bucket), c.median);
    for (size_t i = 0; i < c.values.size(); ++i)
      EXPECT_EQ(items[i].value, c.values[i]);  // arrival order kept
  }
}

// A context of metric "MCPU" in qos_map whose cached definitions publish
// baselines, and records that carry one sample each.
class Buckets : public test::PluginDirTest {
 protected:
  void SetUp() override {
    PluginDirTest::SetUp();
    initialize_qos_map();
    create_probe_map();
    Definition d;
    d.publish_qos = 0;
    definition_ = d.Build();
    d.publish_baseline = 0;
    quiet_ = d.Build();
    items_[0] = definition_.get();
    context_ = new_metric_context("cpuprobe", "QOS_CPU_USAGE", "web1", "total",
                                  "MCPU", nullptr, nullptr, 60, kSunday);
    ASSERT_NE(context_, nullptr);
    string_map_put(qos_map(), "MCPU", context_);
    baselines_state() = baseline_state{};
  }
  void TearDown() override {
    baselines_state() = baseline_state{};
    destroy_qos_map();
    destroy_matched_definitions();
    destroy_probe_map();
    PluginDirTest::TearDown();
  }

  void Store(int32_t time, double value, metric_context* context = nullptr) {
    qos_sample sample{value, time, 0};
    message_context record{context ? context : context_, nullptr, &sample,
                           &list_, 0};
    store_sample(nullptr, &record);
  }
  const sample_bucket* Bucket(int32_t slot) {
    sample_bucket* bucket = nullptr;
    int_bucket_map_get(context_->buckets, slot, &bucket);
    return bucket;
  }
  double Baseline(int32_t hour, int_double_map* map = nullptr) {
    double value = NAN;
    int_double_map_get(map ? map : context_->baselines, hour, &value);
    return value;
  }

  std::unique_ptr<metric_definition> definition_;  // publishes baselines
  std::unique_ptr<metric_definition> quiet_;       // needs no samples
  metric_definition* items_[1] = {};
  definition_list list_{1, 1, items_};
  metric_context* context_ = nullptr;
};

TEST_F(Buckets, SamplesGoToTheSlotOfTheirWeekAndHour) {
  const int32_t h = 30;  // Monday 06:00
  const int32_t t = kSunday + h * kHour;
  Store(t, 1.0);
  Store(t + 60, 2.0);
  const sample_bucket* b = Bucket(h);  // week 0: slot = hour of week
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->count, 2u);
  EXPECT_EQ(b->capacity, 2u);
  EXPECT_EQ(b->sum, 3.0);
  EXPECT_EQ(b->items[1].time, t + 60);
  EXPECT_EQ(context_->dirty, 1);
  Store(t + 120, 4.0);
  EXPECT_EQ(Bucket(h)->capacity, 4u);  // doubled

  Store(t + kWeek, 8.0);  // week 1
  EXPECT_EQ(Bucket(h + 168)->raw_week, 1);
  Store(t + 4 * kWeek, 16.0);  // week 4 replaces week 0 in the same slot
  b = Bucket(h);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->raw_week, 4);
  EXPECT_EQ(b->count, 1u);
  EXPECT_EQ(b->sum, 16.0);
  Store(t + 60, 32.0);  // a late sample of week 0 joins the newer bucket
  EXPECT_EQ(Bucket(h)->count, 2u);
  EXPECT_EQ(Bucket(h)->raw_week, 4);

  // Before the first sample, weeks truncate toward zero.
  Store(t - kWeek, 1.0);  // week 0
  EXPECT_EQ(Bucket(h)->count, 3u);
  Store(t - 2 * kWeek, 1.0);  // week -1: slot below 0, kept
  EXPECT_NE(Bucket(-168 + h), nullptr);
  Store(t - 5 * kWeek, 1.0);  // week -4: the week-0 slot, appended
  EXPECT_EQ(Bucket(h)->count, 4u);

  // Metrics whose definitions need no samples keep none.
  items_[0] = quiet_.get();
  context_->dirty = 0;
  Store(t + 2 * kHour, 1.0);
  EXPECT_EQ(Bucket(h + 2), nullptr);
  EXPECT_EQ(context_->dirty, 0);
}

// Hand-computed: hour 10 holds 2 and 4 (week 0) and 6 (week 1), so mean 4
// and population deviation sqrt(8/3); hour 11 has no samples and takes the
// hour before it; hour 0 holds 1 and 3; hour 167 holds 10 and 30.
TEST_F(Buckets, BaselinesAndDeviationsFromKnownSamples) {
  Store(kSunday + 10 * kHour, 2.0);
  Store(kSunday + 10 * kHour + 5, 4.0);
  Store(kSunday + kWeek + 10 * kHour, 6.0);
  Store(kSunday, 1.0);
  Store(kSunday + 10, 3.0);
  Store(kSunday + 167 * kHour, 10.0);
  Store(kSunday + 3 * kWeek + 167 * kHour, 30.0);
  calculate_baseline(context_);
  calculate_standard_deviation(context_);
  int_double_map* sd = context_->standard_deviations;
  struct Case {
    int32_t hour;
    double baseline, deviation;  // NaN: no entry
  };
  const Case cases[] = {
      {0, 2.0, 1.0},
      {1, 2.0, 1.0},  // filled from hour 0
      {2, NAN, NAN},
      {10, 4.0, std::sqrt(8.0 / 3.0)},
      {11, 4.0, std::sqrt(8.0 / 3.0)},
      {12, NAN, NAN},
      {167, 20.0, 10.0},  // hour 0 has its own entry: no wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hour);
    if (std::isnan(c.baseline)) {
      EXPECT_EQ(int_double_map_exists(context_->baselines, c.hour), kMapAbsent);
      EXPECT_EQ(int_double_map_exists(sd, c.hour), kMapAbsent);
    } else {
      EXPECT_DOUBLE_EQ(Baseline(c.hour), c.baseline);
      EXPECT_DOUBLE_EQ(Baseline(c.hour, sd), c.deviation);
    }
  }
  EXPECT_EQ(int_double_map_size(context_->baselines), 5u);

  // The filled hour keeps its value in later runs until it has samples.
  Store(kSunday + 10 * kHour + 9, 10.0);  // hour 10: 2, 4, 6, 10 -> 5.5
  calculate_baseline(context_);
  EXPECT_DOUBLE_EQ(Baseline(10), 5.5);
  EXPECT_DOUBLE_EQ(Baseline(11), 4.0);
  Store(kSunday + 11 * kHour, 7.0);
  calculate_baseline(context_);
  EXPECT_DOUBLE_EQ(Baseline(11), 7.0);
}

// Buckets loaded from a file may sit under any key, or hold nothing: only
// slots 0..671 count, empty ones are skipped with a log line, and a key
// without a bucket is as good as none.
TEST_F(Buckets, OnlyBucketsOfTheSlotsCount) {
  auto put = [this](int32_t slot, double value, uint64_t count) {
    sample_bucket* bucket = create_sample_bucket();
    ASSERT_NE(bucket, nullptr);
    if (count > 0) {
      bucket->items = static_cast<qos_sample*>(std::malloc(sizeof(qos_sample)));
      ASSERT_NE(bucket->items, nullptr);
      bucket->items[0] = qos_sample{value, kSunday, 0};
      bucket->count = bucket->capacity = count;
      bucket->sum = value;
    }
    ASSERT_EQ(int_bucket_map_put(context_->buckets, slot, bucket), kMapOk);
  };
  put(-1, 50.0, 1);
  put(kSlots, 60.0, 1);
  put(kSlots + kHoursInWeek + 20, 70.0, 1);
  put(3, 0.0, 0);
  put(20 + 2 * kHoursInWeek, 8.0, 1);
  ASSERT_EQ(int_bucket_map_put(context_->buckets, 40, nullptr), kMapOk);
  calculate_baseline(context_);
  calculate_standard_deviation(context_);
  EXPECT_EQ(int_double_map_size(context_->baselines), 2u);  // hours 20, 21
  EXPECT_DOUBLE_EQ(Baseline(20), 8.0);
  EXPECT_DOUBLE_EQ(Baseline(21), 8.0);
  EXPECT_DOUBLE_EQ(Baseline(20, context_->standard_deviations), 0.0);
  EXPECT_EQ(int_double_map_size(context_->standard_deviations), 2u);
  EXPECT_TRUE(Logged("A baseline sample bucket was skipped because it had "
                     "no samples."));
}

// A metric's buckets come from its pool, whether loaded from a file or made
// by samples, next to buckets from malloc put in by hand; they grow across
// the pool's sizes and out of it, are replaced and removed, and the metric
// is freed with them (AddressSanitizer catches a piece given back twice or
// left out).
TEST_F(Buckets, PooledBucketsGrowReplaceAndGoWithTheirMetric) {
  const int32_t h = 30;
  // Rows as the metrics file holds them: 3 items, the text form, and more
  // items than the pool holds in one piece.
  auto row = [](int32_t slot, int32_t count, bool text) {
    UniquePds r(pdsCreate());
    pdsPut_INT(r.get(), "hour_of_bucket", slot);
    pdsPut_INT(r.get(), "num_samples", count);
    pdsPut_INT(r.get(), "raw_week", 0);
    pdsPut_F(r.get(), "sum_of_samples", count);
    std::string values;
    std::vector<qos_sample> items;
    for (int32_t i = 0; i < count; ++i) {
      items.push_back(qos_sample{1.0, kSunday + slot * kHour + i, 0});
      values += std::to_string(kSunday + slot * kHour + i) + ",1;";
    }
    if (text) {
      pdsPut_PCH(r.get(), "bucket_time_values", values.c_str());
    } else {
      pdsPut_VOID(r.get(), "s", items.data(), items.size() * sizeof items[0]);
    }
    return r;
  };
  UniquePds table(pdsCreate());
  const struct {
    int32_t slot, count;
    bool text;
  } rows[] = {{h, 3, false}, {h + 1, 2, true}, {h + 2, 70, false}};
  for (const auto& r : rows)
    pdsPutTable(table.get(), PDS_PDS, "buckets", row(r.slot, r.count, r.text).get());
  UniquePds record(pdsCreate());
  pdsPut_PDS(record.get(), "buckets_table", table.get());
  ASSERT_EQ(buckets_from_pds(record.get(), context_->buckets, &context_->pool),
            1);
  context_->forget_last_bucket();
  for (int32_t slot : {h, h + 1, h + 2}) {
    ASSERT_NE(Bucket(slot), nullptr) << slot;
    EXPECT_EQ(Bucket(slot)->pool, &context_->pool) << slot;
  }

  // Grown from 3 items through every size of the pool and past it; and
  // the bucket of more items than the pool holds grows as well.
  for (int32_t i = 3; i < 200; ++i) Store(kSunday + h * kHour + i, i);
  for (int32_t i = 70; i < 140; ++i) Store(kSunday + (h + 2) * kHour + i, 1.0);
  const sample_bucket* b = Bucket(h);
  ASSERT_EQ(b->count, 200u);
  EXPECT_EQ(b->capacity, 384u);  // 3, 6, 12, ... 192, 384
  for (int32_t i = 0; i < 200; ++i) {
    EXPECT_EQ(b->items[i].time, kSunday + h * kHour + i) << i;
    EXPECT_EQ(b->items[i].value, i < 3 ? 1.0 : i) << i;
  }
  EXPECT_EQ(Bucket(h + 2)->count, 140u);
  EXPECT_EQ(Bucket(h + 2)->items[139].time, kSunday + (h + 2) * kHour + 139);

  // A new week replaces the loaded text-form bucket; a new slot takes the
  // pieces given back.
  Store(kSunday + 4 * kWeek + (h + 1) * kHour, 5.0);
  Store(kSunday + (h + 3) * kHour, 6.0);
  for (int32_t slot : {h + 1, h + 3}) {
    b = Bucket(slot);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->pool, &context_->pool);
    ASSERT_EQ(b->count, 1u);
    EXPECT_EQ(b->sum, slot == h + 1 ? 5.0 : 6.0);
  }

  // A bucket from malloc beside them; one pooled bucket removed.
  sample_bucket* own = create_sample_bucket();
  ASSERT_NE(own, nullptr);
  own->items = static_cast<qos_sample*>(std::malloc(sizeof(qos_sample)));
  ASSERT_NE(own->items, nullptr);
  own->items[0] = qos_sample{2.0, kSunday, 0};
  own->count = own->capacity = 1;
  own->sum = 2.0;
  ASSERT_EQ(int_bucket_map_put(context_->buckets, h + 4, own), kMapOk);
  ASSERT_EQ(int_bucket_map_remove(context_->buckets, h), kMapOk);
  calculate_baseline(context_);
  EXPECT_DOUBLE_EQ(Baseline(h + 4), 2.0);
  EXPECT_DOUBLE_EQ(Baseline(h + 3), 6.0);
  // TearDown frees the metric with its buckets.
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_CHECKS_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define POOL_CHECKS_UNDER_ASAN 1
#endif
#ifdef POOL_CHECKS_UNDER_ASAN
// Pieces of a pool are invisible to malloc's checks: the pool's own stop a
// piece given back twice, a freed piece read, and a pool freed before its
// buckets.
TEST(BucketPoolDeathTest, MisusesAbortUnderAddressSanitizer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BucketPool pool;
        qos_sample* items = pool.NewItems(3);
        pool.FreeItems(items, 3);
        pool.FreeItems(items, 4);
      },
      "given back twice");
  EXPECT_DEATH(
      {
        BucketPool pool;
        sample_bucket* bucket = pool.NewBucket();
        pool.FreeBucket(bucket);
        pool.FreeBucket(bucket);
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        BucketPool pool;
        pool.NewBucket();
      },
      "destroyed with buckets still out");
}
#endif

TEST_F(Buckets, HourOneSixtySevenFillsHourZero) {
  Store(kSunday + 167 * kHour, 3.0);
  calculate_baseline(context_);
  calculate_standard_deviation(context_);
  EXPECT_DOUBLE_EQ(Baseline(0), 3.0);
  EXPECT_DOUBLE_EQ(Baseline(0, context_->standard_deviations), 0.0);
}

TEST_F(Buckets, LogLinesWriteNumbersWithADot) {
  const char* chosen = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  Store(kSunday + 10 * kHour, 2.5);
  calculate_baseline(context_);
  calculate_standard_deviation(context_);
  std::setlocale(LC_ALL, "C");
  EXPECT_TRUE(Logged("MCPU stored sample (hour 10 sum 2.500000 count 1)"));
  EXPECT_TRUE(Logged("MCPU storing baseline (hour 10)  2.500000"))
      << (chosen ? chosen : "no other locale installed");
  EXPECT_TRUE(
      Logged("MCPU storing standard deviation (next hour 11)  0.000000"));
}

TEST_F(Buckets, LinearRegressionNeedsAMedianInEveryHour) {
  EXPECT_EQ(do_linear_regression(context_), 3);  // no medians array
  EXPECT_EQ(calculate_median_sample(context_), 0);
  context_->medians = static_cast<double*>(std::calloc(kSlots, sizeof(double)));
  Store(kSunday + 5 * kHour, 5.0);
  Store(kSunday + 5 * kHour + 1, 1.0);
  Store(kSunday + 5 * kHour + 2, 3.0);
  calculate_median_sample(context_);
  EXPECT_EQ(context_->medians[5], 3.0);
  for (int32_t h = 0; h < kHoursInWeek; ++h) context_->medians[h + 504] = 1.0;
  EXPECT_EQ(do_linear_regression(context_), 0);
  context_->medians[504 + 7] = 0.0;
  EXPECT_EQ(do_linear_regression(context_), 3);
  context_->medians[168 + 7] = NAN;  // counts as a value
  EXPECT_EQ(do_linear_regression(context_), 0);
}

// ---- Production of QOS_BASELINE messages -----------------------------------

int64_t g_now = 0;
int64_t FakeNow() { return g_now; }
PDS* MakeMessage(PDS* /*source*/, PDS* /*udata*/, const char* prid,
                 const char* subject) {
  PDS* message = pdsCreate();
  pdsPut_PCH(message, "subject", subject);
  pdsPut_PCH(message, "prid", prid);
  return message;
}

class Production : public Buckets {
 protected:
  void SetUp() override {
    Buckets::SetUp();
    baselines_state().constructor = MakeMessage;
    baselines_state().now = FakeNow;
    auto* cached = new definition_list;
    cached->items = static_cast<metric_definition**>(
        std::malloc(sizeof(metric_definition*)));
    cached->items[0] = definition_.get();
    cached->count = cached->capacity = 1;
    cache_matched_definitions("MCPU", cached);
    // A context read from its file whose metric was not matched since.
    metric_context* unmatched = new_metric_context(
        "cpuprobe", "QOS_DISK", "web1", "c:", "MDISK", nullptr, nullptr, 0, 0);
    string_map_put(qos_map(), "MDISK", unmatched);
    Store(kSunday + 9 * kHour, 4.0);
    Store(kSunday + 9 * kHour + 1, 8.0);
    Store(kSunday + 9 * kHour, 1.0, unmatched);
  }
  void TearDown() override {
    pds_list_free_all();
    Buckets::TearDown();
  }

  // Runs production at the time; the number of messages made.
  uint64_t Run(int64_t now) {
    g_now = now;
    uint64_t before = count_;
    produce_baselines(&list_out_, &count_);
    return count_ - before;
  }
  void pds_list_free_all() {
    for (uint64_t i = 0; i < count_; ++i) pdsDelete(list_out_[i]);
    std::free(list_out_);
    list_out_ = nullptr;
    count_ = 0;
  }

  PDS** list_out_ = nullptr;
  uint64_t count_ = 0;
};

TEST_F(Production, OncePerHourAndWhenForced) {
  const int64_t ten = kSunday + 10 * kHour + 120;  // the hour after 9
  EXPECT_EQ(Run(ten), 1u);  // the first run always produces
  ASSERT_EQ(count_, 1u);
  PDS* m = list_out_[0];
  char* text = nullptr;
  ASSERT_EQ(pdsGet_CPCH(m, "subject", &text), 0);
  EXPECT_STREQ(text, "QOS_BASELINE");
  ASSERT_EQ(pdsGet_CPCH(m, "prid", &text), 0);
  EXPECT_STREQ(text, "zorventa");
  ASSERT_EQ(pdsGet_CPCH(m, "met_id", &text), 0);
  EXPECT_STREQ(text, "MCPU");
  PDS* udata = nullptr;
  ASSERT_EQ(pdsGet_CPDS(m, "udata", &udata), 0);
  UniquePds view(udata);
  double value = 0;
  int32_t n = 0;
  EXPECT_EQ(pdsGet_F(udata, "samplevalue", &value), 0);
  EXPECT_EQ(value, 6.0);  // the baseline of hour 9
  EXPECT_EQ(pdsGet_INT(udata, "interval", &n), 0);
  EXPECT_EQ(n, 3600);
  EXPECT_EQ(pdsGet_LONG(udata, "sampletime", &n), 0);
  EXPECT_EQ(n, ten);
  for (auto [key, want] : {std::pair{"qos", "QOS_CPU_USAGE"},
                           {"source", "web1"},
                           {"target", "total"},
                           {"message_src_prid", "spooler"}}) {
    ASSERT_EQ(pdsGet_CPCH(udata, key, &text), 0) << key;
    EXPECT_STREQ(text, want);
  }
  EXPECT_TRUE(Logged("Created 1 QOS_BASELINE messages to send."));
  // The unmatched metric was not computed.
  metric_context* disk = find_metric_context("MDISK");
  EXPECT_EQ(int_double_map_size(disk->baselines), 0u);
  EXPECT_EQ(context_->dirty, 1);  // production does not mark contexts

  EXPECT_EQ(Run(ten + 60), 0u);  // same hour
  EXPECT_EQ(Run(ten + 120), 0u);
  baselines_state().force_baselines = 1;
  EXPECT_EQ(Run(ten + 180), 1u);
  EXPECT_EQ(baselines_state().force_baselines, 0);
  EXPECT_EQ(Run(ten + 240), 0u);
  EXPECT_EQ(Run(ten + kHour), 1u);  // the next hour still produces
  // Hour 10 had no samples of its own but got hour 9's baseline.
  double carried = 0;
  UniquePds view2;
  PDS* last = nullptr;
  ASSERT_EQ(pdsGet_CPDS(list_out_[count_ - 1], "udata", &last), 0);
  view2.reset(last);
  pdsGet_F(last, "samplevalue", &carried);
  EXPECT_EQ(carried, 6.0);
  EXPECT_EQ(Run(ten + 5 * kHour), 1u);
  ASSERT_EQ(pdsGet_CPDS(list_out_[count_ - 1], "udata", &last), 0);
  UniquePds view3(last);
  pdsGet_F(last, "samplevalue", &carried);
  EXPECT_EQ(carried, 0.0);  // hour 14 has no baseline
}

TEST_F(Production, WithoutSendingStillComputes) {
  baselines_state().send_baselines = 0;
  EXPECT_EQ(Run(kSunday + 10 * kHour), 0u);
  EXPECT_DOUBLE_EQ(Baseline(9), 6.0);
  EXPECT_DOUBLE_EQ(Baseline(9, context_->standard_deviations), 2.0);
  EXPECT_TRUE(Logged("Created 0 QOS_BASELINE messages to send."));
}

// ---- The pipeline's pre-hook, stage and post-hook -------------------------

class Pipeline : public Buckets {
 protected:
  void SetUp() override {
    Buckets::SetUp();
    destroy_qos_map();
    initialize_qos_map();
    Definition d;
    d.qos_label = "CPU";
    test::AddProbe("cpuprobe", {d});
  }
};

TEST_F(Pipeline, MessagesMakeContextsAndSamples) {
  QosMessage q;
  q.time = kSunday + 2 * kHour;
  q.value = 42.5;
  q.top = {{"origin", "hub1"}, {"dev_id", "D1"}};
  UniquePds m = q.Build();
  void* value = nullptr;
  ASSERT_EQ(prepare_message_context(m.get(), &value), 0);
  auto* record = static_cast<message_context*>(value);
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->metric, nullptr);
  EXPECT_EQ(record->matches->count, 1u);
  EXPECT_EQ(record->metric->qos_label, "CPU");
  EXPECT_EQ(record->metric->origin, "hub1");
  EXPECT_EQ(record->metric->first_sample_time, kSunday + 2 * kHour);
  EXPECT_EQ(message_sample_time(record), kSunday + 2 * kHour);
  EXPECT_EQ(message_sample_value(record), 42.5);
  store_sample(m.get(), record);
  calculate_baseline(record->metric);
  double baseline = 0;
  EXPECT_EQ(message_sample_baseline(record, &baseline), 0);
  EXPECT_EQ(baseline, 42.5);
  double sd = 0;
  EXPECT_EQ(message_sample_stddev(record, &sd), 4);  // not computed yet
  EXPECT_EQ(release_message_context(record), 0);

  // The second message finds the cached list and the context.
  ASSERT_EQ(prepare_message_context(m.get(), &value), 0);
  EXPECT_TRUE(Logged("MCPU (cpuprobe) found in cache (1 configs)"));
  EXPECT_EQ(string_map_size(qos_map()), 1u);
  release_message_context(value);

  QosMessage other = q;
  other.prid = "netprobe";  // not configured
  m = other.Build();
  ASSERT_EQ(prepare_message_context(m.get(), &value), 0);
  EXPECT_EQ(value, nullptr);
  EXPECT_TRUE(Logged("netprobe is not a configured probe, skipping"));
}

// A met_id that cannot name a file makes no context; the message is left
// as it came and keeps flowing.
TEST_F(Pipeline, UnsafeMetIdMakesNoContext) {
  for (const char* met_id :
       {"../escape", "a/b", ".hidden", "qos_definitions", "tab\tid"}) {
    SCOPED_TRACE(met_id);
    QosMessage q;
    q.met_id = met_id;
    UniquePds m = q.Build();
    std::string before(m->buffer, m->used);
    void* value = nullptr;
    ASSERT_EQ(prepare_message_context(m.get(), &value), 0);
    auto* record = static_cast<message_context*>(value);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->matches->count, 1u);
    EXPECT_EQ(record->metric, nullptr);
    store_sample(m.get(), record);
    release_message_context(record);
    EXPECT_EQ(std::string(m->buffer, m->used), before);
  }
  EXPECT_EQ(string_map_size(qos_map()), 0u);
}

TEST_F(Pipeline, MalformedMessagesMakeNoContext) {
  QosMessage q;
  q.target = "";
  UniquePds m = q.Build();
  for (int i = 0; i < 2; ++i) {
    void* value = nullptr;
    prepare_message_context(m.get(), &value);
    // Without a target nothing matched: no metric.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(static_cast<message_context*>(value)->metric, nullptr);
    release_message_context(value);
  }
  // The context step itself refuses it, and logs so every time.
  EXPECT_EQ(get_or_create_metric_context("MCPU", m.get()), nullptr);
  EXPECT_EQ(get_or_create_metric_context("MCPU", m.get()), nullptr);
  EXPECT_EQ(string_map_size(qos_map()), 0u);
  std::string log = Log();
  size_t first = log.find("Attempt to create malformed metric object");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("Attempt to create malformed metric object", first + 1),
            std::string::npos);
}

}  // namespace
}  // namespace metricbase
