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
#include "kox/frame.h"
#include "kox/log.h"
#include "kox/request.h"
#include "kox/status.h"
#include "platform/time.h"
#include "post/post.h"
#include "qos/qos.h"
#include "session/session.h"
#include "status/status.h"
#include "pds/pds.h"

namespace kox {
namespace {

std::atomic<int> g_ci_test_alarm{0};

}  // namespace

void _ciSetTestAlarm() { g_ci_test_alarm.store(1); }

bool CiTestAlarmPending() { return g_ci_test_alarm.load() != 0; }

namespace ci {
namespace {

constexpr int kPostReplySeconds = 60;

struct MessageDeleter {
  void operator()(KoxMessage* m) const { koxMsgFree(m); }
};
using MessagePtr = std::unique_ptr<KoxMessage, MessageDeleter>;

struct SessionDeleter {
  void operator()(KoxSession* s) const { koxSessionFree(s); }
};
using SessionPtr = std::unique_ptr<KoxSession, SessionDeleter>;

// The header of an item post; NULL when it cannot be made.
PDS* BuildHeader(KoxSession* session, CiHandle* item, const char* subject,
                 int priority, const char* suppression, int seq) {
  UniquePds h(pdsCreate());
  if (h == nullptr) return nullptr;
  bool ok = pdsPut_PCH(h.get(), "mtype", "100") == 0 &&
            pdsPut_PCH(h.get(), "cmd", "post") == 0 &&
            pdsPut_INT(h.get(), "seq", seq) == 0 &&
            pdsPut_PCH(h.get(), "addr", session->bus_address) == 0 &&
            pdsPut_PCH(h.get(), "subject", subject) == 0 &&
            pdsPut_INT(h.get(), "pri", priority) == 0;
  if (ok && item != nullptr) {
    ok = pdsPut_PCH(h.get(), "dev_id", item->monitored_device_id) == 0 &&
         pdsPut_PCH(h.get(), "met_id", item->metric_id) == 0;
  }
  if (ok && suppression != nullptr) {
    ok = pdsPut_PCH(h.get(), "suppression", suppression) == 0;
  }
  if (!ok) return nullptr;
  if (g_ci_test_alarm.exchange(0) != 0) {
    koxLog(5, "ciSessionPostMessage - adding prid [TestAlarmProbe]");
    ok = pdsPut_PCH(h.get(), "prid", "TestAlarmProbe") == 0;
  }
  const char* prid = Client().prid;
  if (ok && prid != nullptr) {
    koxLog(5, "ciSessionPostMessage - adding prid [%s]", prid);
    ok = pdsPut_PCH(h.get(), "prid", prid) == 0;
  }
  const char* charset = Client().charset;
  if (ok && charset != nullptr) {
    ok = pdsPut_PCH(h.get(), "charset", charset) == 0;
  }
  return ok ? h.release() : nullptr;
}

// The alarm data; NULL when it cannot be made.
PDS* BuildAlarmData(const AlarmArgs& a) {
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
  return text[0] == 'y' && (text[1] == '+' || text[1] == '-');
}

// Writes the item's ".met" file when its metric id is new to the process or
// was last confirmed more than the refresh period ago.
void MetricDue(CiHandle* item, const char* metric_type) {
  if (CreateKey('M', item->monitored_device_id, item->ci_id, metric_type,
                item->metric_id,
                static_cast<int>(sizeof item->metric_id)) != KOX_OK) {
    item->metric_id[0] = '\0';
    return;
  }
  int64_t stamp = 0;
  bool write;
  {
    std::scoped_lock lock(CacheMutex());
    if (CacheLookup(item->metric_id, nullptr, 0, &stamp)) {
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
  if (out_id != nullptr) *out_id = nullptr;
  if (session == nullptr) return KOX_COMM_ERROR;
  const int seq = session->next_seq;
  PDS* header = BuildHeader(session, item, subject, priority, suppression, seq);
  if (header == nullptr) return KOX_OUT_OF_RESOURCES;
  session->last_seq = seq;
  session->connect_timeout = kPostReplySeconds;
  session->next_seq = seq + 1;
  int rc = koxISend(session, header, data);
  pdsDelete(header);
  if (rc != KOX_OK) {
    koxLog(1, "ciSessionPostMessage - failed to send message");
    return rc;
  }
  KoxMessage* received = nullptr;
  int wait = koxSessionWaitMsg(session, kPostReplySeconds, &received);
  MessagePtr reply(received);
  if (wait != KOX_WAIT_MESSAGE || reply == nullptr) return KOX_ERROR;
  if (reply->mtype[0] != '2') {
    koxLog(2, "ciSessionPostMessage: received wrong message type %s",
           reply->mtype);
    return KOX_ERROR;
  }
  if (reply->seq != seq) {
    koxLog(2,
           "ciSessionPostMessage: received wrong sequence got:%d , "
           "expected:%d",
           reply->seq, seq);
    return KOX_ERROR;
  }
  if (reply->status != KOX_OK) {
    koxLog(2, "ciSessionPostMessage: received status not ok :%d(%s)",
           reply->status, StatusText(reply->status));
    // A reply without a status is a wrong reply, not a status of its own.
    return reply->status < 0 ? KOX_ERROR : reply->status;
  }
  if (out_id != nullptr && (reply->data == nullptr ||
                            pdsGet_PCH(reply->data, "koxid", out_id) != 0)) {
    *out_id = nullptr;
    koxLog(1, "ciSessionPostMessage: no koxid in reply");
  }
  return KOX_OK;
}

int PostMessage(CiHandle* item, const char* subject, int priority,
                const char* suppression, PDS* data, char** out_id) {
  SessionPtr session(koxSessionSpooler());
  koxLog(5, "ciPostMessage - %s", subject != nullptr ? subject : "");
  return SessionPostMessage(session.get(), item, subject, priority, suppression,
                            data, out_id);
}

int SessionAlarm(KoxSession* session, const AlarmArgs& a) {
  if (static_cast<unsigned>(a.level) > 5) return KOX_INVALID_ARGUMENT;
  SetMetric(a.item, a.metric_type);
  if (a.out_id != nullptr) *a.out_id = nullptr;
  UniquePds data(BuildAlarmData(a));
  if (data == nullptr) return KOX_OUT_OF_RESOURCES;
  const char* suppression = a.suppression;
  std::string key;
  if (suppression != nullptr && suppression[0] != '\0' &&
      !IsSuppressionKey(suppression)) {
    // The whole text goes into the key, however long, so that long keys
    // stay apart.
    try {
      key = AlarmSuppressionKey(suppression);
    } catch (const std::bad_alloc&) {
      return KOX_OUT_OF_RESOURCES;
    }
    suppression = key.c_str();
  }
  return SessionPostMessage(session, a.item, "alarm", a.level, suppression,
                            data.get(), a.out_id);
}

int Alarm(const AlarmArgs& a) {
  if (static_cast<unsigned>(a.level) > 5) return KOX_INVALID_ARGUMENT;
  SessionPtr session(koxSessionSpooler());
  koxLog(5, "ciPostMessage - %s", "alarm");
  return SessionAlarm(session.get(), a);
}

void SetMetric(CiHandle* item, const char* metric_type) {
  if (item == nullptr || metric_type == nullptr) return;
  MetricDue(item, metric_type);
}

int BindQoS(CiHandle* item, QoSHandle* qos, const char* metric_type) {
  MetricDue(item, metric_type);
  qos->ci = item;
  return KOX_OK;
}

int UnBindQoS(QoSHandle* qos) {
  qos->ci = nullptr;
  return KOX_OK;
}

}  // namespace ci
}  // namespace kox
