// Posts to the spooler and alarms.
#include "post/post.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/alarm.h"
#include "kox/frame.h"
#include "kox/log.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "request/request.h"
#include "session/session.h"
#include "sock/sock.h"
#include "status/status.h"

namespace kox {
namespace {

constexpr int kTestAlarmBase = 100;
constexpr int kTestAlarmLevels = 6;

bool HasText(const char* text) { return text != nullptr && *text != '\0'; }

bool IsKey(const char* suppression) {
  return suppression[0] == 'y' &&
         (suppression[1] == '+' || suppression[1] == '-');
}

// The alarm's data: "level", "source", "subsys", "message" and the five
// custom texts, each text only when it has one. NULL when out of memory.
PDS* AlarmData(int level, const char* source, const char* subsys,
               const char* message, const char* const (&custom)[5]) {
  UniquePds data(pdsCreate());
  if (data == nullptr || pdsPut_INT(data.get(), "level", level) != 0) {
    return nullptr;
  }
  const struct {
    const char* key;
    const char* text;
  } texts[] = {
      {"source", source},      {"subsys", subsys},      {"message", message},
      {"custom_1", custom[0]}, {"custom_2", custom[1]}, {"custom_3", custom[2]},
      {"custom_4", custom[3]}, {"custom_5", custom[4]},
  };
  for (const auto& t : texts) {
    if (HasText(t.text) && pdsPut_PCH(data.get(), t.key, t.text) != 0) {
      return nullptr;
    }
  }
  return data.release();
}

}  // namespace

std::string AlarmSuppressionKey(const char* text) {
  char key[KOX_SUPP_KEY_MIN_SIZE];
  koxSuppToStr(key, sizeof key, 0, 0, 0, nullptr);
  std::string result(key);
  result += '#';
  result += text;
  return result;
}

int SessionPostMessage(KoxSession* s, const char* subject, int pri,
                       const char* suppression, PDS* data, char** id) {
  if (id != nullptr) *id = nullptr;
  if (s == nullptr) return KOX_ERROR;
  int seq = 0;
  int rc;
  {
    SessionLock lock(s, kLockWriter);
    PDS* header = buildPostReqHead(s, subject, pri, suppression, &seq);
    if (header == nullptr) return KOX_OUT_OF_RESOURCES;
    s->connect_timeout = kPostReplySeconds;
    rc = SendFrame(s, header, data);
    dumpSentRequest(s, "post", header, data);
    pdsDelete(header);
  }
  if (rc != KOX_OK) {
    koxLog(1, "koxSessionPostMessage - failed to send message");
    return rc;
  }
  KoxMessage* reply = nullptr;
  if (koxSessionWaitMsg(s, kPostReplySeconds, &reply) != KOX_WAIT_MESSAGE ||
      reply == nullptr) {
    koxMsgFree(reply);
    return KOX_ERROR;
  }
  if (reply->mtype[0] != '2' || reply->seq != seq) {
    koxLog(2,
           "koxSessionPostMessage: received wrong message type or sequence %s",
           reply->mtype);
    koxMsgFree(reply);
    return KOX_ERROR;
  }
  // An answer without a status confirms nothing.
  if (reply->header == nullptr || _pdsSearch(reply->header, "status", nullptr,
                                             nullptr, nullptr) == nullptr) {
    koxLog(2, "koxSessionPostMessage: reply without status (seq %d)",
           reply->seq);
    koxMsgFree(reply);
    return KOX_ERROR;
  }
  const int status = reply->status;
  if (status != KOX_OK) {
    koxLog(2, "koxSessionPostMessage: received status not ok :%d(%s)", status,
           StatusText(status));
    koxMsgFree(reply);
    return status;
  }
  if (id != nullptr && pdsGet_PCH(reply->data, "koxid", id) != 0) {
    *id = nullptr;
    koxLog(1, "koxSessionPostMessage: no koxid in reply");
  }
  koxMsgFree(reply);
  return KOX_OK;
}

int PostMessage(const char* subject, int pri, const char* suppression,
                PDS* data, char** id) {
  if (id != nullptr) *id = nullptr;
  KoxSession* s = SessionNew();
  if (s == nullptr) {
    koxLog(0, "koxPostMessage: no session");
    return KOX_ERROR;
  }
  const ClientValues& values = ClientState();
  if (sockConnect(s, values.spooler_address, values.spooler_port, 0, false) !=
      0) {
    koxLog(0, "koxPostMessage: sockConnect failed");
    FreeSession(s);
    return KOX_COMM_ERROR;
  }
  int rc = SessionPostMessage(s, subject, pri, suppression, data, id);
  FreeSession(s);
  return rc;
}

}  // namespace kox

using kox::StatusGuard;

extern "C" {

KOX_API int koxSessionPostMessage(KoxSession* session, const char* subject,
                                  int pri, const char* suppression, PDS* data,
                                  char** id) {
  return StatusGuard([&]() -> int {
    return kox::SessionPostMessage(session, subject, pri, suppression, data,
                                   id);
  });
}

KOX_API int koxPostMessage(const char* subject, int pri,
                           const char* suppression, PDS* data, char** id) {
  return StatusGuard([&]() -> int {
    return kox::PostMessage(subject, pri, suppression, data, id);
  });
}

KOX_API int koxAlarmEx(const char* message, int level, const char* suppression,
                       const char* subsys, const char* source,
                       const char* custom_1, const char* custom_2,
                       const char* custom_3, const char* custom_4,
                       const char* custom_5, char** id) {
  if (id != nullptr) *id = nullptr;
  return StatusGuard([&]() -> int {
    if (level - kox::kTestAlarmBase >= 0 &&
        level - kox::kTestAlarmBase <= kox::kTestAlarmLevels) {
      level -= kox::kTestAlarmBase;
      kox::ClientState().post_test_alarm = 1;
    }
    const char* const custom[5] = {custom_1, custom_2, custom_3, custom_4,
                                   custom_5};
    kox::UniquePds data(kox::AlarmData(level, source, subsys, message, custom));
    if (data == nullptr) return KOX_OUT_OF_RESOURCES;
    std::string key;
    if (suppression != nullptr && *suppression != '\0' &&
        !kox::IsKey(suppression)) {
      key = kox::AlarmSuppressionKey(suppression);
      suppression = key.c_str();
    }
    return kox::PostMessage("alarm", level, suppression, data.get(), id);
  });
}

KOX_API int koxAlarm(const char* message, int level, const char* suppression,
                     const char* subsys, const char* source, char** id) {
  return koxAlarmEx(message, level, suppression, subsys, source, nullptr,
                    nullptr, nullptr, nullptr, nullptr, id);
}

KOX_API int koxSessionAlarmEx(KoxSession* session, const char* message,
                              int level, const char* suppression,
                              const char* subsys, const char* source,
                              const char* custom_1, const char* custom_2,
                              const char* custom_3, const char* custom_4,
                              const char* custom_5, char** id) {
  if (session == nullptr) return KOX_INVALID_ARGUMENT;
  if (id != nullptr) *id = nullptr;
  return StatusGuard([&]() -> int {
    const char* const custom[5] = {custom_1, custom_2, custom_3, custom_4,
                                   custom_5};
    kox::UniquePds data(kox::AlarmData(level, source, subsys, message, custom));
    if (data == nullptr) return KOX_OUT_OF_RESOURCES;
    std::string key;
    if (suppression != nullptr && !kox::IsKey(suppression)) {
      key = kox::AlarmSuppressionKey(suppression);
      suppression = key.c_str();
    }
    return kox::SessionPostMessage(session, "alarm", level, suppression,
                                   data.get(), id);
  });
}

KOX_API int koxSessionAlarm(KoxSession* session, const char* message, int level,
                            const char* suppression, const char* subsys,
                            const char* source, char** id) {
  return koxSessionAlarmEx(session, message, level, suppression, subsys, source,
                           nullptr, nullptr, nullptr, nullptr, nullptr, id);
}

KOX_API char* koxSuppToStr(char* buffer, size_t size, int negative, int first,
                           int second, const char* text) {
  if (buffer == nullptr || size < KOX_SUPP_KEY_MIN_SIZE) return nullptr;
  int n = std::snprintf(buffer, size, "y%c%04d%05d", negative != 0 ? '-' : '+',
                        first, second);
  if (n < 0 || static_cast<size_t>(n) >= size) return buffer;
  if (text != nullptr) {
    const size_t length = std::strlen(text);
    if (static_cast<size_t>(n) + 1 + length + 1 <= size) {
      buffer[n] = '#';
      std::memcpy(buffer + n + 1, text, length + 1);
    }
  }
  return buffer;
}

}  // extern "C"
