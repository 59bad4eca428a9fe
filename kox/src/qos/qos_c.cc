// The exported functions of the QoS family.
#include <cstdlib>

#include "ci/ci.h"
#include "kox/ci.h"
#include "kox/internal/c_boundary.h"
#include "kox/qos.h"
#include "kox/status.h"
#include "kox/timer.h"
#include "post/post.h"
#include "qos/qos.h"
#include "request/request.h"

namespace {

namespace q = kox::qos;

int Definition(const char* name, const char* group, const char* description,
               const char* unit, const char* unit_short, int hasmax, int isbool,
               int type, int64_t flags) noexcept {
  // A NULL group is allowed; the other four texts are required.
  if (name == nullptr || description == nullptr || unit == nullptr ||
      unit_short == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  return kox::StatusBoundary("Definition", [&]() -> int {
    PDS* data = q::BuildDefinition(name, group, description, unit, unit_short,
                                   hasmax, isbool, type, flags);
    if (data == nullptr) return KOX_OUT_OF_RESOURCES;
    // Posts on a session of its own through PostMessage, then deletes the data whatever the
    // result.
    int status =
        kox::PostMessage(q::kDefinitionSubject, 1, nullptr, data, nullptr);
    pdsDelete(data);
    return status;
  });
}

}  // namespace

extern "C" {

QoSHandle* koxQoSCreate(const char* qos, const char* source, int samplerate,
                        double max) {
  return kox::PointerBoundary<QoSHandle>("koxQoSCreate", [&] {
    // Type 0 makes a periodic series with the given rate.
    return q::Create(qos, source, 0, samplerate, max);
  });
}

QoSHandle* koxQoSCreateAsynch(const char* qos, const char* source, double max) {
  return kox::PointerBoundary<QoSHandle>(
      "koxQoSCreateAsynch", [&] { return q::Create(qos, source, 1, -1, max); });
}

void koxQoSFree(QoSHandle* handle) {
  // Only a record carrying the live tag is freed.
  if (q::IsHandle(handle)) q::Free(handle);
}

void koxQoSSetSampletime(QoSHandle* handle, int64_t seconds) {
  // Replaces the time that later samples of this handle carry.
  if (q::IsHandle(handle)) handle->sampletime = seconds;
}

void koxQoSStart(QoSHandle* handle) {
  if (q::IsHandle(handle)) koxTimerStart(&handle->timer);
}

void koxQoSStop(QoSHandle* handle) {
  if (q::IsHandle(handle)) koxTimerStop(&handle->timer);
}

int koxQoSGetTimer(QoSHandle* handle) {
  // Returns -1 when the handle is not valid; otherwise the timer's difference.
  return q::IsHandle(handle) ? koxTimerDiff(&handle->timer) : -1;
}

const char* koxQoSGetSource(QoSHandle* handle) {
  // The handle's own copy, released by koxQoSFree.
  return q::IsHandle(handle) ? handle->source : nullptr;
}

int koxQoSPostMessage(QoSHandle* handle, const char* target, double value,
                      double stdev) {
  // Arguments are checked before the boundary; a NULL target is refused.
  if (!q::IsHandle(handle) || target == nullptr) return KOX_INVALID_ARGUMENT;
  return kox::StatusBoundary("koxQoSPostMessage", [&]() -> int {
    return q::PostSample(handle, target, value, stdev);
  });
}

int koxQoSSendValue(QoSHandle* handle, const char* target, int value) {
  // The integer is sent as a double with a deviation of 0.
  return koxQoSPostMessage(handle, target, value, 0.0);
}

int koxQoSSendValueStdev(QoSHandle* handle, const char* target, double value,
                         double stdev) {
  return koxQoSPostMessage(handle, target, value, stdev);
}

int koxQoSSendNull(QoSHandle* handle, const char* target) {
  return koxQoSPostMessage(handle, target, KOX_QOS_NULL_VALUE, 0.0);
}

int koxQoSSendTimer(QoSHandle* handle, const char* target) {
  if (!q::IsHandle(handle) || target == nullptr) return KOX_INVALID_ARGUMENT;
  int elapsed = koxTimerDiff(&handle->timer);
  // A negative timer difference is refused rather than posted.
  if (elapsed < 0) return KOX_INVALID_ARGUMENT;
  return koxQoSPostMessage(handle, target, elapsed, 0.0);
}

int koxQoSMessage(const char* qos, const char* source, const char* target,
                  int sampletime, double value, double stdev, int samplerate,
                  int max) {
  return kox::StatusBoundary("koxQoSMessage", [&]() -> int {
    char name[128];
    // A NULL source is replaced by the QoS host name, cut to 127 characters. This runs before the
    // other checks, so the lookup happens even when they later fail.
    if (source == nullptr) {
      if (q::Hostname(name, 127) == nullptr) return KOX_INVALID_ARGUMENT;
      source = name;
    }
    // A sample time or rate of 0 is refused. Negative values pass.
    if (qos == nullptr || target == nullptr || sampletime == 0 ||
        samplerate == 0) {
      return KOX_INVALID_ARGUMENT;
    }
    PDS* data = q::BuildOneShot(qos, source, target, sampletime, value, stdev,
                                samplerate, max);
    if (data == nullptr) return KOX_OUT_OF_RESOURCES;
    int status = kox::PostMessage(q::kSampleSubject, 1, nullptr, data, nullptr);
    pdsDelete(data);
    return status;
  });
}

int koxQoSDefinition(const char* name, const char* group,
                     const char* description, const char* unit,
                     const char* unit_short, int hasmax, int isbool) {
  // A flags value of -1 selects the older definition fields; type 0 marks a periodic series.
  return Definition(name, group, description, unit, unit_short, hasmax, isbool,
                    0, -1);
}

int koxQoSDefinitionAsynch(const char* name, const char* group,
                           const char* description, const char* unit,
                           const char* unit_short, int hasmax, int isbool) {
  // The same older fields, with type 1 for an asynchronous series.
  return Definition(name, group, description, unit, unit_short, hasmax, isbool,
                    1, -1);
}

int koxQoSSendDefinition(const char* name, const char* group,
                         const char* description, const char* unit,
                         const char* unit_short, unsigned int flags) {
  // An unsigned value widened to 64 bits is never negative, so even 0xFFFFFFFF takes the flags
  // word path.
  return Definition(name, group, description, unit, unit_short, 0, 0, 0,
                    static_cast<int64_t>(flags));
}

char* koxQoSHostname(char* buffer, int length) {
  return kox::PointerBoundary<char>(
      "koxQoSHostname", [&] { return q::Hostname(buffer, length); });
}

int koxQoSSourceIsSet(void) {
  const char* value = std::getenv("KOX_QOS_SOURCE");
  // Reports only whether the variable is set and non-empty, not its value.
  return value != nullptr && value[0] != '\0' ? 1 : 0;
}

// Binding a QoS series to a configuration item (declared in kox/ci.h: the
// binding belongs to the QoS handle, which this module owns).

int ciBindQoS(CiHandle* item, QoSHandle* qos, const char* metric_type) {
  // Both handles must carry their live tags, and a metric type is required.
  if (!kox::ci::IsHandle(item) || !kox::qos::IsHandle(qos) ||
      metric_type == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  return kox::StatusBoundary("ciBindQoS", [&] {
    kox::ci::SetMetric(item, metric_type);
    // The item is only borrowed; later samples of this series post through it.
    qos->ci = item;
    return KOX_OK;
  });
}

int ciUnBindQoS(QoSHandle* qos) {
  if (!kox::qos::IsHandle(qos)) return KOX_INVALID_ARGUMENT;
  // Only drops the pointer. The item and the metric set by ciBindQoS are left unchanged, and later
  // samples go out as plain posts.
  qos->ci = nullptr;
  return KOX_OK;
}

}  // extern "C"
