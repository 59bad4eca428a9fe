// The metricbase plug-in: its entry points as the host calls them
// (configuration, the four rows, the bus commands and the teardown), on top
// of metricbase_core. One lock serialises every row and command.
#ifndef METRICBASE_PLUGIN_PLUGIN_H_
#define METRICBASE_PLUGIN_PLUGIN_H_

#include <cstdint>
#include <exception>
#include <utility>

#include "kox/internal/c_boundary.h"
#include "kox/pds.h"
#include "kox/session.h"
#include "kox/status.h"
#include "pipekit/bus_plugin.h"

namespace metricbase {

// The line metricbase writes for an exception stopped at one of its entry
// points (exports, rows, pipeline stages and hooks, bus commands): level 0,
// "(Metric Plugin): <function>: out of memory" for std::bad_alloc, else
// "(Metric Plugin): <function> failed".
void log_boundary_exception(const char* function,
                            const std::exception* caught) noexcept;

// Runs the body of an entry point behind the C-boundary guard: no
// exception reaches the host or pipekit; 8 when memory ran out, 1 for
// anything else.
template <typename Body>
KoxStatus guarded(const char* function, Body&& body) noexcept {
  return kox::StatusBoundary(function, std::forward<Body>(body),
                             log_boundary_exception);
}

KoxStatus plugin_configure(const char* config, const char* section,
                           message_constructor constructor,
                           bus_plugin_entry** rows, uint64_t* row_count);
KoxStatus plugin_register_callbacks(KoxSession* session);
// Persists dirty contexts, then releases everything: 0.
KoxStatus plugin_unload();
// Releases templates, pipeline and contexts (nothing is written).
void plugin_cleanup();

// The rows.
KoxStatus on_message_process_message(PDS** in, uint64_t in_count, void*,
                                     PDS*** out, uint64_t* out_count);
KoxStatus on_interval_produce_baselines(PDS**, uint64_t, void*, PDS*** out,
                                        uint64_t* out_count);
KoxStatus on_interval_persist(PDS**, uint64_t, void*, PDS*** out,
                              uint64_t* out_count);
KoxStatus on_interval_housekeeping(PDS**, uint64_t, void*, PDS*** out,
                                   uint64_t* out_count);

}  // namespace metricbase

#endif  // METRICBASE_PLUGIN_PLUGIN_H_
