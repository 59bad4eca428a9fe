// The exports of the metricbase plug-in library. No exception crosses
// them: running out of memory gives 8, anything else 1.
#include <cstdint>
#include <new>

#include "buckets.h"
#include "kox/export.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "kox/session.h"
#include "metric_context.h"
#include "pipekit/bus_plugin.h"
#include "plugin.h"

namespace {

template <typename Body>
KoxStatus Guard(const char* function, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    koxLog(0, "(Metric Plugin): %s: out of memory", function);
    return KOX_OUT_OF_RESOURCES;
  } catch (...) {
    koxLog(0, "(Metric Plugin): %s failed", function);
    return KOX_ERROR;
  }
}

}  // namespace

extern "C" {

KOX_API KoxStatus configureEx(bus_plugin* /*host*/, const char* config,
                              const char* section,
                              message_constructor constructor,
                              bus_plugin_entry** rows, uint64_t* row_count) {
  return Guard("configureEx", [&] {
    return metricbase::plugin_configure(config, section, constructor, rows,
                                        row_count);
  });
}

KOX_API KoxStatus register_callbacks(KoxSession* session) {
  return Guard("register_callbacks",
               [&] { return metricbase::plugin_register_callbacks(session); });
}

// The commands stay on the host's session.
KOX_API KoxStatus unregister_callbacks(KoxSession* /*session*/) {
  return KOX_ERROR;
}

KOX_API KoxStatus unload(void) {
  return Guard("unload", [] { return metricbase::plugin_unload(); });
}

KOX_API void baseline_plugin_cleanup(void) { metricbase::plugin_cleanup(); }

KOX_API void initialize_qos_map(void) { metricbase::initialize_qos_map(); }

KOX_API void* read_context_from_pds(const char* path) {
  return metricbase::read_context_from_pds(path);
}

KOX_API int save_context_as_pds(void* context) {
  return metricbase::save_context_as_pds(
      static_cast<metricbase::metric_context*>(context));
}

KOX_API void* create_sample_bucket(void) {
  return metricbase::create_sample_bucket();
}

KOX_API int destroy_sample_bucket(void* bucket) {
  return metricbase::destroy_sample_bucket(
      static_cast<metricbase::sample_bucket*>(bucket));
}

KOX_API double get_median(const void* bucket) {
  return metricbase::get_median(
      static_cast<const metricbase::sample_bucket*>(bucket));
}

KOX_API int calculate_baseline(void* context) {
  return metricbase::calculate_baseline(
      static_cast<metricbase::metric_context*>(context));
}

KOX_API int calculate_standard_deviation(void* context) {
  return metricbase::calculate_standard_deviation(
      static_cast<metricbase::metric_context*>(context));
}

KOX_API int calculate_median_sample(void* context) {
  return metricbase::calculate_median_sample(
      static_cast<metricbase::metric_context*>(context));
}

KOX_API int do_linear_regression(void* context) {
  return metricbase::do_linear_regression(
      static_cast<metricbase::metric_context*>(context));
}

KOX_API int32_t get_hour_of_week_from_long(int32_t t) {
  return metricbase::get_hour_of_week_from_long(t);
}

KOX_API int32_t get_week_of_sample(int32_t first_sample_time, int32_t t) {
  return metricbase::get_week_of_sample(first_sample_time, t);
}

}  // extern "C"
