// QoS series inside the library: the handle record and the data of samples
// and definitions. The exported calls are in kox/qos.h.
#ifndef KOX_SRC_QOS_QOS_H_
#define KOX_SRC_QOS_QOS_H_

#include <cstdint>

#include "kox/ci.h"
#include "kox/pds.h"
#include "kox/qos.h"
#include "kox/session.h"
#include "kox/timer.h"

// One QoS series. Texts are malloc'ed copies owned by the handle.
struct QoSHandle {
  char* qos;
  char* source;
  int64_t sampletime;   // seconds since 1970, set at creation
  int32_t sampletype;   // 0 periodic, 1 asynchronous
  double max;           // 0 or less: none
  int32_t samplerate;   // seconds; -1 for an asynchronous series
  KoxSession* session;  // spooler session, owned; NULL until the first post
  KoxTimer timer;
  CiHandle* ci;  // bound configuration item, borrowed
  uint32_t tag;  // kQoSHandleTag while the handle lives
};

namespace kox::qos {

inline constexpr uint32_t kQoSHandleTag = 0x514F5331;  // "QOS1"
inline constexpr uint32_t kQoSHandleFreed = 0xDEAD0051;
inline constexpr char kSampleSubject[] = "QOS_MESSAGE";
inline constexpr char kDefinitionSubject[] = "QOS_DEFINITION";
// Posts of one sample: the first and one more on a fresh session.
inline constexpr int kPostAttempts = 2;

inline bool IsHandle(const QoSHandle* h) {
  return h != nullptr && h->tag == kQoSHandleTag;
}

QoSHandle* Create(const char* qos, const char* source, int sampletype,
                  int samplerate, double max);
void Free(QoSHandle* h);

// The "QOS_MESSAGE" data of a handle's sample; NULL when it cannot be made.
PDS* BuildSample(const QoSHandle* h, const char* target, double value,
                 double stdev);
// The "QOS_MESSAGE" data of koxQoSMessage.
PDS* BuildOneShot(const char* qos, const char* source, const char* target,
                  int sampletime, double value, double stdev, int samplerate,
                  int max);
// The "QOS_DEFINITION" data: `flags` < 0 gives "hasmax" and "isbool" with
// "type" `type`; otherwise "flags" and "type" from bit 0x2000.
PDS* BuildDefinition(const char* name, const char* group,
                     const char* description, const char* unit,
                     const char* unit_short, int hasmax, int isbool, int type,
                     int64_t flags);

int PostSample(QoSHandle* h, const char* target, double value, double stdev);
// koxQoSHostname.
char* Hostname(char* buffer, int length);

}  // namespace kox::qos

#endif  // KOX_SRC_QOS_QOS_H_
