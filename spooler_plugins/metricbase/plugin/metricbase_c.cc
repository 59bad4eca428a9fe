// The exports of the metricbase plug-in library. No exception crosses
// them: each whose body can throw runs it behind the C-boundary guard
// (plugin.h), with metricbase's own log line.
#include <cstdint>
#include <new>

#include "buckets.h"
#include "kox/export.h"
#include "kox/internal/c_boundary.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "kox/session.h"
#include "metric_context.h"
#include "pipekit/bus_plugin.h"
#include "plugin.h"

namespace metricbase {

// Picks the log line for an exception caught at an export: a std::bad_alloc, found by
// dynamic_cast, gives the out-of-memory line, and any other exception, or a null pointer (which
// dynamic_cast turns into null), gives the generic failure line.
void log_boundary_exception(const char* function,
                            const std::exception* caught) noexcept {
  if (dynamic_cast<const std::bad_alloc*>(caught) != nullptr) {
    koxLog(0, "(Metric Plugin): %s: out of memory", function);
  } else {
    koxLog(0, "(Metric Plugin): %s failed", function);
  }
}

}  // namespace metricbase

using metricbase::guarded;

extern "C" {

// The host argument is ignored; the configuration, section, constructor and the two out-parameters
// for the entry rows all go to plugin_configure.
KOX_API KoxStatus configureEx(bus_plugin* /*host*/, const char* config,
                              const char* section,
                              message_constructor constructor,
                              bus_plugin_entry** rows, uint64_t* row_count) {
  return guarded("configureEx", [&] {
    return metricbase::plugin_configure(config, section, constructor, rows,
                                        row_count);
  });
}

KOX_API KoxStatus register_callbacks(KoxSession* session) {
  return guarded("register_callbacks", [&] {
    return metricbase::plugin_register_callbacks(session);
  });
}

// The commands stay on the host's session.
KOX_API KoxStatus unregister_callbacks(KoxSession* /*session*/) {
  return KOX_ERROR;
}

KOX_API KoxStatus unload(void) {
  return guarded("unload", [] { return metricbase::plugin_unload(); });
}

// The cleanup returns nothing, so it runs through kox::VoidBoundary with the shared logger instead
// of guarded.
KOX_API void baseline_plugin_cleanup(void) {
  kox::VoidBoundary("baseline_plugin_cleanup", metricbase::plugin_cleanup,
                    metricbase::log_boundary_exception);
}

KOX_API void initialize_qos_map(void) { metricbase::initialize_qos_map(); }

// The result is a pointer, so kox::PointerBoundary is used here. The void* contexts the other
// exports receive are cast back to metricbase::metric_context, so only pointers of that type may
// be passed to them.
KOX_API void* read_context_from_pds(const char* path) {
  return kox::PointerBoundary<void>(
      "read_context_from_pds",
      [&] { return metricbase::read_context_from_pds(path); },
      metricbase::log_boundary_exception);
}

KOX_API int save_context_as_pds(void* context) {
  return guarded("save_context_as_pds", [&] {
    return metricbase::save_context_as_pds(
        static_cast<metricbase::metric_context*>(context));
  });
}

KOX_API void* create_sample_bucket(void) {
  return metricbase::create_sample_bucket();
}

KOX_API int destroy_sample_bucket(void* bucket) {
  return metricbase::destroy_sample_bucket(
      static_cast<metricbase::sample_bucket*>(bucket));
}

KOX_API double get_median(const void* bucket) {
  // A double result rules out guarded; kox::CBoundary gets the two 0.0 arguments and the shared
  // logger instead.
  return kox::CBoundary(
      "get_median", 0.0, 0.0,
      [&] {
        return metricbase::get_median(
            static_cast<const metricbase::sample_bucket*>(bucket));
      },
      metricbase::log_boundary_exception);
}

KOX_API int calculate_baseline(void* context) {
  return guarded("calculate_baseline", [&] {
    return metricbase::calculate_baseline(
        static_cast<metricbase::metric_context*>(context));
  });
}

KOX_API int calculate_standard_deviation(void* context) {
  return guarded("calculate_standard_deviation", [&] {
    return metricbase::calculate_standard_deviation(
        static_cast<metricbase::metric_context*>(context));
  });
}

KOX_API int calculate_median_sample(void* context) {
  return guarded("calculate_median_sample", [&] {
    return metricbase::calculate_median_sample(
        static_cast<metricbase::metric_context*>(context));
  });
}

KOX_API int do_linear_regression(void* context) {
  return metricbase::do_linear_regression(
      static_cast<metricbase::metric_context*>(context));
}

// Takes and returns int32_t; the 64-bit time in plugin.cc is cut down before it reaches this
// function.
KOX_API int32_t get_hour_of_week_from_long(int32_t t) {
  return metricbase::get_hour_of_week_from_long(t);
}

KOX_API int32_t get_week_of_sample(int32_t first_sample_time, int32_t t) {
  return metricbase::get_week_of_sample(first_sample_time, t);
}

}  // extern "C"
