// Metric contexts: one record per metric id ("met_id") the plug-in has
// seen, with the metric's identity, its sample buckets and its hour-of-week
// baselines and standard deviations, all kept in `qos_map` (met_id ->
// metric_context). Each context is saved to its own metrics file,
// "./../metrics/" + met_id + ".pds" relative to the working directory: a
// PDS record file holding one record, written through a temporary file
// that is renamed over it, so that a reader (or a crash) finds the old
// file or the new one whole. Every metrics file is read back when the
// plug-in is configured.
//
// A met_id becomes part of a file name only when it is a safe file id
// (is_safe_file_id: short enough for a file name, among other rules) and
// does not name the QoS definitions file: a message with any other met_id
// makes no context, and a metrics file holding one is not loaded.
//
// Everything here runs under the plug-in's lock; no map has a lock.
#ifndef METRICBASE_METRIC_CONTEXT_H_
#define METRICBASE_METRIC_CONTEXT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "bucket_pool.h"
#include "kox/pds.h"
#include "typed_maps.h"

namespace metricbase {

struct definition_list;
struct qos_definition;

// Owns its texts and maps; released with release_metric_context.
struct metric_context {
  metric_context() = default;
  metric_context(const metric_context&) = delete;
  metric_context& operator=(const metric_context&) = delete;
  ~metric_context();

  // What every stored sample reads and writes comes first, on one cache
  // line.
  int32_t first_sample_time = 0;  // time base of the week numbers
  int32_t dirty = 0;  // 1 after a stored sample, 0 after a saved file
  // The bucket the last sample went to, so that the next sample of the
  // same slot needs no lookup. Whoever removes or replaces a bucket of
  // `buckets` clears it (forget_last_bucket).
  sample_bucket* last_bucket = nullptr;
  int32_t last_slot = 0;
  void forget_last_bucket() { last_bucket = nullptr; }
  int_bucket_map* buckets = nullptr;  // slot -> sample_bucket

  std::optional<std::string> origin;  // not written to the file
  std::optional<std::string> met_id;
  std::optional<std::string> ci_metric_type;  // from the information store
  std::optional<std::string> dev_id;
  std::optional<std::string> ci_name;  // from the information store
  std::string prid;
  std::optional<std::string> qos_label;
  std::string source;
  std::string target;
  std::string qos;
  qos_definition* definition = nullptr;  // cached record, not owned
  int32_t sample_rate = 0;
  int_double_map* baselines = nullptr;            // hour of week -> mean
  int_double_map* standard_deviations = nullptr;  // hour of week -> sd
  double* medians = nullptr;  // 672 values by slot, or none (never made)
  int32_t ci_read = 0;        // 1 once the store lookups were made
  // Where the buckets that samples and the metrics file make come from,
  // so that they lie together; it outlives them (the destructor releases
  // the bucket map first).
  BucketPool pool;

  // The met_id text for log lines and the file name ("" when none).
  const char* name() const { return met_id ? met_id->c_str() : ""; }
};

// true when a context may be made for the met_id: is_safe_file_id, and its
// metrics file would not be the QoS definitions file.
bool is_safe_metric_id(const char* met_id);
// "./../metrics/" + met_id + ".pds".
std::string metrics_file_path(const char* met_id);

// Makes qos_map unless it exists.
void initialize_qos_map();
// Destroys qos_map, releasing every context, and forgets it.
void destroy_qos_map();
string_map* qos_map();

// The context of the met_id, made from the message and put into qos_map
// when there is none; then the information-store lookups are made once.
// None without qos_map, for an unsafe met_id (logged; nothing stored) or
// when the message makes no context.
metric_context* get_or_create_metric_context(const char* met_id, PDS* message);
// None without qos_map or for an unknown met_id.
metric_context* find_metric_context(const char* met_id);
// A new context from the message's top level ("prid", "origin", "met_id",
// "dev_id") and udata ("qos", "source", "target", "sampletime",
// "samplerate"); none (logged) without udata or with prid, qos, source or
// target missing or empty.
metric_context* new_metric_context_from_message(PDS* message);
// The same from the values; none (logged) for a missing or empty prid,
// qos, source or target.
metric_context* new_metric_context(const char* prid, const char* qos,
                                   const char* source, const char* target,
                                   const char* met_id, const char* dev_id,
                                   const char* origin, int32_t sample_rate,
                                   int32_t first_sample_time);
// Takes the last non-empty qos_label of the definitions when the context
// has none yet.
void set_qos_label(metric_context* context, const definition_list* matches);
// The release function of qos_map; none is ignored.
void release_metric_context(void* context);
// The store lookups of ci_metric_type and ci_name, once per context.
void read_ci_info(metric_context* context);

// A new PDS as written to the metrics file (none for no context). Touches
// no file.
PDS* context_to_pds(const metric_context* context);
// Puts "buckets_table" (one row per bucket holding samples) into the PDS;
// 1, with nothing done when the map is missing.
int buckets_to_pds(PDS* pds, int_bucket_map* buckets);
// Reads the rows of "buckets_table" into the map: 1. Filling the map of a
// context in use replaces buckets: forget_last_bucket the context then. A row
// whose sample bytes are fewer than its count says keeps the samples that are
// there; a negative count reads as 0. The buckets come from `pool` (the
// pool of the context that holds the map; it must outlive them), from malloc
// with none.
int buckets_from_pds(PDS* pds, int_bucket_map* buckets,
                     BucketPool* pool = nullptr);

// Writes every dirty context of the map: 0.
int persist_contexts(string_map* map);
// Writes one context when it is dirty and whole: 0 written or nothing to
// do, 4 the file could not be made or written (the context stays dirty and
// the old file stays in place).
int save_context_as_pds(metric_context* context);
// The context of a metrics file (dirty 0, ci_read 0), or none (logged).
metric_context* read_context_from_pds(const char* path);
// Loads every "<met_id>.pds" of "./../metrics/" whose met_id passes
// is_safe_metric_id into the map under the met_id the file holds, after
// removing the temporary files of saves that never finished (those whose
// writer died, and the ".<met_id>.tmp" and "qos_definitions.pds.tmp" of
// earlier versions); other names (the definitions cache among them) are
// left alone: 0.
int read_all_contexts(string_map* map);

}  // namespace metricbase

#endif  // METRICBASE_METRIC_CONTEXT_H_
