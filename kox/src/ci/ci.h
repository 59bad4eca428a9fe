// Configuration items inside the library: the item record, the id cache
// record and the internal steps of opening, reading and saving an item.
// The exported calls are in kox/ci.h.
#ifndef KOX_SRC_CI_CI_H_
#define KOX_SRC_CI_CI_H_

#include <cstddef>
#include <cstdint>

#include "kox/ci.h"
#include "kox/pds.h"
#include "kox/session.h"
#include "platform/sync.h"

// One cached id (or remote-device key) and when it was last confirmed.
struct CiCacheEntry {
  char* key;      // malloc'ed copy
  char* value;    // malloc'ed copy
  int64_t stamp;  // seconds since 1970
};

// The process-wide id cache: entries sorted ascending by key (byte order).
struct CiCache {
  CiCacheEntry** entries;  // `capacity` slots, the first `count` in use
  uint64_t capacity;
  uint64_t count;
};

inline constexpr std::size_t kCiIdSize = 40;

// One configuration item. Texts are malloc'ed copies owned by the handle.
struct CiHandle {
  char* type;
  char* name;
  int32_t remote;        // 1: an item of a remote device
  char* remote_dev_key;  // the host name given at open (remote items)
  char* host;
  char* ip;
  char* probe;      // or NULL
  char* cache_dir;  // the store's folder
  PDS* attributes;  // supplemental attributes; NULL until used
  char monitored_device_id[kCiIdSize];
  char source_device_id[kCiIdSize];
  char related_device_id[kCiIdSize];
  char ci_id[kCiIdSize];
  char metric_id[kCiIdSize];  // "" until a metric is set
  int32_t unsaved;            // 1: the ".ci" file is due
  int32_t device_state;       // 1: the ".dev" file is due
  PDS* devices;               // "device_relationship_table"; NULL until used
  uint32_t tag;               // kCiHandleTag while the handle lives
};

namespace kox::ci {

inline constexpr uint32_t kCiHandleTag = 0x43494831;  // "CIH1"
inline constexpr uint32_t kCiHandleFreed = 0xDEADC1C1;
inline constexpr int64_t kRefreshSeconds = CI_CACHE_REFRESH_SECONDS;
inline constexpr int kInitialCacheSlots = 100;
// Paths in the store are at most this long (with the NUL: 260 bytes).
inline constexpr std::size_t kPathSize = 260;

// True for a live handle made by ciOpen.
inline bool IsHandle(const CiHandle* h) {
  return h != nullptr && h->tag == kCiHandleTag;
}

// ---- id cache (ci_cache.cc) ----

// The process-wide lock of the id cache, made once on first use (safe when
// several threads open their first item at once).
plat::Mutex& CacheMutex();

// New cache record with `slots` zeroed slots in *out. 0; 8 when the slots
// cannot be allocated (the cache then has capacity 0) or when the record
// itself cannot (*out NULL).
int CacheCreate(CiCache** out, uint64_t slots);

// CacheAdd and CacheFind.
int CacheAddEntry(CiCache* cache, const char* key, const char* value);
const char* CacheFindEntry(CiCache* cache, const char* key, int64_t* stamp);

// The first use of the id cache in the process, under its lock: sets the
// CI-used flag and makes the process's cache when there is none (logged);
// when it made one, it then clears the dead saves of the store folder
// `store_dir` (plat::ClearDeadSavesIn). 0, or 8 when the cache record cannot
// be allocated (logged).
int PrepareProcessCache(const char* store_dir);

// Looks `key` up in the process's cache under the lock, with the stamp
// refresh of CacheFind, and copies its value into `out` (cut to `size`).
// true when found; *stamp (when given) receives the old stamp.
bool CacheLookup(const char* key, char* out, std::size_t size, int64_t* stamp);

// Adds to the process's cache (3 when there is none).
int CacheAddProcess(const char* key, const char* value);

// ciCleanup.
int CacheCleanup();

// Test hook: the array reallocation of CacheAdd (NULL: realloc).
using CacheReallocFn = void* (*)(void* block, std::size_t bytes);
void SetCacheReallocForTest(CacheReallocFn fn);

// ---- ids and the store (ci_store.cc) ----

// The value of an environment variable, or NULL when it is unset or empty.
const char* EnvValue(const char* name);

int CreateKey(char letter, const char* first, const char* second,
              const char* third, char* out, int out_size);
int GetCachePath(char* buffer, int size);
int InitRobotDeviceId(char* buffer, int size);

// The robot name (library variable 8) and the local host IP (variable 15),
// each cut to its buffer; "" when unknown.
void RobotIdentity(char* name, std::size_t name_size, char* ip,
                   std::size_t ip_size);

// Reads the first line of "<dir>/.robot_device_id" (line end included, at
// most size - 1 characters) into `out`. 0; 4 when it cannot be read or is
// empty, and `out` is left as it was.
int ReadRobotDeviceId(const char* dir, char* out, std::size_t size);

// "<dir>/<id><suffix>" into `out` (kPathSize bytes); false when too long.
bool StorePath(char* out, const char* dir, const char* id, const char* suffix);

// Writes the bytes as the whole new content of `path`: a temporary file of
// this writer's own in the same folder is written, flushed and then put in
// place of `path` (plat::FdWriteReplacing). false (logged, the old file
// untouched, no temporary file left) on any failure.
bool WriteStoreFile(const char* path, const void* bytes, std::size_t size);

// True when the bytes are a whole sequence of PDS elements (each key,
// type and size text ended by its NUL, the sizes inside the bytes).
bool IsWellFormedPds(const char* bytes, std::size_t size);

// Takes the fields of a device file's bytes that the item does not have
// yet, and marks the device clean. 1 (nothing taken) when the bytes, or a
// nested PDS taken from them, are not whole PDS elements.
int TakeDeviceFile(CiHandle* h, const char* bytes, std::size_t size);

// Reads the device's ".dev" file into the item (remote items; fields the
// item already has are kept). 0; 1 when the file is missing, short or not
// a PDS.
int ciRead(CiHandle* h);
// Writes what is due: the ".dev" file of a remote device marked dirty, the
// ".ci" file of an unsaved item. 0, 1 (not written) or 8 (no PDS).
int ciSave(CiHandle* h);
int SaveMetric(CiHandle* h, const char* metric_type);

// ---- items (ci_item.cc) ----

// Opens an item; NULL after logging. `read_device` reads the device's
// ".dev" file and leaves the ".ci" file alone.
CiHandle* ciOpen(const char* type, const char* name, const char* host,
                 const char* ip, const char* probe, int read_device);
int ciGetDeviceIdentifiers(CiHandle* h, const char* host, const char* ip,
                           const char* probe);
int ciHostLookup(CiHandle* h, const char* host);
int Close(CiHandle* h);
int SetAttributeValue(CiHandle* h, const char* name, const char* value);
int SetAttributeNumber(CiHandle* h, const char* name, double value);
int GetAttributeString(CiHandle* h, const char* name, char** value);
int RemoveAttribute(CiHandle* h, const char* name);
int DeviceRelationship(CiHandle* h, CiHandle* other);
int Relationship(CiHandle* first, CiHandle* second);
void Dump(CiHandle* h);

// ---- posts (ci_post.cc) ----

int SessionPostMessage(KoxSession* session, CiHandle* item, const char* subject,
                       int priority, const char* suppression, PDS* data,
                       char** out_id);
int PostMessage(CiHandle* item, const char* subject, int priority,
                const char* suppression, PDS* data, char** out_id);
struct AlarmArgs {
  CiHandle* item;
  const char* metric_type;
  const char* message;
  int level;
  const char* suppression;
  const char* subsystem;
  const char* source;
  const char* token;
  PDS* values;
  const char* custom[5];
  char** out_id;
};
int SessionAlarm(KoxSession* session, const AlarmArgs& args);
int Alarm(const AlarmArgs& args);
void SetMetric(CiHandle* item, const char* metric_type);

}  // namespace kox::ci

namespace kox {

// Marks the next configuration-item post of the process as a test alarm:
// its header carries "prid" "TestAlarmProbe" unless the process holds a
// probe id. The post clears the mark. For the alarm sender, which links the
// library's code into itself; not exported.
void _ciSetTestAlarm();

// True while the mark is set (for tests).
bool CiTestAlarmPending();

}  // namespace kox

#endif  // KOX_SRC_CI_CI_H_
