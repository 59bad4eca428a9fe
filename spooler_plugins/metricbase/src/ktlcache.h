// Lookups in the local information store, "../ktlcache/" relative to the
// host's working directory (read only): a metric's ".met" file names its
// configuration item ("ci_id") and metric type ("ci_metric_type"); the
// item's ".ci" file gives the item's name ("ci_name").
//
// A store file is a serialised PDS of text elements, so a sequence of
// groups of four NUL-terminated strings: key, type, size, value. The scan
// takes the first and fourth string of every group and stops at the end of
// the data (a last string without its NUL ends the scan).
//
// Result codes: 0 found (*out gets a heap copy of the value, freed with
// free()), 1 the file's size cannot be found or it cannot be read whole,
// 3 the data is empty (its first byte is NUL), 4 the file cannot be opened
// or holds no such key, 8 no memory for its contents. *out is set only on
// 0. Ids that are not safe file names (see is_safe_file_id) give 4 before
// any path is built. No log lines.
#ifndef METRICBASE_KTLCACHE_H_
#define METRICBASE_KTLCACHE_H_

#include <cstddef>

namespace metricbase {

int ktlcache_ci_metric_type(const char* met_id, char** out);
int ktlcache_ci_id(const char* met_id, char** out);
// The ".met" file's ci_id, then that item's "ci_name": 4 when the ci_id
// cannot be found, else the second lookup's code.
int ktlcache_ci_name(const char* met_id, char** out);
int read_ktlcache_record(const char* path, const char* key, char** out);
// The same scan over bytes already in memory: 0, 3 (missing or empty data)
// or 4.
int find_ktlcache_record(const char* key, const char* buffer, size_t length,
                         char** out);

}  // namespace metricbase

#endif  // METRICBASE_KTLCACHE_H_
