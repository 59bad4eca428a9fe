// Metric matching: which metric definitions of probe_map a QoS message's
// metric matches (QoS name, source and target, the information-store
// checks, the match filters, the precedence rule), and the cache that keeps
// the answer per metric id ("met_id") until the configuration changes.
//
// Everything here runs under the plug-in's lock; nothing has a lock of its
// own.
#ifndef METRICBASE_MATCHING_H_
#define METRICBASE_MATCHING_H_

#include <cstdint>

#include "kox/pds.h"
#include "probe_config.h"
#include "typed_maps.h"

namespace metricbase {

// The definitions one message matched. The definitions belong to their
// probe_config; the list owns only its array (malloc'ed).
struct definition_list {
  uint64_t count = 0;
  uint64_t capacity = 0;
  metric_definition** items = nullptr;
};

// Frees the array and the record; none is ignored.
void free_definition_list(definition_list* list);

// New list (never none unless out of memory; empty without a message) of
// the definitions of every configured probe that the message matches, in
// probe_map order and definition order. When the highest precedence seen
// is not 0, only the definitions of that precedence and those of -1 stay.
definition_list* find_matching_definitions(PDS* message);
// 1 when the definition matches the message, else 0.
int match_metric_definition(const metric_definition* definition, PDS* message);
// 1 pass, 0 fail, 2 the filter's key is not in the PDS (or no filter or
// PDS). A value found but empty fails.
int filter_matches_message(const match_filter* filter, PDS* pds);
// 1 pass, 0 fail (also without filter or text, and for an empty text): a
// literal compares ignoring case, a pattern must match the text.
int filter_matches_text(const match_filter* filter, const char* text);
// Walks the dotted key through nested PDSs and points *out at the last
// component's text inside `pds` (valid until the PDS changes): 0 found, 1
// a component is missing, 3 an argument is missing.
int find_path_text(PDS* pds, const char* key, char** out);

// ---- The cache of matched definitions (met_id -> definition_list) ------

// Makes the hook of the configuration reader drop the cache on every
// read of the configuration, keeping the reader's other hooks.
void install_matched_definitions_reset();
// Drops the cache (every list freed) and makes it empty again.
void reset_matched_definitions();
// Frees the cache and forgets it (for the plug-in's teardown and tests).
void destroy_matched_definitions();
// The cache, made on first use; none when out of memory.
string_map* matched_definitions();
// Stores the list, which the cache owns from then on (a list stored before
// under the met_id is freed): 0; 1 when it cannot be stored and 3 without
// met_id or cache, and the caller keeps the list then.
int cache_matched_definitions(const char* met_id, definition_list* list);
// The cached list of the met_id, or none.
definition_list* find_matched_definitions(const char* met_id);
// Removes and frees the cached list: the map's result, 3 without met_id or
// cache.
int forget_matched_definitions(const char* met_id);

// 1 when both are the same record or have the same QoS name, source and
// target ignoring case, else 0.
int same_metric_definition(const metric_definition* a,
                           const metric_definition* b);

// Questions about a list, each 1 or 0 (0 for none or an empty list).
int list_publishes_qos(const definition_list* list);
int list_publishes_baseline(const definition_list* list);
// Some definition publishes a baseline, or publishes alarms and has an
// alarm rule with "tot" on: samples are kept only for such metrics.
int list_needs_samples(const definition_list* list);
// list_publishes_baseline of the list cached for the met_id (0 when none).
int metric_publishes_baseline(const char* met_id);

}  // namespace metricbase

#endif  // METRICBASE_MATCHING_H_
