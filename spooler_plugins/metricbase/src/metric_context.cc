/*
 * Keeps one metric_context per met_id in a function-local static string_map, builds contexts from
 * QoS messages or from metrics files, and writes them back as one-record PDS files. A message goes
 * through get_or_create_metric_context, which checks the met_id, builds the context from the
 * message's top level and its udata, stores it in the map and then does the information-store
 * lookups once. Saving turns a dirty context into a PDS (identity texts, a "buckets_table" of
 * binary sample rows, baselines and deviations) and hands it to save_record_file. Loading reverses
 * this and accepts either the binary "s" bytes or the "time,value" text of each bucket.
 */
#include "metric_context.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "buckets.h"
#include "kox/internal/record_file.h"
#include "kox/log.h"
#include "ktlcache.h"
#include "matching.h"
#include "probe_config.h"
#include "store_file.h"
#include "text_util.h"

namespace metricbase {
namespace {

// Relative to the working directory, so every path built from it depends on where the process
// runs; the trailing '/' lets a file name be appended directly.
constexpr char kMetricsDir[] = "./../metrics/";
constexpr char kMetricsSuffix[] = ".pds";
constexpr char kTemporarySuffix[] = ".tmp";
constexpr char kDefinitionsFile[] = "qos_definitions.pds";
// Caps the items read from the text form, whatever "num_samples" says: num_samples 5000 gives room
// for 1000 items, and ParseTimeValues logs and drops the rest.
constexpr int32_t kMaxParsedSamples = 1000;

// Lets a unique_ptr own the PDS records this file gets back, so every early return deletes them.
struct PdsDeleter {
  void operator()(PDS* pds) const { pdsDelete(pds); }
};
using UniquePds = std::unique_ptr<PDS, PdsDeleter>;

// Returns a reference so initialize_qos_map and destroy_qos_map can replace the pointer; it stays
// nullptr until initialize_qos_map runs.
string_map*& QosMap() {
  static string_map* map = nullptr;
  return map;
}

// Keeps an absent text (nullopt) apart from an empty one; Text turns nullopt back into nullptr for
// pdsPut_PCH.
std::optional<std::string> Copy(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

const char* Text(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// The view's text, or none when the key is missing or the element empty.
const char* Borrow(PDS* pds, const char* key) {
  char* text = nullptr;
  // The text is not freed here: it belongs to the PDS, so callers use it while that PDS lives
  // (new_metric_context copies it into its own strings).
  if (pds == nullptr || pdsGet_CPCH(pds, key, &text) != 0) return nullptr;
  return text;
}

// Writes the low `bytes` bytes of v, least significant first, whatever the host byte order: v
// 0x0102 with bytes 4 gives 02 01 00 00.
void PutLe(unsigned char* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t GetLe(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  // Reads from the last byte down so that the first byte ends up least significant: 02 01 00 00
  // gives 0x0102.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The "s" bytes of a bucket: each item as an 8-byte little-endian double,
// a 4-byte little-endian time and 4 zero bytes.
std::vector<unsigned char> EncodeItems(const sample_bucket& bucket) {
  // Each item takes sizeof(qos_sample) bytes; the zero fill leaves the bytes after the 12 written
  // ones at 0.
  std::vector<unsigned char> bytes(bucket.count * sizeof(qos_sample), 0);
  for (uint64_t i = 0; i < bucket.count; ++i) {
    unsigned char* p = bytes.data() + i * sizeof(qos_sample);
    uint64_t bits = 0;
    // memcpy moves the double's bit pattern into an integer without breaking aliasing rules, so
    // the value comes back bit for bit.
    std::memcpy(&bits, &bucket.items[i].value, sizeof bits);
    PutLe(p, bits, 8);
    // Only the low 32 bits of the time are kept; DecodeItem reads them back as int32_t.
    PutLe(p + 8, static_cast<uint32_t>(bucket.items[i].time), 4);
  }
  return bytes;
}

qos_sample DecodeItem(const unsigned char* p) {
  qos_sample item{};
  uint64_t bits = GetLe(p, 8);
  std::memcpy(&item.value, &bits, sizeof bits);
  // Going through uint32_t and then int32_t makes the bytes FF FF FF FF read back as -1.
  item.time = static_cast<int32_t>(static_cast<uint32_t>(GetLe(p + 8, 4)));
  return item;
}

// atoi of the text, without overflow.
int32_t AtoI(std::string_view text) {
  // Skips leading space and one sign, then reads digits up to the first non-digit: "12ab" gives
  // 12, "" gives 0, and "-99999999999" clamps to INT32_MAX before negation, giving -2147483647.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text[0])))
    text.remove_prefix(1);
  bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+'))
    text.remove_prefix(1);
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Stopping as soon as the value passes INT32_MAX keeps the int64_t accumulator from
    // overflowing on long digit strings.
    if (value > INT32_MAX) break;
  }
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(negative ? -value : value);
}

// strtod of the text as the "C" locale reads it; 0.0 when it holds none.
double ToDouble(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text[0])))
    text.remove_prefix(1);
  // from_chars takes neither leading space nor a '+', so both are stripped first; it ignores the
  // locale and stops at the first unusable character, so "1.5abc" gives 1.5 and "abc" gives 0.0.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double value = 0.0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec !=
      std::errc())
    return 0.0;
  return value;
}

// The older text form of a bucket's samples: "time,value;time,value...".
void ParseTimeValues(sample_bucket* bucket, const char* text,
                     int32_t num_samples) {
  // Starts from zero so that the bucket's sum covers only the items parsed here.
  bucket->count = 0;
  bucket->sum = 0.0;
  int32_t limit =
      num_samples < kMaxParsedSamples ? num_samples : kMaxParsedSamples;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view()
                                         : rest.substr(end + 1);
    // Empty pieces, from ";;" or a trailing ';', are skipped and use no room.
    if (piece.empty()) continue;
    // Items past the room BucketFromRow allocated, or every item when it allocated none, are
    // logged one by one and dropped: num_samples 2 with "1,3;2,4;3,5" keeps two items with sum 7.
    if (bucket->count >= static_cast<uint64_t>(limit) ||
        bucket->items == nullptr) {
      koxLog(0, "overrun on num_qos_samples in reading of buckets! %ld",
             static_cast<long>(bucket->count));
      continue;
    }
    size_t comma = piece.find(',');
    // Without a comma the whole piece is the time and the value stays 0.0; a third field is
    // ignored, so "5,2.5,x" gives time 5 and value 2.5.
    int32_t time = AtoI(piece.substr(0, comma));
    double value = 0.0;
    if (comma != std::string_view::npos) {
      std::string_view field = piece.substr(comma + 1);
      value = ToDouble(field.substr(0, field.find(',')));
    }
    bucket->items[bucket->count++] = qos_sample{value, time, 0};
    bucket->sum += value;
  }
}

// One "buckets" row into a new bucket; none when out of memory.
sample_bucket* BucketFromRow(PDS* row, int32_t* slot, BucketPool* pool) {
  int32_t value = 0;
  // A row without "hour_of_bucket" keeps the slot of the row before it, because buckets_from_pds
  // passes one slot variable for all rows (0 before the first).
  if (pdsGet_INT(row, "hour_of_bucket", &value) == 0) *slot = value;
  int32_t num_samples = 0;
  if (pdsGet_INT(row, "num_samples", &num_samples) != 0 || num_samples < 0)
    num_samples = 0;
  int32_t raw_week = 0;
  if (pdsGet_INT(row, "raw_week", &raw_week) != 0) raw_week = 0;
  double sum = 0.0;
  if (pdsGet_F(row, "sum_of_samples", &sum) != 0) sum = 0.0;

  sample_bucket* bucket = create_pooled_sample_bucket(pool);
  if (bucket == nullptr) return nullptr;
  bucket->raw_week = raw_week;
  void* bytes = nullptr;
  size_t size = 0;
  // When a row has "s", the text form is never looked at.
  if (pdsGet_VOID(row, "s", &bytes, &size) == 0) {
    // Only the items that are there: a short "s" gives fewer samples, and
    // then the sum is that of those samples.
    uint64_t present = size / sizeof(qos_sample);
    // num_samples 10 with "s" holding the bytes of 6 items keeps those 6 items.
    uint64_t count = present < static_cast<uint64_t>(num_samples)
                         ? present
                         : static_cast<uint64_t>(num_samples);
    if (count > 0) {
      bucket->items = allocate_bucket_items(bucket, count);
      // A failed allocation leaves an empty bucket instead of dropping the row.
      if (bucket->items == nullptr) count = 0;
    }
    const auto* p = static_cast<const unsigned char*>(bytes);
    double items_sum = 0.0;
    for (uint64_t i = 0; i < count; ++i) {
      bucket->items[i] = DecodeItem(p + i * sizeof(qos_sample));
      items_sum += bucket->items[i].value;
    }
    bucket->count = bucket->capacity = count;
    // "sum_of_samples" is trusted only when every counted sample was decoded; otherwise the sum of
    // the decoded items replaces it.
    bucket->sum = count > 0 && count == static_cast<uint64_t>(num_samples)
                      ? sum
                      : items_sum;
    // The bytes from pdsGet_VOID are freed here once decoded, on every path after a successful
    // get.
    std::free(bytes);
    return bucket;
  }
  const char* values = Borrow(row, "bucket_time_values");
  if (values != nullptr) {
    int32_t room =
        num_samples < kMaxParsedSamples ? num_samples : kMaxParsedSamples;
    // Room is allocated and zeroed only for a positive count; capacity is set only when the
    // allocation worked, so ParseTimeValues sees either items with room or no items.
    if (room > 0) {
      bucket->items = allocate_bucket_items(bucket, room);
      if (bucket->items != nullptr) {
        std::memset(bucket->items, 0, room * sizeof(qos_sample));
        bucket->capacity = room;
      }
    }
    ParseTimeValues(bucket, values, num_samples);
  }
  // A row with neither form holds no samples.
  return bucket;
}

enum class MetricsEntry { kMetricsFile, kStaleTemporary, kOther };

// What a name in the metrics folder is: "<met_id>.pds", the metrics file of
// a met_id that may make a context; ".<met_id>.tmp" or
// "qos_definitions.pds.tmp", the fixed temporary names of earlier versions'
// saves, left by a save that never finished (no save uses them now); or
// anything else (the definitions cache, files kept aside, the temporary
// files of saves, which clear_dead_saves looks after), which is left alone.
MetricsEntry ClassifyMetricsEntry(std::string_view name) {
  // The met_id between a prefix and a suffix, when both are there.
  auto id_between = [name](std::string_view prefix, std::string_view suffix) {
    // Names without both the prefix and the suffix, or too short to hold anything between them,
    // give an empty string to the checks below.
    if (name.size() <= prefix.size() + suffix.size() ||
        !name.starts_with(prefix) || !name.ends_with(suffix))
      return std::string();
    return std::string(name.substr(
        prefix.size(), name.size() - prefix.size() - suffix.size()));
  };
  // "qos_definitions.pds" yields the id "qos_definitions", which is_safe_metric_id rejects, so
  // that file falls through to kOther and is left alone.
  if (is_safe_metric_id(id_between("", kMetricsSuffix).c_str()))
    return MetricsEntry::kMetricsFile;
  // ".abc.tmp" yields "abc" here; "qos_definitions.pds.tmp" is matched by its whole name.
  if (is_safe_metric_id(id_between(".", kTemporarySuffix).c_str()) ||
      name == std::string(kDefinitionsFile) + kTemporarySuffix)
    return MetricsEntry::kStaleTemporary;
  return MetricsEntry::kOther;
}

// Whatever stands at a stale temporary name goes, links of any kind too:
// the next save makes the name anew anyway.
void RemoveStaleTemporary(const std::string& path) {
  // Logs only when remove_left_file reports that it removed something.
  if (remove_left_file(path.c_str())) {
    koxLog(2, "(Metric Plugin): removed %s, left by an unfinished save",
           path.c_str());
  }
}

// Returns 4 so callers can return its result directly.
int LogWriteFailure(const std::string& path, int code) {
  koxLog(1, "Could not write PDS File: %s. Return Code: %d.", path.c_str(),
         code);
  return 4;
}

}  // namespace

// The bucket map is destroyed in the body, before the members, so its buckets go before `pool`
// does; medians is released with free.
metric_context::~metric_context() {
  int_bucket_map_destroy(buckets);
  int_double_map_destroy(baselines);
  int_double_map_destroy(standard_deviations);
  std::free(medians);
}

bool is_safe_metric_id(const char* met_id) {
  // "qos_definitions" is rejected even when it is a safe file id, because its metrics file would
  // be "qos_definitions.pds".
  return is_safe_file_id(met_id) &&
         std::string(met_id) + kMetricsSuffix != kDefinitionsFile;
}

std::string metrics_file_path(const char* met_id) {
  // A null met_id gives "./../metrics/.pds".
  return std::string(kMetricsDir) + (met_id != nullptr ? met_id : "") +
         kMetricsSuffix;
}

// ---- qos_map and contexts ----------------------------------------------

void initialize_qos_map() {
  // Calling it again keeps the map; the map is given release_metric_context, so destroying it
  // deletes every context it holds.
  if (QosMap() == nullptr) QosMap() = string_map_create(release_metric_context);
}

void destroy_qos_map() {
  string_map_destroy(QosMap());
  // Resetting to nullptr lets find_metric_context and get_or_create_metric_context return none,
  // and lets initialize_qos_map make a new map.
  QosMap() = nullptr;
}

string_map* qos_map() { return QosMap(); }

void release_metric_context(void* context) {
  delete static_cast<metric_context*>(context);
}

metric_context* find_metric_context(const char* met_id) {
  void* value = nullptr;
  if (QosMap() == nullptr || met_id == nullptr ||
      string_map_get(QosMap(), met_id, &value) != kMapOk)
    return nullptr;
  return static_cast<metric_context*>(value);
}

metric_context* get_or_create_metric_context(const char* met_id, PDS* message) {
  if (QosMap() == nullptr) return nullptr;
  // The met_id is checked before any lookup, so no context, and later no file, exists for an id
  // that cannot name a file.
  if (!is_safe_metric_id(met_id)) {
    // An id far too long for a file name is shown by its start only.
    constexpr int kShown = 64;
    const char* id = met_id != nullptr ? met_id : "(null)";
    // A 100-character id is logged as its first 64 characters followed by "...".
    const bool clipped = std::strlen(id) > kShown;
    koxLog(1,
           "(Metric Plugin): met_id '%.*s%s' cannot name a metrics file; no "
           "statistics kept for it",
           kShown, id, clipped ? "..." : "");
    return nullptr;
  }
  metric_context* context = find_metric_context(met_id);
  // Only a new met_id builds a context from the message; an existing context keeps its identity
  // whatever later messages say.
  if (context == nullptr) {
    context = new_metric_context_from_message(message);
    if (context == nullptr) return nullptr;
    // When the put fails the new context is released and the map is left unchanged.
    if (string_map_put(QosMap(), met_id, context) != kMapOk) {
      release_metric_context(context);
      return nullptr;
    }
  }
  // Runs on every call; read_ci_info returns at once after its first complete pass.
  read_ci_info(context);
  return context;
}

void read_ci_info(metric_context* context) {
  // A context without a met_id, or with an empty one, never gets ci_read set and is skipped on
  // every call.
  if (context == nullptr || context->ci_read != 0 || !context->met_id ||
      context->met_id->empty())
    return;
  char* found = nullptr;
  // The lookup result is copied into the optional and then freed here; a failed lookup leaves the
  // field unset, yet ci_read still becomes 1, so it is not tried again.
  if (ktlcache_ci_metric_type(context->name(), &found) == 0) {
    context->ci_metric_type = found;
    std::free(found);
  }
  found = nullptr;
  if (ktlcache_ci_name(context->name(), &found) == 0) {
    context->ci_name = found;
    std::free(found);
  }
  context->ci_read = 1;
}

metric_context* new_metric_context(const char* prid, const char* qos,
                                   const char* source, const char* target,
                                   const char* met_id, const char* dev_id,
                                   const char* origin, int32_t sample_rate,
                                   int32_t first_sample_time) {
  if (is_empty_text(prid) || is_empty_text(qos) || is_empty_text(source) ||
      is_empty_text(target)) {
    koxLog(0, "Attempt to create malformed metric object");
    return nullptr;
  }
  try {
    // Returning early from here lets the unique_ptr delete the partly built context through its
    // destructor.
    auto context = std::make_unique<metric_context>();
    context->prid = prid;
    context->qos = qos;
    context->source = source;
    context->target = target;
    context->met_id = Copy(met_id);
    context->dev_id = Copy(dev_id);
    context->origin = Copy(origin);
    context->sample_rate = sample_rate;
    context->first_sample_time = first_sample_time;
    context->buckets = int_bucket_map_create(release_sample_bucket);
    context->baselines = int_double_map_create();
    context->standard_deviations = int_double_map_create();
    // A context is handed out only with all three maps made.
    if (context->buckets == nullptr || context->baselines == nullptr ||
        context->standard_deviations == nullptr)
      return nullptr;
    return context.release();
  } catch (const std::bad_alloc&) {
    // No context, as for a malformed one: its callers skip the metric.
    return nullptr;
  }
}

metric_context* new_metric_context_from_message(PDS* message) {
  PDS* view = nullptr;
  // The udata PDS got here is owned by this function, and UniquePds deletes it on return.
  if (message == nullptr || pdsGet_CPDS(message, "udata", &view) != 0 ||
      view == nullptr) {
    koxLog(4, "(Metric Plugin): No udata to parse.");
    return nullptr;
  }
  UniquePds udata(view);
  int64_t sample_time = 0;
  if (pdsGet_TIME(udata.get(), "sampletime", &sample_time) != 0)
    sample_time = 0;
  int32_t sample_rate = 0;
  if (pdsGet_INT(udata.get(), "samplerate", &sample_rate) != 0) sample_rate = 0;
  // The borrowed texts are copied by new_metric_context before udata is deleted.
  return new_metric_context(
      Borrow(message, "prid"), Borrow(udata.get(), "qos"),
      Borrow(udata.get(), "source"), Borrow(udata.get(), "target"),
      Borrow(message, "met_id"), Borrow(message, "dev_id"),
      Borrow(message, "origin"), sample_rate,
      static_cast<int32_t>(static_cast<uint32_t>(sample_time)));
}

void set_qos_label(metric_context* context, const definition_list* matches) {
  if (context == nullptr || context->qos_label || matches == nullptr) return;
  // The loop does not stop at a match, so labels "a", "" and "b" give "b".
  for (uint64_t i = 0; i < matches->count; ++i) {
    const metric_definition* definition = matches->items[i];
    if (definition != nullptr && !definition->qos_label.empty())
      context->qos_label = definition->qos_label;
  }
}

// ---- PDS form ------------------------------------------------------------

int buckets_to_pds(PDS* pds, int_bucket_map* buckets) {
  if (pds == nullptr || buckets == nullptr) return 1;
  UniquePds table(pdsCreate());
  int_bucket_map_iter* it = int_bucket_map_iter_new(buckets);
  if (table == nullptr || it == nullptr) {
    int_bucket_map_iter_free(it);
    return 1;
  }
  int32_t slot = 0;
  sample_bucket* bucket = nullptr;
  // Buckets with no samples are skipped, so a map holding only empty buckets writes an empty
  // table.
  while (int_bucket_map_iter_at_end(it) == 0) {
    int_bucket_map_iter_next(it, &slot, &bucket);
    if (bucket == nullptr || bucket->count == 0) continue;
    UniquePds row(pdsCreate());
    if (row == nullptr) continue;
    std::vector<unsigned char> items = EncodeItems(*bucket);
    pdsPut_INT(row.get(), "hour_of_bucket", slot);
    pdsPut_INT(row.get(), "num_samples",
               static_cast<int32_t>(static_cast<uint32_t>(bucket->count)));
    pdsPut_INT(row.get(), "raw_week", bucket->raw_week);
    pdsPut_F(row.get(), "sum_of_samples", bucket->sum);
    pdsPut_VOID(row.get(), "s", items.data(), items.size());
    pdsPutTable(table.get(), PDS_PDS, "buckets", row.get());
  }
  int_bucket_map_iter_free(it);
  // The table is put even when it has no rows.
  pdsPut_PDS(pds, "buckets_table", table.get());
  return 1;
}

int buckets_from_pds(PDS* pds, int_bucket_map* buckets, BucketPool* pool) {
  if (pds == nullptr || buckets == nullptr) return 1;
  PDS* copy = nullptr;
  // On failure the copy is deleted before returning.
  if (pdsGet_PDS(pds, "buckets_table", &copy) != 0 || copy == nullptr) {
    pdsDelete(copy);
    return 1;
  }
  UniquePds table(copy);
  int32_t slot = 0;
  // Rows are read by index until the first one that cannot be got; a missing row ends the loop.
  for (int32_t index = 0;; ++index) {
    PDS* row = nullptr;
    if (pdsGetTable(table.get(), PDS_PDS, "buckets", index, &row) != 0 ||
        row == nullptr)
      break;
    UniquePds row_copy(row);
    sample_bucket* bucket = BucketFromRow(row, &slot, pool);
    if (bucket == nullptr) continue;
    // A bucket the map does not take is destroyed here so it is not lost.
    if (int_bucket_map_put(buckets, slot, bucket) != kMapOk)
      destroy_sample_bucket(bucket);
  }
  return 1;
}

PDS* context_to_pds(const metric_context* context) {
  if (context == nullptr) return nullptr;
  UniquePds pds(pdsCreate());
  if (pds == nullptr) return nullptr;
  PDS* out = pds.get();
  // read_context_from_pds does not read "v".
  pdsPut_INT(out, "v", 1);
  pdsPut_PCH(out, "prid", context->prid.c_str());
  // Text gives nullptr for an absent met_id or dev_id; origin is not written.
  pdsPut_PCH(out, "met_id", Text(context->met_id));
  pdsPut_PCH(out, "dev_id", Text(context->dev_id));
  pdsPut_PCH(out, "source", context->source.c_str());
  pdsPut_PCH(out, "target", context->target.c_str());
  pdsPut_PCH(out, "qos", context->qos.c_str());
  pdsPut_INT(out, "sample_rate", context->sample_rate);
  pdsPut_INT(out, "first_sample_time", context->first_sample_time);
  if (context->buckets != nullptr) buckets_to_pds(out, context->buckets);
  UniquePds baselines(int_double_map_to_pds(context->baselines));
  if (baselines != nullptr) pdsPut_PDS(out, "baselines", baselines.get());
  UniquePds deviations(int_double_map_to_pds(context->standard_deviations));
  if (deviations != nullptr)
    pdsPut_PDS(out, "standard_deviations", deviations.get());
  return pds.release();
}

// ---- Metrics files
// -----------------------------------------------------------

int save_context_as_pds(metric_context* context) {
  // Clean contexts and contexts missing an identity part return 0, so persist_contexts goes on
  // with the rest.
  if (context == nullptr || context->dirty == 0 || context->qos.empty() ||
      context->source.empty() || context->target.empty())
    return 0;
  if (!is_safe_metric_id(context->name())) return 0;  // never made so
  std::string path = metrics_file_path(context->name());
  UniquePds pds(context_to_pds(context));
  // Under a temporary name of this save's own; the old file stays in place
  // until the new one is whole on disk.
  int rc = pds != nullptr ? save_record_file(path.c_str(), pds.get())
                          : PDS_SAVE_NOT_MADE;
  if (rc == PDS_SAVE_NOT_MADE) {
    koxLog(1, "Could not open PDS file for saving QOS: %s", path.c_str());
    return 4;
  }
  // A save that could not be put in place is reported as a write error: the context stays dirty
  // and the old file stays.
  if (rc == PDS_SAVE_NOT_PLACED) rc = PDS_ERR_WRITE;
  if (rc != 0) return LogWriteFailure(path, rc);
  koxLog(5, "(Metric plugin): successfully wrote metrics file: %s",
         path.c_str());
  // dirty is cleared only after a successful save, so a failed context is written again by the
  // next persist_contexts.
  context->dirty = 0;
  return 0;
}

// Results of single saves are not collected; a failed context stays dirty for the next pass.
int persist_contexts(string_map* map) {
  string_map_iter* it = string_map_iter_new(map);
  const char* key = nullptr;
  void* value = nullptr;
  while (it != nullptr && string_map_iter_at_end(it) == 0) {
    string_map_iter_next(it, &key, &value);
    save_context_as_pds(static_cast<metric_context*>(value));
  }
  string_map_iter_free(it);
  return 0;
}

metric_context* read_context_from_pds(const char* path) {
  if (path == nullptr) {
    koxLog(0, "read_context_from_pds: metrics_file_name is NULL!");
    return nullptr;
  }
  // Opening a record file cuts bytes its header does not count: only a
  // sound file is opened, so that reading never changes a file.
  RecordFileShape shape = inspect_record_file(path);
  if (shape == RecordFileShape::kMissing) {
    koxLog(0, "read_context_from_pds: unable to access: %s", path);
    return nullptr;
  }
  if (shape == RecordFileShape::kNotAFile) {
    koxLog(0, "Error in pdsFileOpen: %s", path);
    return nullptr;
  }
  PdsFile* file = nullptr;
  // kNoData and kDamaged become read errors without the file being opened, so they are logged like
  // a failed read.
  int rc = shape == RecordFileShape::kNoData    ? PDS_ERR_NOT_FOUND
           : shape == RecordFileShape::kDamaged ? PDS_ERR_SHORT_READ
                                                : 0;
  if (rc == 0) {
    file = pdsFileOpen(path);
    if (file == nullptr) {
      koxLog(0, "Error in pdsFileOpen: %s", path);
      return nullptr;
    }
  }
  PDS* raw = nullptr;
  size_t length = 0;
  if (rc == 0) rc = pdsFileRead(file, &raw, &length, 0);
  if (rc != 0) {
    koxLog(0,
           "read_context_from_pds() Could not read PDS File: %s. Return Code: "
           "%d. pointer: %p; len %ld",
           path, rc, static_cast<void*>(raw), static_cast<long>(length));
    pdsDelete(raw);
    if (file != nullptr) pdsFileClose(file);
    return nullptr;
  }
  UniquePds record(raw);
  koxLog(5, "(Metric Plugin): reading cached information from %s", path);
  PDS* r = record.get();
  int32_t sample_rate = 0;
  int32_t first_sample_time = 0;
  if (pdsGet_LONG(r, "sample_rate", &sample_rate) != 0) sample_rate = 0;
  if (pdsGet_LONG(r, "first_sample_time", &first_sample_time) != 0)
    first_sample_time = 0;
  // The met_id comes from the record, not from the file name; read_all_contexts keys the map by
  // it.
  const char* met_id = Borrow(r, "met_id");
  metric_context* context = new_metric_context(
      Borrow(r, "prid"), Borrow(r, "qos"), Borrow(r, "source"),
      Borrow(r, "target"), met_id, Borrow(r, "dev_id"), Borrow(r, "origin"),
      sample_rate, first_sample_time);
  if (context != nullptr && !is_safe_metric_id(met_id)) {
    // Its file could not be written back in its folder.
    koxLog(0, "read_context_from_pds: %s holds no usable met_id", path);
    release_metric_context(context);
    context = nullptr;
  }
  if (context != nullptr) {
    // The buckets come from the context's own pool, and forget_last_bucket is called because
    // buckets were put into the map.
    buckets_from_pds(r, context->buckets, &context->pool);
    context->forget_last_bucket();
    PDS* view = nullptr;
    if (pdsGet_CPDS(r, "baselines", &view) == 0 && view != nullptr)
      int_double_map_from_pds(context->baselines, view);
    pdsDelete(view);
    view = nullptr;
    if (pdsGet_CPDS(r, "standard_deviations", &view) == 0 && view != nullptr)
      int_double_map_from_pds(context->standard_deviations, view);
    pdsDelete(view);
  }
  // The record is deleted before the file is closed.
  record.reset();
  pdsFileClose(file);
  return context;
}

int read_all_contexts(string_map* map) {
  // Saves of the folder's files whose writer died left their temporary
  // files: they go before anything is read.
  clear_dead_saves(kMetricsDir);
  std::error_code ec;
  // The error_code overloads make an unreadable folder a logged return of 0 instead of an
  // exception.
  std::filesystem::directory_iterator entries(kMetricsDir, ec);
  if (ec) {
    koxLog(0, "read_all_contexts: Find file error: %d for folder %s", 1,
           kMetricsDir);
    return 0;
  }
  for (; entries != std::filesystem::directory_iterator();
       entries.increment(ec)) {
    if (ec) break;
    std::string name = entries->path().filename().string();
    std::string path = std::string(kMetricsDir) + name;
    MetricsEntry kind = ClassifyMetricsEntry(name);
    // A stale temporary is removed and then skipped like every other name that is not a metrics
    // file.
    if (kind == MetricsEntry::kStaleTemporary) RemoveStaleTemporary(path);
    if (kind != MetricsEntry::kMetricsFile) continue;
    metric_context* context = read_context_from_pds(path.c_str());
    if (context == nullptr) continue;
    // A context the map does not take, or any context when there is no map, is released here.
    if (map == nullptr ||
        string_map_put(map, context->name(), context) != kMapOk)
      release_metric_context(context);
  }
  return 0;
}

}  // namespace metricbase
