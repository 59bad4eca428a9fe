// The process-wide id cache: a sorted array of key/value entries with the
// time each was last confirmed, under one process-wide lock.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ci/ci.h"
#include "client/client.h"
#include "kox/log.h"
#include "kox/status.h"
#include "platform/fd_file.h"
#include "platform/time.h"

namespace kox::ci {
namespace {

std::atomic<CacheReallocFn> g_realloc{nullptr};

void* Reallocate(void* block, std::size_t bytes) {
  CacheReallocFn fn = g_realloc.load(std::memory_order_relaxed);
  return fn != nullptr ? fn(block, bytes) : std::realloc(block, bytes);
}

// Byte order of strcmp on unsigned characters.
bool KeyLess(const CiCacheEntry* a, const char* key) {
  return std::strcmp(a->key, key) < 0;
}

char* CopyText(const char* text) {
  std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

void FreeEntry(CiCacheEntry* e) {
  if (e == nullptr) return;
  std::free(e->key);
  std::free(e->value);
  std::free(e);
}

// The entry of `key` (a binary search), or NULL. Caller holds the lock.
CiCacheEntry* FindLocked(CiCache* cache, const char* key) {
  if (cache->entries == nullptr || cache->count == 0) return nullptr;
  CiCacheEntry** begin = cache->entries;
  CiCacheEntry** end = begin + cache->count;
  CiCacheEntry** at = std::lower_bound(begin, end, key, KeyLess);
  if (at == end || std::strcmp((*at)->key, key) != 0) return nullptr;
  return *at;
}

// Returns the entry's stamp as it was and re-stamps an entry that is due.
int64_t ConfirmLocked(CiCacheEntry* e) {
  int64_t old = e->stamp;
  int64_t now = plat::Now();
  if (now >= old + kRefreshSeconds) e->stamp = now;
  return old;
}

}  // namespace

plat::Mutex& CacheMutex() {
  // Made on first use; the initialisation of a function-local static is
  // safe against concurrent first calls.
  static plat::Mutex* mutex = new plat::Mutex();
  return *mutex;
}

int CacheCreate(CiCache** out, uint64_t slots) {
  *out = nullptr;
  auto* cache = static_cast<CiCache*>(std::calloc(1, sizeof(CiCache)));
  if (cache == nullptr) return KOX_OUT_OF_RESOURCES;
  *out = cache;
  if (slots == 0) return KOX_OK;
  cache->entries =
      static_cast<CiCacheEntry**>(std::calloc(slots, sizeof(CiCacheEntry*)));
  if (cache->entries == nullptr) return KOX_OUT_OF_RESOURCES;
  cache->capacity = slots;
  return KOX_OK;
}

int PrepareProcessCache(const char* store_dir) {
  {
    std::scoped_lock lock(CacheMutex());
    KoxClient& client = Client();
    client.ci_used = 1;
    if (client.ci_cache != nullptr) return KOX_OK;
    CiCache* cache = nullptr;
    CacheCreate(&cache, kInitialCacheSlots);
    if (cache == nullptr) {
      koxLog(0, "ciOpen - ERROR FAILED TO INITALIZE GLOBAL CI CACHE");
      return KOX_OUT_OF_RESOURCES;
    }
    client.ci_cache = cache;
    koxLog(2, "ciOpen - initializing global CI cache");
  }
  // The process's first item: the store's saves whose writer died left
  // their temporary files, which go now (outside the lock: one read of the
  // folder), rather than on each save.
  plat::ClearDeadSavesIn(store_dir);
  return KOX_OK;
}

int CacheAddEntry(CiCache* cache, const char* key, const char* value) {
  if (cache == nullptr || key == nullptr || value == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  std::scoped_lock lock(CacheMutex());
  if (cache->count >= cache->capacity) {
    uint64_t grown = cache->capacity == 0 ? 20 : cache->capacity * 2;
    // A failed growth keeps the array and every entry as they were.
    if (grown > SIZE_MAX / sizeof(CiCacheEntry*)) return KOX_OUT_OF_RESOURCES;
    void* block = Reallocate(cache->entries, grown * sizeof(CiCacheEntry*));
    if (block == nullptr) return KOX_OUT_OF_RESOURCES;
    cache->entries = static_cast<CiCacheEntry**>(block);
    std::memset(cache->entries + cache->capacity, 0,
                (grown - cache->capacity) * sizeof(CiCacheEntry*));
    cache->capacity = grown;
  }
  auto* e = static_cast<CiCacheEntry*>(std::calloc(1, sizeof(CiCacheEntry)));
  if (e == nullptr) return KOX_OUT_OF_RESOURCES;
  e->key = CopyText(key);
  e->value = CopyText(value);
  if (e->key == nullptr || e->value == nullptr) {
    FreeEntry(e);
    return KOX_OUT_OF_RESOURCES;
  }
  e->stamp = plat::Now();
  // The array stays sorted: the new entry goes after every key not above
  // its own, which is where a full sort would put it.
  CiCacheEntry** begin = cache->entries;
  CiCacheEntry** end = begin + cache->count;
  CiCacheEntry** at = std::upper_bound(
      begin, end, key, [](const char* k, const CiCacheEntry* x) {
        return std::strcmp(k, x->key) < 0;
      });
  std::memmove(at + 1, at, static_cast<std::size_t>(end - at) * sizeof *at);
  *at = e;
  ++cache->count;
  return KOX_OK;
}

const char* CacheFindEntry(CiCache* cache, const char* key, int64_t* stamp) {
  if (cache == nullptr || key == nullptr) return nullptr;
  std::scoped_lock lock(CacheMutex());
  CiCacheEntry* e = FindLocked(cache, key);
  if (e == nullptr) return nullptr;
  int64_t old = ConfirmLocked(e);
  if (stamp != nullptr) *stamp = old;
  return e->value;
}

bool CacheLookup(const char* key, char* out, std::size_t size, int64_t* stamp) {
  if (key == nullptr) return false;
  std::scoped_lock lock(CacheMutex());
  CiCache* cache = Client().ci_cache;
  if (cache == nullptr) return false;
  CiCacheEntry* e = FindLocked(cache, key);
  if (e == nullptr) return false;
  int64_t old = ConfirmLocked(e);
  if (stamp != nullptr) *stamp = old;
  if (out != nullptr && size > 0) {
    std::size_t n = std::min(std::strlen(e->value), size - 1);
    std::memcpy(out, e->value, n);
    out[n] = '\0';
  }
  return true;
}

int CacheAddProcess(const char* key, const char* value) {
  std::scoped_lock lock(CacheMutex());
  return CacheAddEntry(Client().ci_cache, key, value);
}

int CacheCleanup() {
  std::scoped_lock lock(CacheMutex());
  CiCache* cache = Client().ci_cache;
  if (cache == nullptr) return KOX_OK;
  for (uint64_t i = 0; i < cache->count; ++i) FreeEntry(cache->entries[i]);
  std::free(cache->entries);
  cache->entries = nullptr;
  cache->capacity = 0;
  cache->count = 0;
  std::free(cache);
  Client().ci_cache = nullptr;
  return KOX_OK;
}

void SetCacheReallocForTest(CacheReallocFn fn) {
  g_realloc.store(fn, std::memory_order_relaxed);
}

}  // namespace kox::ci
