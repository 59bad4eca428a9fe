// Posts and alarms about a configuration item, the item's current metric,
// the binding of an item to a QoS series and the test-alarm mark.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "ci/ci.h"
#include "client/client.h"
#include "kox/internal/test_alarm.h"
#include "kox/log.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "platform/time.h"
#include "post/post.h"
#include "request/request.h"
#include "session/exchange.h"
#include "session/session.h"
#include "status/status.h"

namespace kox {
namespace {

// A process-wide mark: _ciSetTestAlarm raises it and TakeCiTestAlarm clears it.
std::atomic<int> g_ci_test_alarm{0};

}  // namespace

void _ciSetTestAlarm() { g_ci_test_alarm.store(1); }

// Reads the mark without clearing it.
bool CiTestAlarmPending() { return g_ci_test_alarm.load() != 0; }

namespace ci {
namespace {

// Log formats PostOnSession uses for a reply of the wrong type, a reply with the wrong sequence,
// or a reply with no status. Each is paired with the fact that fills its placeholder.
constexpr WrongReplyTexts kCiPostReplyTexts = {
    {"ciSessionPostMessage: received wrong message type %s",
     ReplyFacts::kType},
    {"ciSessionPostMessage: received wrong sequence got:%d , expected:%d",
     ReplyFacts::kSequence},
    {"ciSessionPostMessage: reply without status (seq %d)",
     ReplyFacts::kSequence},
};

// Frees the spooler session on every return path of the posting functions.
struct SessionDeleter {
  void operator()(KoxSession* s) const { FreeSession(s); }
};
using SessionPtr = std::unique_ptr<KoxSession, SessionDeleter>;

// exchange reads and clears the mark in one step, so only one post carries it even when several
// run at once.
bool TakeCiTestAlarm() { return g_ci_test_alarm.exchange(0) != 0; }

// The alarm data; NULL when it cannot be made.
PDS* BuildAlarmData(const AlarmArgs& a) {
  // level is always put. Each text is put only when it is non-null and non-empty. If any put
  // fails, UniquePds frees the partial data and null is returned.
  UniquePds d(pdsCreate());
  if (d == nullptr) return nullptr;
  if (pdsPut_INT(d.get(), "level", a.level) != 0) return nullptr;
  const std::pair<const char*, const char*> texts[] = {
      {"source", a.source},      {"subsys", a.subsystem},
      {"message", a.message},    {"custom_1", a.custom[0]},
      {"custom_2", a.custom[1]}, {"custom_3", a.custom[2]},
      {"custom_4", a.custom[3]}, {"custom_5", a.custom[4]},
      {"token", a.token}};
  for (const auto& [key, text] : texts) {
    if (text != nullptr && text[0] != '\0' &&
        pdsPut_PCH(d.get(), key, text) != 0) {
      return nullptr;
    }
  }
  if (a.values != nullptr && pdsPut_PDS(d.get(), "values", a.values) != 0) {
    return nullptr;
  }
  return d.release();
}

bool IsSuppressionKey(const char* text) {
  // Texts that start with "y+" or "y-" are passed on unchanged as ready-made keys. The && stops
  // the read after the first byte, so a lone "y" reads only its NUL.
  return text[0] == 'y' && (text[1] == '+' || text[1] == '-');
}

// Writes the item's ".met" file when its metric id is new to the process or
// was last confirmed more than the refresh period ago.
void MetricDue(CiHandle* item, const char* metric_type) {
  if (CreateKey('M', item->monitored_device_id, item->ci_id, metric_type,
                item->metric_id,
                static_cast<int>(sizeof item->metric_id)) != KOX_OK) {
    // A failed key leaves an empty metric id, which then goes into the post.
    item->metric_id[0] = '\0';
    return;
  }
  int64_t stamp = 0;
  bool write;
  {
    std::scoped_lock lock(CacheMutex());
    if (CacheLookup(item->metric_id, nullptr, 0, &stamp)) {
      // The file is written again only when the cached stamp plus kRefreshSeconds is earlier than
      // now. The write itself happens after the lock is released.
      write = stamp + kRefreshSeconds < plat::Now();
    } else {
      CacheAddProcess(item->metric_id, item->metric_id);
      write = true;
    }
  }
  if (write) SaveMetric(item, metric_type);
}

}  // namespace

int SessionPostMessage(KoxSession* session, CiHandle* item, const char* subject,
                       int priority, const char* suppression, PDS* data,
                       char** out_id) {
  // out_id is cleared first, so callers see null on every failure, including a missing session.
  if (out_id != nullptr) *out_id = nullptr;
  if (session == nullptr) return KOX_COMM_ERROR;
  Post p;
  p.subject = subject;
  p.pri = priority;
  p.suppression = suppression;
  p.data = data;
  if (item != nullptr) {
    p.dev_id = item->monitored_device_id;
    p.met_id = item->metric_id;
  }
  p.take_test_alarm = &TakeCiTestAlarm;
  p.log_name = "ciSessionPostMessage";
  p.wrong_reply_texts = &kCiPostReplyTexts;
  p.out_id = out_id;
  return PostOnSession(session, p);
}

int PostMessage(CiHandle* item, const char* subject, int priority,
                const char* suppression, PDS* data, char** out_id) {
  // Opens a fresh spooler session for each call. If it is null, SessionPostMessage returns
  // KOX_COMM_ERROR.
  SessionPtr session(SpoolerSession());
  koxLog(5, "ciPostMessage - %s", subject != nullptr ? subject : "");
  return SessionPostMessage(session.get(), item, subject, priority, suppression,
                            data, out_id);
}

int SessionAlarm(KoxSession* session, const AlarmArgs& a) {
  // The cast makes negative levels very large, so only levels 0 to 5 pass.
  if (static_cast<unsigned>(a.level) > 5) return KOX_INVALID_ARGUMENT;
  // Brings the item's metric id up to date before the post reads it. It does nothing for a null
  // item or a null metric type.
  SetMetric(a.item, a.metric_type);
  if (a.out_id != nullptr) *a.out_id = nullptr;
  UniquePds data(BuildAlarmData(a));
  if (data == nullptr) return KOX_OUT_OF_RESOURCES;
  const char* suppression = a.suppression;
  // key stays in scope until the post returns, so the suppression pointer taken from it stays
  // valid.
  std::string key;
  if (suppression != nullptr && suppression[0] != '\0' &&
      !IsSuppressionKey(suppression)) {
    // The whole text goes into the key, however long, so that long keys
    // stay apart.
    key = AlarmSuppressionKey(suppression);
    suppression = key.c_str();
  }
  return SessionPostMessage(session, a.item, "alarm", a.level, suppression,
                            data.get(), a.out_id);
}

int Alarm(const AlarmArgs& a) {
  // The level is checked before a session is opened, so bad input never connects.
  if (static_cast<unsigned>(a.level) > 5) return KOX_INVALID_ARGUMENT;
  SessionPtr session(SpoolerSession());
  koxLog(5, "ciPostMessage - %s", "alarm");
  return SessionAlarm(session.get(), a);
}

void SetMetric(CiHandle* item, const char* metric_type) {
  if (item == nullptr || metric_type == nullptr) return;
  MetricDue(item, metric_type);
}

}  // namespace ci
}  // namespace kox
