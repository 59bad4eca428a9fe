/*
 * Keeps QoS definitions from QOS_DEFINITION messages in one cache for the whole process: a string
 * map from "prid__name" keys to records, with the records owned by a vector beside it so the map
 * frees none of them. The first caching call or lookup loads the record file through the map's
 * loader, which builds each record with qos_definition_from_pds. Each message that is cached puts
 * its record into the map and saves the whole map back through qos_definition_to_pds.
 * free_qos_definitions drops the map, the records and the path together, so a later call starts
 * again from the file.
 */
#include "qos_definitions.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kox/log.h"
#include "typed_maps.h"

namespace metricbase {
namespace {

constexpr char kMetricsDir[] = "./../metrics/";
constexpr char kFileName[] = "qos_definitions.pds";

// Lets a PDS taken from the library be released on every early return.
struct PdsDeleter {
  void operator()(PDS* pds) const { pdsDelete(pds); }
};
using UniquePds = std::unique_ptr<PDS, PdsDeleter>;

// Shared by every function below; path and map stay empty until load_qos_definitions fills them,
// and records holds each record handed to the map, replaced ones included.
struct Cache {
  std::string path;
  string_map* map = nullptr;  // no release: the records live in `records`
  std::vector<std::unique_ptr<qos_definition>> records;
};

Cache& TheCache() {
  static Cache cache;  // lives as long as the plug-in
  return cache;
}

// Takes ownership of a record made for the map.
qos_definition* Keep(qos_definition* record) {
  // A failed build is passed on as none, and the record list is left unchanged.
  if (record == nullptr) return nullptr;
  try {
    TheCache().records.emplace_back(record);
  } catch (const std::bad_alloc&) {
    // The definition is dropped and the batch goes on; the row must not fail.
    delete record;
    return nullptr;
  }
  return record;
}

// Loader callback: a record read from the file joins the ownership list before the map sees it,
// and one that could not be kept is returned as null.
void* BuildKept(PDS* pds) { return Keep(qos_definition_from_pds(pds)); }

// Saver callback: the values put into this map are records, so the cast back holds.
PDS* Serialize(void* value) {
  return qos_definition_to_pds(static_cast<const qos_definition*>(value));
}

// The text of element `key`: true when the element is there (an element of
// size 0 reads as the empty text).
bool ReadText(PDS* pds, const char* key, std::string* out) {
  char* text = nullptr;
  // A nonzero status means the element is absent or not text; a present element with a null text
  // pointer reads as "".
  if (pdsGet_CPCH(pds, key, &text) != 0) return false;
  out->assign(text == nullptr ? "" : text);
  return true;
}

// Example: prid "p1" and QoS "QOS_X" give the key "p1__QOS_X".
std::string Key(const char* prid, const char* qos) {
  return std::string(prid) + "__" + qos;
}

const char* OrNone(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace

qos_definition* qos_definition_from_pds(PDS* pds) {
  if (pds == nullptr) return nullptr;
  auto* record = new (std::nothrow) qos_definition;
  if (record == nullptr) return nullptr;
  std::string text;
  // Unlike the units, an empty description is kept as present.
  if (ReadText(pds, "description", &text)) record->description = text;
  if (ReadText(pds, "unit", &text) && !text.empty()) record->unit = text;
  // Example: unit "Percent" and no unit_short give unit_short "Percent"; with neither, both stay
  // empty.
  if (ReadText(pds, "unit_short", &text) && !text.empty()) {
    record->unit_short = text;
  } else if (record->unit) {
    record->unit_short = record->unit;
  }
  return record;
}

PDS* qos_definition_to_pds(const qos_definition* record) {
  if (record == nullptr) return nullptr;
  // The owner deletes a partly filled PDS when a put fails; release hands it to the caller only
  // after every present field went in.
  UniquePds pds(pdsCreate());
  if (pds == nullptr) return nullptr;
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"description", &record->description},
      {"unit", &record->unit},
      {"unit_short", &record->unit_short}};
  for (const auto& [key, value] : fields) {
    // Absent fields are skipped, so a record with no fields gives an empty PDS rather than none.
    if (*value && pdsPut_PCH(pds.get(), key, (*value)->c_str()) != 0)
      return nullptr;
  }
  return pds.release();
}

void load_qos_definitions() {
  Cache& cache = TheCache();
  if (cache.path.empty()) cache.path = std::string(kMetricsDir) + kFileName;
  // Made without a release function: replaced and cleared values are owned by the record list.
  if (cache.map == nullptr) cache.map = string_map_create(nullptr);
  // With no map the cache stays unloaded, and the next use tries again.
  if (cache.map == nullptr) return;
  string_map_load_file(cache.map, cache.path.c_str(), BuildKept);
}

void save_qos_definitions() {
  Cache& cache = TheCache();
  // Nothing is saved before the first load or after a free.
  if (cache.path.empty() || cache.map == nullptr) return;
  if (string_map_save(cache.map, cache.path.c_str(), Serialize) != 0) {
    koxLog(1, "(Metric Plugin): could not save QoS definitions to '%s'",
           cache.path.c_str());
  }
}

void free_qos_definitions() {
  Cache& cache = TheCache();
  string_map_destroy(cache.map);
  cache.map = nullptr;
  // Records are freed only after the map that points at them is gone.
  cache.records.clear();
  cache.path.clear();
}

int cache_qos_definition(PDS* message) {
  // The load comes before the message is checked, so even an ignored message triggers the first
  // load.
  if (TheCache().map == nullptr) load_qos_definitions();
  if (message == nullptr) return 0;
  char* subject = nullptr;
  if (pdsGet_CPCH(message, "subject", &subject) != 0 || subject == nullptr ||
      std::strcmp(subject, "QOS_DEFINITION") != 0)
    return 0;
  std::string prid;
  if (!ReadText(message, "prid", &prid)) return 0;
  PDS* raw = nullptr;
  // Whatever the failed call left in raw goes to pdsDelete before returning.
  if (pdsGet_PDS(message, "udata", &raw) != 0) {
    pdsDelete(raw);
    return 0;
  }
  // From here udata is released on every return.
  UniquePds udata(raw);
  std::string name;
  if (udata == nullptr || !ReadText(udata.get(), "name", &name)) return 0;
  // Kept before the put, so the record outlives a later replacement under the same key.
  qos_definition* record = Keep(qos_definition_from_pds(udata.get()));
  if (record == nullptr) return 0;
  Cache& cache = TheCache();
  // The record under a replaced key stays alive (contexts may point at it).
  string_map_put(cache.map, Key(prid.c_str(), name.c_str()).c_str(), record);
  // Each cached definition rewrites the whole file.
  save_qos_definitions();
  koxLog(5, "(Metric Plugin): cached QOS_DEFINITION %s %s (%s %s)",
         prid.c_str(), name.c_str(),
         record->unit ? record->unit->c_str() : "none",
         record->unit_short ? record->unit_short->c_str() : "none");
  // 0 on every path; whether the message was cached shows only in the log and through
  // find_qos_definition.
  return 0;
}

qos_definition* find_qos_definition(const char* prid, const char* qos) {
  Cache& cache = TheCache();
  // A lookup before any message loads the file, so definitions saved by an earlier run are found.
  if (cache.map == nullptr) load_qos_definitions();
  if (prid == nullptr || qos == nullptr) return nullptr;
  void* value = nullptr;
  if (string_map_get(cache.map, Key(prid, qos).c_str(), &value) != kMapOk)
    return nullptr;
  return static_cast<qos_definition*>(value);
}

const char* qos_definition_unit(const qos_definition* record) {
  return record == nullptr ? nullptr : OrNone(record->unit);
}

const char* qos_definition_unit_short(const qos_definition* record) {
  return record == nullptr ? nullptr : OrNone(record->unit_short);
}

// Differs from qos_definition_unit_short only for a record with a unit and no short unit, which
// qos_definition_from_pds never makes because it copies the unit in that case.
const char* qos_definition_short_unit(const qos_definition* record) {
  if (record == nullptr) return nullptr;
  return record->unit_short ? record->unit_short->c_str()
                            : OrNone(record->unit);
}

}  // namespace metricbase
