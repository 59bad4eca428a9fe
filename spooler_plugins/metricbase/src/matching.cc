/*
 * Finds which metric definitions of the probe configurations apply to a QoS message, and keeps the
 * answers per met_id. find_matching_definitions tests each definition of each probe_config in
 * probe_map() with match_metric_definition, checking the qos name, the source and target filters,
 * the store for pattern matches, and then the extra filters, and keeps only the highest precedence
 * found. The cache is a string_map from met_id to definition_list, made on first use with
 * ReleaseList as its release function; a reset function can be installed as a probe-config hook.
 * The list predicates at the end report whether any definition publishes QoS or baselines or needs
 * samples.
 */
#include "matching.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kox/csl.h"
#include "kox/log.h"
#include "ktlcache.h"

namespace metricbase {
namespace {

constexpr uint64_t kListGrowth = 10;

// A function-local static, so every function here shares one cache pointer; it stays null until
// matched_definitions or the reset creates a map.
string_map*& Cache() {
  static string_map* cache = nullptr;
  return cache;
}

void ReleaseList(void* value) {
  free_definition_list(static_cast<definition_list*>(value));
}

// Appends, growing the array by ten slots when it is full; false when out
// of memory (the list is as it was).
bool Append(definition_list* list, metric_definition* definition) {
  // With 10 of 10 slots used, the array grows to 20; a failed realloc leaves items and capacity
  // untouched.
  if (list->count == list->capacity) {
    uint64_t capacity = list->capacity + kListGrowth;
    void* grown = std::realloc(list->items, capacity * sizeof *list->items);
    if (grown == nullptr) return false;
    list->items = static_cast<metric_definition**>(grown);
    list->capacity = capacity;
  }
  list->items[list->count++] = definition;
  return true;
}

// Keeps the definitions of the given precedence and those of -1, in order,
// in an array of exactly that size (the capacity value stays). Out of
// memory the list stays whole.
void KeepPrecedence(definition_list* list, int32_t precedence) {
  // Two passes: the first counts, so that the new array is allocated once at its exact size.
  uint64_t kept = 0;
  for (uint64_t i = 0; i < list->count; ++i) {
    int32_t p = list->items[i]->precedence;
    if (p == precedence || p == -1) ++kept;
  }
  // With precedences 2, -1, 1, 2 and precedence 2, three are kept (the first, second and fourth);
  // when none is kept one slot is still asked for, so malloc never gets a zero size.
  auto* items = static_cast<metric_definition**>(
      std::malloc((kept == 0 ? 1 : kept) * sizeof *list->items));
  if (items == nullptr) return;
  uint64_t n = 0;
  for (uint64_t i = 0; i < list->count; ++i) {
    int32_t p = list->items[i]->precedence;
    if (p == precedence || p == -1) items[n++] = list->items[i];
  }
  std::free(list->items);
  list->items = items;
  list->count = n;
}

// Deletes the udata view on every return of match_metric_definition.
struct PdsView {
  PDS* pds = nullptr;
  ~PdsView() { pdsDelete(pds); }
};

// A store value that differs from the definition's fails the match; a
// value the store does not give passes.
bool StoreAgrees(const std::string& wanted, const char* met_id,
                 int (*lookup)(const char*, char**)) {
  // An empty value in the definition means no condition on this field.
  if (wanted.empty()) return true;
  char* found = nullptr;
  // The store not knowing the metric, for any reason, lets the match pass.
  if (lookup(met_id, &found) != 0) return true;
  bool same = std::strcmp(found, wanted.c_str()) == 0;
  std::free(found);
  return same;
}

}  // namespace

// The record comes from new and its array from malloc or realloc, so each is freed its own way.
void free_definition_list(definition_list* list) {
  if (list == nullptr) return;
  std::free(list->items);
  delete list;
}

int filter_matches_text(const match_filter* filter, const char* text) {
  // An empty text never matches; a literal wins over a pattern and is compared without case, and a
  // filter with neither matches nothing.
  if (filter == nullptr || text == nullptr || text[0] == '\0') return 0;
  if (filter->literal.has_value())
    return strcasecmp(text, filter->literal->c_str()) == 0 ? 1 : 0;
  if (filter->is_pattern != 0)
    return cslRegExpMatch(text, filter->pattern) != 0 ? 1 : 0;
  return 0;
}

int find_path_text(PDS* pds, const char* key, char** out) {
  if (pds == nullptr || key == nullptr || out == nullptr) return 3;
  // For "a.b.c" the walk takes the PDS "a", the PDS "b" inside it, and then the text "c" there.
  std::string path = key;  // walked on a copy
  PDS* current = pds;
  PDS* view = nullptr;  // the innermost view taken, if any
  size_t start = 0;
  int result = 1;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string part = path.substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) {
      result = pdsGet_CPCH(current, part.c_str(), out);
      break;
    }
    PDS* next = nullptr;
    // A missing or non-PDS part ends the walk with 1.
    if (pdsGet_CPDS(current, part.c_str(), &next) != 0 || next == nullptr) {
      pdsDelete(next);
      result = 1;
      break;
    }
    // Only the innermost view is held: each step deletes the view of the level before it.
    pdsDelete(view);  // the outer view's bytes stay in `pds`
    view = current = next;
    start = dot + 1;
  }
  pdsDelete(view);
  return result;
}

int filter_matches_message(const match_filter* filter, PDS* pds) {
  // 2 tells the caller the key path was not found here, so another PDS can be tried.
  if (filter == nullptr || pds == nullptr) return 2;
  char* value = nullptr;
  if (find_path_text(pds, filter->key.c_str(), &value) != 0) return 2;
  // A found but empty value fails the filter with 0.
  if (value == nullptr || value[0] == '\0') return 0;
  return filter_matches_text(filter, value);
}

int match_metric_definition(const metric_definition* definition, PDS* message) {
  if (definition == nullptr || message == nullptr) return 0;
  PdsView udata;
  if (pdsGet_CPDS(message, "udata", &udata.pds) != 0 || udata.pds == nullptr)
    return 0;
  char* qos = nullptr;
  char* source = nullptr;
  char* target = nullptr;
  if (pdsGet_CPCH(udata.pds, "qos", &qos) != 0 ||
      pdsGet_CPCH(udata.pds, "source", &source) != 0 ||
      pdsGet_CPCH(udata.pds, "target", &target) != 0 || qos == nullptr ||
      source == nullptr || target == nullptr)
    return 0;
  // A definition without a source or target matcher never matches, since filter_matches_text gives
  // 0 for a null filter.
  if (strcasecmp(qos, definition->qos_name.c_str()) != 0 ||
      filter_matches_text(definition->source_matcher.get(), source) == 0 ||
      filter_matches_text(definition->target_matcher.get(), target) == 0)
    return 0;
  bool source_pattern = definition->source_matcher != nullptr &&
                        definition->source_matcher->is_pattern != 0;
  bool target_pattern = definition->target_matcher != nullptr &&
                        definition->target_matcher->is_pattern != 0;
  // Literal matchers need no store check; only a pattern match is checked against the store's
  // metric type and item name.
  if (source_pattern || target_pattern) {
    char* met_id = nullptr;
    // When the message has no met_id the pointer stays null and is passed on as it is.
    pdsGet_CPCH(message, "met_id", &met_id);
    if (!StoreAgrees(definition->metric_type_id, met_id,
                     ktlcache_ci_metric_type) ||
        !StoreAgrees(definition->ci_name, met_id, ktlcache_ci_name))
      return 0;
  }
  for (const auto& filter : definition->filters) {
    int r = filter_matches_message(filter.get(), message);
    // The key is looked for in the whole message first and in udata only when the message lacks
    // it.
    if (r == 2) r = filter_matches_message(filter.get(), udata.pds);
    // Only 0 fails: a filter whose key is in neither place still lets the definition match.
    if (r == 0) return 0;
  }
  koxLog(5,
         "(Metric Plugin): %s matched qos %s, src %s, target %s (and %d match "
         "filters)",
         definition->label.has_value() ? definition->label->c_str() : "unknown",
         qos, source, target, static_cast<int>(definition->filters.size()));
  return 1;
}

definition_list* find_matching_definitions(PDS* message) {
  // A null message gives an empty list; null comes back only when the record cannot be allocated.
  auto* list = new (std::nothrow) definition_list;
  if (list == nullptr || message == nullptr) return list;
  string_map_iter* it = string_map_iter_new(probe_map());
  // Starting at 0, only a positive precedence narrows the list: with matches of precedence 0 and
  // -1 every match is kept.
  int32_t highest = 0;
  const char* name = nullptr;
  void* value = nullptr;
  while (it != nullptr && string_map_iter_at_end(it) == 0) {
    string_map_iter_next(it, &name, &value);
    auto* config = static_cast<probe_config*>(value);
    if (config == nullptr) continue;
    for (const auto& definition : config->definitions) {
      if (match_metric_definition(definition.get(), message) == 0) continue;
      if (!Append(list, definition.get())) {
        koxLog(0, "(Metric Plugin): no memory for the matched definitions");
        // A definition that could not be appended does not raise the highest precedence.
        continue;
      }
      if (definition->precedence > highest) highest = definition->precedence;
    }
  }
  string_map_iter_free(it);
  if (highest != 0) KeepPrecedence(list, highest);
  return list;
}

// ---- Cache -------------------------------------------------------------

void reset_matched_definitions() {
  // The old map and its lists go, and a fresh empty map replaces it.
  string_map_destroy(Cache());
  Cache() = string_map_create(ReleaseList);
}

void install_matched_definitions_reset() {
  probe_config_hooks hooks = get_probe_config_hooks();
  hooks.reset_matched_definitions = reset_matched_definitions;
  set_probe_config_hooks(hooks);
}

void destroy_matched_definitions() {
  string_map_destroy(Cache());
  Cache() = nullptr;
}

string_map* matched_definitions() {
  // When creation fails the pointer stays null, and the callers answer 3.
  if (Cache() == nullptr) Cache() = string_map_create(ReleaseList);
  return Cache();
}

int cache_matched_definitions(const char* met_id, definition_list* list) {
  string_map* cache = matched_definitions();
  if (met_id == nullptr || cache == nullptr) return 3;
  if (list == nullptr) return 1;
  void* old = nullptr;
  // When the key already holds this very list, the put is skipped and 0 is returned.
  if (string_map_get(cache, met_id, &old) == kMapOk && old == list) return 0;
  return string_map_put(cache, met_id, list) == kMapOk ? 0 : 1;
}

definition_list* find_matched_definitions(const char* met_id) {
  void* value = nullptr;
  // A lookup never creates the cache; before the first store it answers null.
  if (met_id == nullptr || Cache() == nullptr ||
      string_map_get(Cache(), met_id, &value) != kMapOk)
    return nullptr;
  return static_cast<definition_list*>(value);
}

int forget_matched_definitions(const char* met_id) {
  if (met_id == nullptr || Cache() == nullptr) return 3;
  // The answer is the map's own removal code.
  return string_map_remove(Cache(), met_id);
}

int same_metric_definition(const metric_definition* a,
                           const metric_definition* b) {
  if (a == nullptr || b == nullptr) return 0;
  // Only the qos name, source and target are compared, each without case; the same pointer also
  // counts as equal.
  if (a == b || (strcasecmp(a->qos_name.c_str(), b->qos_name.c_str()) == 0 &&
                 strcasecmp(a->source.c_str(), b->source.c_str()) == 0 &&
                 strcasecmp(a->target.c_str(), b->target.c_str()) == 0)) {
    koxLog(0, "metrics %p and %p are equal", static_cast<const void*>(a),
           static_cast<const void*>(b));
    return 1;
  }
  return 0;
}

// ---- Questions about a list --------------------------------------------

namespace {

// 1 as soon as one non-null item satisfies the predicate; a null or empty list gives 0.
template <typename Predicate>
int AnyDefinition(const definition_list* list, Predicate predicate) {
  if (list == nullptr) return 0;
  for (uint64_t i = 0; i < list->count; ++i) {
    if (list->items[i] != nullptr && predicate(*list->items[i])) return 1;
  }
  return 0;
}

}  // namespace

int list_publishes_qos(const definition_list* list) {
  return AnyDefinition(
      list, [](const metric_definition& d) { return d.publish_qos != 0; });
}

int list_publishes_baseline(const definition_list* list) {
  return AnyDefinition(
      list, [](const metric_definition& d) { return d.publish_baseline != 0; });
}

// Samples are needed for a published baseline, or for published alarms when some rule has a
// non-zero tot.
int list_needs_samples(const definition_list* list) {
  return AnyDefinition(list, [](const metric_definition& d) {
    if (d.publish_baseline != 0) return true;
    if (d.publish_alarm == 0) return false;
    for (const auto& rule : d.alarm_rules) {
      if (rule->tot != 0) return true;
    }
    return false;
  });
}

// A met_id without a cached list gives a null list and so 0.
int metric_publishes_baseline(const char* met_id) {
  return list_publishes_baseline(find_matched_definitions(met_id));
}

}  // namespace metricbase
