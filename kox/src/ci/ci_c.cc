// The exported functions of the configuration-item family.
#include "ci/ci.h"
#include "kox/ci.h"
#include "kox/internal/c_boundary.h"
#include "kox/status.h"
#include "request/request.h"

namespace {

namespace ci = kox::ci;

// NULL, or a live item.
bool IsOptionalItem(const CiHandle* item) {
  // A NULL item is accepted: posts and alarms may be made with no item. Any other pointer must
  // carry kCiHandleTag.
  return item == nullptr || ci::IsHandle(item);
}

// Every ciOpen... entry point comes through here. `function` is the exported name handed to
// PointerBoundary with the ciOpen call.
CiHandle* Open(const char* function, const char* type, const char* name,
               const char* host, const char* ip, const char* probe,
               int read_device) {
  return kox::PointerBoundary<CiHandle>(function, [&] {
    return ci::ciOpen(type, name, host, ip, probe, read_device);
  });
}

}  // namespace

extern "C" {

// Adds to an explicit cache record under the process-wide lock. A NULL cache, key or value gets
// KOX_INVALID_ARGUMENT. A full array doubles, or starts at 20 slots from 0, e.g. 100 slots full
// become 200. A failed growth leaves the cache as it was. Equal keys are kept, each new one after
// the old.
int CacheAdd(CiCache* cache, const char* key, const char* value) {
  return kox::StatusBoundary(
      "CacheAdd", [&] { return ci::CacheAddEntry(cache, key, value); });
}

// Returns the entry's own copy of the value, not a new string. ciCleanup frees it. The stamp is
// renewed only when kRefreshSeconds have passed, and *stamp gets the stamp from before the
// renewal.
const char* CacheFind(CiCache* cache, const char* key, int64_t* stamp) {
  return kox::PointerBoundary<const char>(
      "CacheFind", [&] { return ci::CacheFindEntry(cache, key, stamp); });
}

int ciCleanup(void) {
  // Frees every entry, the slot array and the record, then sets the client's cache to NULL. It
  // returns KOX_OK also when there was no cache. The next first open makes a new cache.
  return kox::StatusBoundary("ciCleanup", [] { return ci::CacheCleanup(); });
}

int ciCreateKey(char letter, const char* first, const char* second,
                const char* third, char* out, int out_size) {
  return ci::CreateKey(letter, first, second, third, out, out_size);
}

int ciGetCachePath(char* buffer, int size) {
  return ci::GetCachePath(buffer, size);
}

int ciInitRobotDeviceId(char* buffer, int size) {
  return kox::StatusBoundary("ciInitRobotDeviceId", [&] {
    return ci::InitRobotDeviceId(buffer, size);
  });
}

int ciGetRobotDeviceId(CiHandle* handle) {
  // The store folder is needed because the id is read from "<cache_dir>/.robot_device_id".
  if (!ci::IsHandle(handle) || handle->cache_dir == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  // At most 39 characters fit in the 40-byte source_device_id. When the file is missing or empty
  // the result is 4 and the old id stays.
  return ci::ReadRobotDeviceId(handle->cache_dir, handle->source_device_id,
                               sizeof handle->source_device_id);
}

int ciSaveMetric(CiHandle* handle, const char* metric_type) {
  if (!ci::IsHandle(handle)) return KOX_INVALID_ARGUMENT;
  return kox::StatusBoundary(
      "ciSaveMetric", [&] { return ci::SaveMetric(handle, metric_type); });
}

CiHandle* ciOpenLocalDevice(const char* type, const char* name) {
  return Open("ciOpenLocalDevice", type, name, nullptr, nullptr, nullptr, 0);
}

CiHandle* ciOpenLocalDeviceEx(const char* type, const char* name,
                              const char* probe) {
  return Open("ciOpenLocalDeviceEx", type, name, nullptr, nullptr, probe, 0);
}

CiHandle* ciOpenRemoteDevice(const char* type, const char* name,
                             const char* host, const char* ip,
                             const char* probe) {
  // The only fixed 1 for read_device among these variants. ciOpen then reads the device's ".dev"
  // file and leaves the ".ci" file alone.
  return Open("ciOpenRemoteDevice", type, name, host, ip, probe, 1);
}

CiHandle* ciOpenRemoteDeviceEx(const char* type, const char* name,
                               const char* host, const char* probe) {
  // No IP is passed, and read_device is 0.
  return Open("ciOpenRemoteDeviceEx", type, name, host, nullptr, probe, 0);
}

CiHandle* ciOpenRemoteDeviceForceSave(const char* type, const char* name,
                                      const char* host, const char* ip,
                                      const char* probe, int read_device) {
  // The caller decides whether the ".dev" file is read.
  return Open("ciOpenRemoteDeviceForceSave", type, name, host, ip, probe,
              read_device);
}

CiHandle* ciOpenRemoteDeviceNoLookup(const char* type, const char* name,
                                     const char* host, const char* ip) {
  // No probe is passed, and read_device is 0.
  return Open("ciOpenRemoteDeviceNoLookup", type, name, host, ip, nullptr, 0);
}

CiHandle* ciOpenRemoteDeviceNoLookupEx(const char* type, const char* name,
                                       const char* host, const char* ip,
                                       const char* probe) {
  return Open("ciOpenRemoteDeviceNoLookupEx", type, name, host, ip, probe, 0);
}

int ciClose(CiHandle* handle) {
  // A pointer without the live tag is turned away before any of its fields is used.
  if (!ci::IsHandle(handle)) return KOX_INVALID_ARGUMENT;
  return kox::StatusBoundary("ciClose", [&] { return ci::Close(handle); });
}

int ciSetAttributeValue(CiHandle* handle, const char* name, const char* value) {
  if (!ci::IsHandle(handle) || name == nullptr || value == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  return kox::StatusBoundary("ciSetAttributeValue", [&] {
    return ci::SetAttributeValue(handle, name, value);
  });
}

int ciSetAttributeString(CiHandle* handle, const char* name,
                         const char* value) {
  // Same checks and result as ciSetAttributeValue.
  return ciSetAttributeValue(handle, name, value);
}

int ciSetAttributeNumber(CiHandle* handle, const char* name, double value) {
  if (!ci::IsHandle(handle) || name == nullptr) return KOX_INVALID_ARGUMENT;
  return kox::StatusBoundary("ciSetAttributeNumber", [&] {
    return ci::SetAttributeNumber(handle, name, value);
  });
}

int ciGetAttributeString(CiHandle* handle, const char* name, char** value) {
  // *value is set to NULL before the other checks, so it is NULL after any invalid-argument return
  // except a NULL `value` itself.
  if (value == nullptr) return KOX_INVALID_ARGUMENT;
  *value = nullptr;
  if (!ci::IsHandle(handle) || name == nullptr) return KOX_INVALID_ARGUMENT;
  // Called directly, not through StatusBoundary.
  return ci::GetAttributeString(handle, name, value);
}

int ciRemoveAttribute(CiHandle* handle, const char* name) {
  if (!ci::IsHandle(handle) || name == nullptr) return KOX_INVALID_ARGUMENT;
  return ci::RemoveAttribute(handle, name);
}

int ciDeviceRelationship(CiHandle* handle, CiHandle* other) {
  // Both items must be live handles.
  if (!ci::IsHandle(handle) || !ci::IsHandle(other)) {
    return KOX_INVALID_ARGUMENT;
  }
  return kox::StatusBoundary("ciDeviceRelationship", [&] {
    return ci::DeviceRelationship(handle, other);
  });
}

int ciRelationship(CiHandle* first, CiHandle* second) {
  if (!ci::IsHandle(first) || !ci::IsHandle(second)) {
    return KOX_INVALID_ARGUMENT;
  }
  return ci::Relationship(first, second);
}

void ciDump(CiHandle* handle) {
  // The call returns nothing, so an invalid handle is just ignored.
  if (ci::IsHandle(handle)) {
    kox::VoidBoundary("ciDump", [&] { ci::Dump(handle); });
  }
}

int ciSessionPostMessage(KoxSession* session, CiHandle* item,
                         const char* subject, int priority,
                         const char* suppression, PDS* data,
                         char** message_id) {
  // Cleared first so the id is NULL even when the item check fails.
  if (message_id != nullptr) *message_id = nullptr;
  if (!IsOptionalItem(item)) return KOX_INVALID_ARGUMENT;
  return kox::StatusBoundary("ciSessionPostMessage", [&]() -> int {
    return ci::SessionPostMessage(session, item, subject, priority, suppression,
                                  data, message_id);
  });
}

int ciPostMessage(CiHandle* item, const char* subject, int priority,
                  const char* suppression, PDS* data, char** message_id) {
  if (message_id != nullptr) *message_id = nullptr;
  if (!IsOptionalItem(item)) return KOX_INVALID_ARGUMENT;
  return kox::StatusBoundary("ciPostMessage", [&]() -> int {
    return ci::PostMessage(item, subject, priority, suppression, data,
                           message_id);
  });
}

int ciSessionAlarmEx(KoxSession* session, CiHandle* item,
                     const char* metric_type, const char* message, int level,
                     const char* suppression, const char* subsystem,
                     const char* source, const char* token, PDS* values,
                     const char* custom_1, const char* custom_2,
                     const char* custom_3, const char* custom_4,
                     const char* custom_5, char** message_id) {
  if (message_id != nullptr) *message_id = nullptr;
  if (!IsOptionalItem(item)) return KOX_INVALID_ARGUMENT;
  // Fields follow the AlarmArgs member order, and custom_1 to custom_5 fill custom[0] to
  // custom[4]. The lambda reads `args` by reference, which holds because it runs within this call.
  ci::AlarmArgs args{
      item,        metric_type,
      message,     level,
      suppression, subsystem,
      source,      token,
      values,      {custom_1, custom_2, custom_3, custom_4, custom_5},
      message_id};
  return kox::StatusBoundary("ciSessionAlarmEx", [&]() -> int {
    return ci::SessionAlarm(session, args);
  });
}

int ciSessionAlarm(KoxSession* session, CiHandle* item, const char* metric_type,
                   const char* message, int level, const char* suppression,
                   const char* subsystem, const char* source,
                   char** message_id) {
  // The short form: token, values and all five custom texts are NULL.
  return ciSessionAlarmEx(session, item, metric_type, message, level,
                          suppression, subsystem, source, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr,
                          message_id);
}

int ciAlarmEx(CiHandle* item, const char* metric_type, const char* message,
              int level, const char* suppression, const char* subsystem,
              const char* source, const char* token, PDS* values,
              const char* custom_1, const char* custom_2, const char* custom_3,
              const char* custom_4, const char* custom_5, char** message_id) {
  if (message_id != nullptr) *message_id = nullptr;
  if (!IsOptionalItem(item)) return KOX_INVALID_ARGUMENT;
  ci::AlarmArgs args{
      item,        metric_type,
      message,     level,
      suppression, subsystem,
      source,      token,
      values,      {custom_1, custom_2, custom_3, custom_4, custom_5},
      message_id};
  return kox::StatusBoundary("ciAlarmEx",
                             [&]() -> int { return ci::Alarm(args); });
}

int ciAlarm(CiHandle* item, const char* metric_type, const char* message,
            int level, const char* suppression, const char* subsystem,
            const char* source, char** message_id) {
  // The short form of ciAlarmEx, with token, values and the five custom texts NULL.
  return ciAlarmEx(item, metric_type, message, level, suppression, subsystem,
                   source, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, message_id);
}

void ciSetMetric(CiHandle* item, const char* metric_type) {
  // An invalid handle is ignored with no result, as in ciDump.
  if (ci::IsHandle(item)) {
    kox::VoidBoundary("ciSetMetric", [&] { ci::SetMetric(item, metric_type); });
  }
}

}  // extern "C"
