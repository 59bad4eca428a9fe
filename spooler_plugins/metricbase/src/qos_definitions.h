// The cache of QoS definitions seen on the bus: description and units of
// every (probe id, QoS name), kept in memory and in the record file
// "qos_definitions.pds" of the metrics folder ("./../metrics/", relative to
// the host's working directory), so that alarm texts can name a metric's
// unit after a restart.
//
// Records are made once and never freed while the plug-in runs (metric
// contexts keep pointers to them): a definition that replaces another under
// the same key leaves the old record alive. The cache and its path are made
// on first use. Not thread-safe: used under the plug-in's lock.
#ifndef METRICBASE_QOS_DEFINITIONS_H_
#define METRICBASE_QOS_DEFINITIONS_H_

#include <optional>
#include <string>

#include "kox/pds.h"

namespace metricbase {

struct qos_definition {
  std::optional<std::string> unit;
  std::optional<std::string> unit_short;
  std::optional<std::string> description;
};

// Caches a QOS_DEFINITION message (top-level "subject" and "prid"; "name",
// "description", "unit", "unit_short" in its "udata") and rewrites the
// file; any other message, or one without prid, udata or name, changes
// nothing. Returns 0.
int cache_qos_definition(PDS* message);
// The cached record for the probe id and QoS name, or none.
qos_definition* find_qos_definition(const char* prid, const char* qos);
// Builds the path when needed, makes the cache and loads the file into it
// (a missing file is created empty; a damaged one is kept aside as
// "qos_definitions.pds.damaged" and the cache starts empty).
void load_qos_definitions();
// Writes the whole cache to the file (through a temporary file renamed over
// it) when the cache exists.
void save_qos_definitions();
// Frees the cache and every record made, and forgets the path; the next use
// loads the file again. For the plug-in's final teardown (after the metric
// contexts are gone) and for tests.
void free_qos_definitions();

// New record from a definition's PDS (caller owns it: delete), or none for
// a missing PDS: description when present (also empty), unit when not
// empty, unit_short when not empty or else the unit.
qos_definition* qos_definition_from_pds(PDS* pds);
// New PDS of "description", "unit", "unit_short" (the fields present, in
// that order), or none.
PDS* qos_definition_to_pds(const qos_definition* record);

// The unit, the short unit, and the short unit or else the unit; none for
// a missing record or field.
const char* qos_definition_unit(const qos_definition* record);
const char* qos_definition_unit_short(const qos_definition* record);
const char* qos_definition_short_unit(const qos_definition* record);

}  // namespace metricbase

#endif  // METRICBASE_QOS_DEFINITIONS_H_
