// The three map kinds as one template over the flat table.
#include "typed_maps.h"

#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <type_traits>

#include "flat_table.h"
#include "map_keys.h"

namespace metricbase {
namespace {

// State shared by the three map kinds: the flat table, a release function for pointer values, and
// a lock that exists only when asked for.
template <typename Ops, typename Value>
struct MapCore {
  using Table = FlatTable<Ops, Value>;
  using Release = std::conditional_t<std::is_pointer_v<Value>, void (*)(Value),
                                     std::nullptr_t>;
  Table table;
  // For pointer values this is a function pointer, null until create sets it; for double values it
  // is std::nullptr_t, so no release can be stored and ReleaseValue does nothing.
  Release release{};
  // Set only by EnableLock; on a map without a lock, MapLock takes nothing.
  bool use_lock = false;
  // Recursive, so the thread holding it through a held iterator can still call get, put or the
  // iterator functions, which lock again.
  std::unique_ptr<std::recursive_mutex> mutex;
};

// Takes the map's lock for a scope when the map has one.
template <typename M>
class MapLock {
 public:
  // use_lock is read once here, so a lock enabled later is not taken by a scope that is already
  // open.
  explicit MapLock(M* map)
      : mutex_(map->use_lock ? map->mutex.get() : nullptr) {
    if (mutex_ != nullptr) mutex_->lock();
  }
  ~MapLock() {
    if (mutex_ != nullptr) mutex_->unlock();
  }
  MapLock(const MapLock&) = delete;
  MapLock& operator=(const MapLock&) = delete;

 private:
  // Null when the map had no lock at construction.
  std::recursive_mutex* mutex_;
};

template <typename M, typename V>
void ReleaseValue(M* map, V value) {
  if constexpr (std::is_pointer_v<V>) {
    // A null value, or a map made without a release function, frees nothing.
    if (map->release != nullptr && value != nullptr) map->release(value);
  }
}

template <typename M>
void EnableLock(M* map) {
  // Enabling twice keeps the first mutex, and a null map is ignored.
  if (map == nullptr || map->use_lock) return;
  // The mutex exists before use_lock is set, because MapLock dereferences it whenever use_lock is
  // true.
  map->mutex = std::make_unique<std::recursive_mutex>();
  map->use_lock = true;
}

template <typename M, typename K, typename V>
int Get(M* map, K key, V* value) {
  MapLock<M> lock(map);
  uint32_t i = map->table.Find(key);
  // Find reports absence with an index at or past capacity.
  if (i >= map->table.capacity()) return kMapAbsent;
  // value may be null to test presence only; otherwise it gets the stored value, which is the
  // pointer itself for pointer maps.
  if (value != nullptr) *value = map->table.slot(i).value;
  return kMapOk;
}

template <typename M, typename K>
int Exists(M* map, K key) {
  MapLock<M> lock(map);
  return map->table.Find(key) < map->table.capacity() ? kMapOk : kMapAbsent;
}

template <typename M, typename K, typename V>
int Put(M* map, K key, V value) {
  MapLock<M> lock(map);
  bool inserted = false;
  uint32_t i;
  try {
    // Insert returns the key's slot, new or existing, and reports which through inserted.
    i = map->table.Insert(key, &inserted);
  } catch (const std::bad_alloc&) {
    // The map's own status: the table stays as it was and callers go on.
    return kMapFailed;
  }
  auto& slot = map->table.slot(i);
  // Putting the value a key already holds must not free it.
  if (!inserted && slot.value != value) ReleaseValue(map, slot.value);
  slot.value = value;
  return kMapOk;
}

template <typename M, typename K>
int Delete(M* map, K key, int release) {
  MapLock<M> lock(map);
  uint32_t i = map->table.Find(key);
  if (i >= map->table.capacity()) return kMapAbsent;
  // With release 0 the value stays with the caller; the slot is erased either way.
  if (release != 0) ReleaseValue(map, map->table.slot(i).value);
  map->table.Erase(i);
  return kMapOk;
}

template <typename M>
uint32_t Size(M* map) {
  // A null map has size 0, where get and put report a bad argument instead.
  if (map == nullptr) return 0;
  MapLock<M> lock(map);
  return map->table.size();
}

template <typename M>
void Clear(M* map) {
  if (map == nullptr) return;
  MapLock<M> lock(map);
  // Each live value is released before the table is emptied, so destroy frees what the map still
  // holds.
  for (uint32_t i = 0; i < map->table.capacity(); ++i) {
    if (map->table.IsLive(i)) ReleaseValue(map, map->table.slot(i).value);
  }
  map->table.Clear();
}

template <typename M>
struct Iter {
  M* map = nullptr;
  // Index of the next slot to look at; Settle moves it past dead slots.
  uint32_t position = 0;
  // True when IterNew took the map's mutex, which IterFree then gives back.
  bool holds_lock = false;
  // Set at the end of the table and never cleared afterwards.
  bool done = false;
};

template <typename I, typename M>
I* IterNew(M* map, bool hold) {
  if (map == nullptr) return nullptr;
  auto* it = new (std::nothrow) I;
  if (it == nullptr) return nullptr;
  it->map = map;
  // A held iterator keeps the mutex from creation until IterFree, so other threads that lock this
  // map wait while it walks; a map without a lock has nothing to hold.
  if (hold && map->use_lock) {
    map->mutex->lock();
    it->holds_lock = true;
  }
  MapLock<M> lock(map);
  // A table with no slots starts done.
  it->done = map->table.capacity() == 0;
  return it;
}

// Moves to the next live slot from the position; false (and done) at the
// end of the table.
template <typename M>
bool Settle(Iter<M>* it) {
  if (it->done) return false;
  MapLock<M> lock(it->map);
  auto& table = it->map->table;
  while (it->position < table.capacity() && !table.IsLive(it->position)) {
    ++it->position;
  }
  // Once done, the iterator stays done even if the map grows later.
  if (it->position >= table.capacity()) it->done = true;
  return !it->done;
}

template <typename M>
int IterAtEnd(Iter<M>* it) {
  if (it == nullptr) return 1;
  // at_end may move position to the next live slot, which next would do anyway.
  return Settle(it) ? 0 : 1;
}

template <typename M, typename K, typename V>
int IterNext(Iter<M>* it, K* key, V* value) {
  // Settle leaves position on a live slot, which is read here and then stepped past.
  if (it == nullptr || !Settle(it)) return 0;
  MapLock<M> lock(it->map);
  auto& slot = it->map->table.slot(it->position);
  // For the integer maps this narrows the stored 64-bit key back, so -1, stored as 4294967295,
  // comes back as -1.
  if (key != nullptr) *key = static_cast<K>(slot.key);
  if (value != nullptr) *value = slot.value;
  ++it->position;
  return 1;
}

template <typename I>
void IterFree(I* it) {
  if (it == nullptr) return;
  // Gives back the mutex taken in IterNew; as with any std::recursive_mutex, the unlock must come
  // from the thread that locked it.
  if (it->holds_lock) it->map->mutex->unlock();
  delete it;
}

// Integer keys are kept as unsigned 64-bit values; a 32-bit key is
// zero-extended.
uint64_t Widen(int32_t key) {
  // Going through uint32_t keeps the high half zero: -1 becomes 0x00000000FFFFFFFF, not all ones.
  return static_cast<uint64_t>(static_cast<uint32_t>(key));
}

}  // namespace

// Each map kind is a distinct struct over its core, so each typed function below accepts only its
// own map.
struct string_map : MapCore<TextKeyOps, void*> {};
struct int_double_map : MapCore<IntKeyOps, double> {};
struct int_bucket_map : MapCore<IntKeyOps, sample_bucket*> {};
// The iterator types add nothing to Iter; the next functions cast back to the base to pick the
// template.
struct string_map_iter : Iter<string_map> {};
struct int_double_map_iter : Iter<int_double_map> {};
struct int_bucket_map_iter : Iter<int_bucket_map> {};

// ---- string_map -----------------------------------------------------------

string_map* string_map_create(value_release_fn release) {
  // With nothrow, a failed allocation gives null instead of throwing.
  auto* map = new (std::nothrow) string_map;
  if (map != nullptr) map->release = release;
  return map;
}

string_map* string_map_create_locked(value_release_fn release) {
  // The lock is enabled before the map is handed out.
  string_map* map = string_map_create(release);
  if (map != nullptr) EnableLock(map);
  return map;
}

void string_map_enable_lock(string_map* map) { EnableLock(map); }

int string_map_get(string_map* map, const char* key, void** value) {
  // A null key is refused here; the integer maps have no such case.
  if (map == nullptr || key == nullptr) return kMapBadArgument;
  return Get(map, std::string_view(key), value);
}

int string_map_exists(string_map* map, const char* key) {
  if (map == nullptr || key == nullptr) return kMapBadArgument;
  return Exists(map, std::string_view(key));
}

int string_map_put(string_map* map, const char* key, void* value) {
  if (map == nullptr || key == nullptr) return kMapBadArgument;
  return Put(map, std::string_view(key), value);
}

int string_map_delete(string_map* map, const char* key, int release) {
  if (map == nullptr || key == nullptr) return kMapBadArgument;
  return Delete(map, std::string_view(key), release);
}

// Frees the stored value through the release function, where take leaves it with the caller.
int string_map_remove(string_map* map, const char* key) {
  return string_map_delete(map, key, 1);
}

int string_map_take(string_map* map, const char* key) {
  return string_map_delete(map, key, 0);
}

uint32_t string_map_size(string_map* map) { return Size(map); }

void string_map_clear(string_map* map) { Clear(map); }

void string_map_destroy(string_map* map) {
  // Values are released before the map is deleted; a null map passes through Clear, which ignores
  // it, and deleting null does nothing.
  Clear(map);
  delete map;
}

uint32_t string_map_find(string_map* map, const char* key) {
  // Without a map the index is 0, and without a key it is capacity, the absent index; no lock is
  // taken.
  if (map == nullptr) return 0;
  if (key == nullptr) return map->table.capacity();
  return map->table.Find(std::string_view(key));
}

string_map_iter* string_map_iter_new(string_map* map) {
  // The plain form does not hold the lock across the walk, though each step still locks on its
  // own.
  return string_map_iter_new_hold(map, 0);
}

string_map_iter* string_map_iter_new_held(string_map* map) {
  return string_map_iter_new_hold(map, 1);
}

string_map_iter* string_map_iter_new_hold(string_map* map, int hold) {
  return IterNew<string_map_iter>(map, hold != 0);
}

int string_map_iter_at_end(string_map_iter* it) { return IterAtEnd(it); }

int string_map_iter_next(string_map_iter* it, const char** key, void** value) {
  return IterNext(static_cast<Iter<string_map>*>(it), key, value);
}

void string_map_iter_free(string_map_iter* it) { IterFree(it); }

// ---- int_double_map -------------------------------------------------------

int_double_map* int_double_map_create() {
  // Double values need no release function.
  return new (std::nothrow) int_double_map;
}

int_double_map* int_double_map_create_locked() {
  int_double_map* map = int_double_map_create();
  if (map != nullptr) EnableLock(map);
  return map;
}

void int_double_map_enable_lock(int_double_map* map) { EnableLock(map); }

int int_double_map_get(int_double_map* map, int32_t key, double* value) {
  if (map == nullptr) return kMapBadArgument;
  // Widened the same way on every call, so put and get agree on negative keys.
  return Get(map, Widen(key), value);
}

int int_double_map_exists(int_double_map* map, int32_t key) {
  if (map == nullptr) return kMapBadArgument;
  return Exists(map, Widen(key));
}

int int_double_map_put(int_double_map* map, int32_t key, double value) {
  if (map == nullptr) return kMapBadArgument;
  return Put(map, Widen(key), value);
}

int int_double_map_delete(int_double_map* map, int32_t key, int release) {
  if (map == nullptr) return kMapBadArgument;
  return Delete(map, Widen(key), release);
}

int int_double_map_remove(int_double_map* map, int32_t key) {
  return int_double_map_delete(map, key, 1);
}

int int_double_map_take(int_double_map* map, int32_t key) {
  return int_double_map_delete(map, key, 0);
}

uint32_t int_double_map_size(int_double_map* map) { return Size(map); }

void int_double_map_clear(int_double_map* map) { Clear(map); }

void int_double_map_destroy(int_double_map* map) {
  Clear(map);
  delete map;
}

uint32_t int_double_map_find(int_double_map* map, int32_t key) {
  if (map == nullptr) return 0;
  return map->table.Find(Widen(key));
}

void int_double_map_prefetch(int_double_map* map) {
  // Goes straight to the table's Prefetch without taking the map's lock.
  if (map != nullptr) map->table.Prefetch();
}

int_double_map_iter* int_double_map_iter_new(int_double_map* map) {
  return int_double_map_iter_new_hold(map, 0);
}

int_double_map_iter* int_double_map_iter_new_held(int_double_map* map) {
  return int_double_map_iter_new_hold(map, 1);
}

int_double_map_iter* int_double_map_iter_new_hold(int_double_map* map,
                                                  int hold) {
  return IterNew<int_double_map_iter>(map, hold != 0);
}

int int_double_map_iter_at_end(int_double_map_iter* it) {
  return IterAtEnd(it);
}

int int_double_map_iter_next(int_double_map_iter* it, int32_t* key,
                             double* value) {
  return IterNext(static_cast<Iter<int_double_map>*>(it), key, value);
}

void int_double_map_iter_free(int_double_map_iter* it) { IterFree(it); }

// ---- int_bucket_map -------------------------------------------------------

int_bucket_map* int_bucket_map_create(bucket_release_fn release) {
  auto* map = new (std::nothrow) int_bucket_map;
  // release is called for a bucket that is replaced, removed or cleared; a null release means the
  // map never frees buckets.
  if (map != nullptr) map->release = release;
  return map;
}

int_bucket_map* int_bucket_map_create_locked(bucket_release_fn release) {
  int_bucket_map* map = int_bucket_map_create(release);
  if (map != nullptr) EnableLock(map);
  return map;
}

void int_bucket_map_enable_lock(int_bucket_map* map) { EnableLock(map); }

int int_bucket_map_get(int_bucket_map* map, int32_t key,
                       sample_bucket** value) {
  if (map == nullptr) return kMapBadArgument;
  return Get(map, Widen(key), value);
}

int int_bucket_map_exists(int_bucket_map* map, int32_t key) {
  if (map == nullptr) return kMapBadArgument;
  return Exists(map, Widen(key));
}

int int_bucket_map_put(int_bucket_map* map, int32_t key, sample_bucket* value) {
  if (map == nullptr) return kMapBadArgument;
  return Put(map, Widen(key), value);
}

int int_bucket_map_delete(int_bucket_map* map, int32_t key, int release) {
  if (map == nullptr) return kMapBadArgument;
  return Delete(map, Widen(key), release);
}

int int_bucket_map_remove(int_bucket_map* map, int32_t key) {
  return int_bucket_map_delete(map, key, 1);
}

int int_bucket_map_take(int_bucket_map* map, int32_t key) {
  // The bucket leaves the map without being released, so the caller now owns it.
  return int_bucket_map_delete(map, key, 0);
}

uint32_t int_bucket_map_size(int_bucket_map* map) { return Size(map); }

void int_bucket_map_clear(int_bucket_map* map) { Clear(map); }

void int_bucket_map_destroy(int_bucket_map* map) {
  // Each remaining bucket is released through the map's release function before the map is
  // deleted.
  Clear(map);
  delete map;
}

uint32_t int_bucket_map_find(int_bucket_map* map, int32_t key) {
  if (map == nullptr) return 0;
  // No lock is taken here, unlike get.
  return map->table.Find(Widen(key));
}

int_bucket_map_iter* int_bucket_map_iter_new(int_bucket_map* map) {
  return int_bucket_map_iter_new_hold(map, 0);
}

int_bucket_map_iter* int_bucket_map_iter_new_held(int_bucket_map* map) {
  return int_bucket_map_iter_new_hold(map, 1);
}

int_bucket_map_iter* int_bucket_map_iter_new_hold(int_bucket_map* map,
                                                  int hold) {
  return IterNew<int_bucket_map_iter>(map, hold != 0);
}

int int_bucket_map_iter_at_end(int_bucket_map_iter* it) {
  return IterAtEnd(it);
}

int int_bucket_map_iter_next(int_bucket_map_iter* it, int32_t* key,
                             sample_bucket** value) {
  return IterNext(static_cast<Iter<int_bucket_map>*>(it), key, value);
}

// A held iterator must be freed to give back the map's lock.
void int_bucket_map_iter_free(int_bucket_map_iter* it) { IterFree(it); }

}  // namespace metricbase
