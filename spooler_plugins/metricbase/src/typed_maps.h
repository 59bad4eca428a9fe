// The plug-in's maps: string_map (text key -> pointer), int_double_map
// (integer key -> double) and int_bucket_map (integer key -> sample_bucket
// pointer), with one family of operations each; string_map also loads from
// and saves to a PDS or a PDS record file.
//
// Result codes of the map operations: kMapOk (0), kMapFailed (1: the
// insertion could not be made, nothing changed), kMapAbsent (2: no such
// key), kMapBadArgument (3: missing map or key).
//
// Ownership: a map with a release function owns its values and releases a
// value when it is replaced, deleted with release, cleared or destroyed
// (never an empty value). Keys handed in are copied. Keys and values handed
// out are borrowed: a key stays valid until its entry is deleted or the map
// is cleared or destroyed (growth does not move it).
//
// Threads: a map made without a lock is used by one thread at a time (the
// plug-in serialises all its maps under its one lock). With a lock, each
// operation is atomic; a walk is atomic only with a held iterator, which
// keeps the lock from creation until it is freed (the lock is recursive, so
// the walking thread may use the map meanwhile).
//
// Iteration: create an iterator, call next while at_end answers 0, free
// it. A walk visits every live entry once in table order; deleting the
// entry just handed out is safe; entries put during a walk may or may not
// be seen.
#ifndef METRICBASE_TYPED_MAPS_H_
#define METRICBASE_TYPED_MAPS_H_

#include <cstddef>
#include <cstdint>

#include "kox/pds.h"

namespace metricbase {

enum : int {
  kMapOk = 0,
  kMapFailed = 1,
  kMapAbsent = 2,
  kMapBadArgument = 3,
};

struct sample_bucket;  // defined with the sample buckets

using value_release_fn = void (*)(void* value);
using bucket_release_fn = void (*)(sample_bucket* bucket);
// Builds a value from one nested PDS of a map file (the PDS is a copy that
// the caller deletes afterwards); may give none.
using value_builder_fn = void* (*)(PDS* pds);
// Serialises a value into a new PDS, or none to leave the entry out.
using value_serializer_fn = PDS* (*)(void* value);

struct string_map;
struct int_double_map;
struct int_bucket_map;
struct string_map_iter;
struct int_double_map_iter;
struct int_bucket_map_iter;

// ---- string_map -----------------------------------------------------------

string_map* string_map_create(value_release_fn release);
string_map* string_map_create_locked(value_release_fn release);
void string_map_enable_lock(string_map* map);
// 0 with *value set, 2 (out untouched), 3.
int string_map_get(string_map* map, const char* key, void** value);
int string_map_exists(string_map* map, const char* key);
// Inserts, or replaces the value of an existing key after releasing the old
// one: 0, 1, 3.
int string_map_put(string_map* map, const char* key, void* value);
// 0, 2, 3. With `release` set the map's release function (if any) frees
// the value first.
int string_map_delete(string_map* map, const char* key, int release);
int string_map_remove(string_map* map, const char* key);  // releasing
int string_map_take(string_map* map, const char* key);    // keeping
uint32_t string_map_size(string_map* map);
void string_map_clear(string_map* map);
void string_map_destroy(string_map* map);
// Slot index of the key, or the table's capacity when absent; no lock.
uint32_t string_map_find(string_map* map, const char* key);
string_map_iter* string_map_iter_new(string_map* map);
string_map_iter* string_map_iter_new_held(string_map* map);
string_map_iter* string_map_iter_new_hold(string_map* map, int hold);
// 0 positioned on a live entry, 1 done.
int string_map_iter_at_end(string_map_iter* it);
// Hands out the entry at the position and moves on: 1, or 0 when done.
int string_map_iter_next(string_map_iter* it, const char** key, void** value);
void string_map_iter_free(string_map_iter* it);

// ---- int_double_map -------------------------------------------------------

int_double_map* int_double_map_create();
int_double_map* int_double_map_create_locked();
void int_double_map_enable_lock(int_double_map* map);
int int_double_map_get(int_double_map* map, int32_t key, double* value);
int int_double_map_exists(int_double_map* map, int32_t key);
int int_double_map_put(int_double_map* map, int32_t key, double value);
int int_double_map_delete(int_double_map* map, int32_t key, int release);
int int_double_map_remove(int_double_map* map, int32_t key);
int int_double_map_take(int_double_map* map, int32_t key);
uint32_t int_double_map_size(int_double_map* map);
void int_double_map_clear(int_double_map* map);
void int_double_map_destroy(int_double_map* map);
uint32_t int_double_map_find(int_double_map* map, int32_t key);
// Starts fetching the map's entries into the cache, for a caller about to
// use many of them (a hint: nothing changes); none is ignored. No lock.
void int_double_map_prefetch(int_double_map* map);
int_double_map_iter* int_double_map_iter_new(int_double_map* map);
int_double_map_iter* int_double_map_iter_new_held(int_double_map* map);
int_double_map_iter* int_double_map_iter_new_hold(int_double_map* map,
                                                  int hold);
int int_double_map_iter_at_end(int_double_map_iter* it);
int int_double_map_iter_next(int_double_map_iter* it, int32_t* key,
                             double* value);
void int_double_map_iter_free(int_double_map_iter* it);

// ---- int_bucket_map -------------------------------------------------------

int_bucket_map* int_bucket_map_create(bucket_release_fn release);
int_bucket_map* int_bucket_map_create_locked(bucket_release_fn release);
void int_bucket_map_enable_lock(int_bucket_map* map);
int int_bucket_map_get(int_bucket_map* map, int32_t key, sample_bucket** value);
int int_bucket_map_exists(int_bucket_map* map, int32_t key);
int int_bucket_map_put(int_bucket_map* map, int32_t key, sample_bucket* value);
int int_bucket_map_delete(int_bucket_map* map, int32_t key, int release);
int int_bucket_map_remove(int_bucket_map* map, int32_t key);
int int_bucket_map_take(int_bucket_map* map, int32_t key);
uint32_t int_bucket_map_size(int_bucket_map* map);
void int_bucket_map_clear(int_bucket_map* map);
void int_bucket_map_destroy(int_bucket_map* map);
uint32_t int_bucket_map_find(int_bucket_map* map, int32_t key);
int_bucket_map_iter* int_bucket_map_iter_new(int_bucket_map* map);
int_bucket_map_iter* int_bucket_map_iter_new_held(int_bucket_map* map);
int_bucket_map_iter* int_bucket_map_iter_new_hold(int_bucket_map* map,
                                                  int hold);
int int_bucket_map_iter_at_end(int_bucket_map_iter* it);
int int_bucket_map_iter_next(int_bucket_map_iter* it, int32_t* key,
                             sample_bucket** value);
void int_bucket_map_iter_free(int_bucket_map_iter* it);

// ---- PDS forms and map files ---------------------------------------------
//
// A map file is a PDS record file whose first record is a PDS holding one
// nested PDS per entry, named by the entry's key; with a key text the
// record is that PDS encrypted (koxEncryptPDS). Key texts are never logged.

// Walks the PDS's elements in order and puts builder(copy of the nested
// PDS) under each element's key (also when the builder gives none). An
// element that is not a nested PDS is skipped: the result is then 1, with
// every other entry put; else 0.
int string_map_load_pds(string_map* map, PDS* pds, value_builder_fn builder);
// Loads the first record of the record file at `path` (created empty when
// missing, which gives 1). 1 when the file cannot be opened or read or
// holds a skipped element. A file that holds data but is damaged (its
// records do not fit it, its record is unreadable, not a PDS or does not
// decrypt) is logged and kept beside the path as path + ".damaged", so that
// the next save loses nothing.
int string_map_load_file(string_map* map, const char* path,
                         value_builder_fn builder);
// As string_map_load_file; a non-empty key text decrypts the record first.
int string_map_load_encrypted_file(string_map* map, const char* path,
                                   const char* key, uint64_t key_length,
                                   value_builder_fn builder);
// New PDS holding serializer(value) as a nested PDS under each key whose
// value is not empty (entries it gives none for are left out); none when
// no PDS can be made.
PDS* string_map_to_pds(string_map* map, value_serializer_fn serializer);
// Saves the map as one record (encrypted with a non-empty key text) to a
// temporary file of this save's own beside `path` (save_record_file),
// puts it on disk and renames it over `path`; the old file stays in place
// until the rename, and the temporary file is removed on any failure. 0,
// or non-zero with `path` untouched: 1 for a missing argument, a path of
// more than 1019 characters, a PDS that cannot be made or encrypted, a
// temporary file that cannot be made or flushed, or a failed rename; else
// the record write's code.
int string_map_save_file(string_map* map, const char* path, const char* key,
                         uint64_t key_length, value_serializer_fn serializer);
int string_map_save(string_map* map, const char* path,
                    value_serializer_fn serializer);

// New PDS with one PDS_F element per entry named by the key's decimal text
// (at most 3 characters: the plug-in's keys are hours 0..167); none when
// no PDS can be made.
PDS* int_double_map_to_pds(int_double_map* map);
// Puts every PDS_F element (key: atoi of its name; value: its double, 0.0
// when unreadable). Other elements are skipped and make the result 1.
int int_double_map_from_pds(int_double_map* map, PDS* pds);

}  // namespace metricbase

#endif  // METRICBASE_TYPED_MAPS_H_
