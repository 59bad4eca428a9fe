// Posts to the spooler and alarms.
#include "post/post.h"

#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/alarm.h"
#include "kox/log.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "session/exchange.h"
#include "session/session.h"
#include "status/status.h"

namespace kox {
namespace {

constexpr int kTestAlarmBase = 100;
constexpr int kTestAlarmLevels = 6;

bool HasText(const char* text) { return text != nullptr && *text != '\0'; }

// Reads and clears the process flag, so one mark applies to one header only.
bool TakePostTestAlarm() {
  ClientValues& values = ClientState();
  if (values.post_test_alarm == 0) return false;
  values.post_test_alarm = 0;
  return true;
}

// A session that posts connects again (a reconnect) within the time a
// post waits for its reply.
void ConnectWithinReplyTime(KoxSession* s) {
  s->conn.SetConnectTimeout(kPostReplySeconds);
}

// Fills every header field except the test-alarm mark, which each caller reads separately. The log
// name is the post's own only when it brings its own mark taker; otherwise it is
// "buildPostReqHead".
PostHeaderFields HeaderFields(const Post* p, KoxSession* s, int seq) {
  return PostHeaderFields{.seq = seq,
                          .bus_address = s->bus_address(),
                          .subject = p->subject,
                          .pri = p->pri,
                          .suppression = p->suppression,
                          .dev_id = p->dev_id,
                          .met_id = p->met_id,
                          .test_alarm = false,
                          .log_name = p->take_test_alarm != nullptr
                                          ? p->log_name
                                          : "buildPostReqHead"};
}

PDS* BuildPostHeader(const void* context, KoxSession* s, int seq) {
  const auto* p = static_cast<const Post*>(context);
  PostHeaderFields fields = HeaderFields(p, s, seq);
  // The post's own taker wins; without one, the process flag is read and cleared here.
  fields.test_alarm = p->take_test_alarm != nullptr ? p->take_test_alarm()
                                                    : TakePostTestAlarm();
  return buildPostReqHead(fields);
}

// The same header as its bytes, sent without a PDS.
std::size_t BuildPostHeaderBytes(const void* context, KoxSession* s, int seq,
                                 char* out) {
  const auto* p = static_cast<const Post*>(context);
  // Passes the taker function itself rather than its result, so PostHeadBytes decides when the
  // mark is read.
  return PostHeadBytes(
      HeaderFields(p, s, seq),
      p->take_test_alarm != nullptr ? p->take_test_alarm : &TakePostTestAlarm,
      out, kHeadBytesSize);
}

// One line serves both faults.
constexpr WrongReplyTexts kPostReplyTexts = {
    {"koxSessionPostMessage: received wrong message type or sequence %s",
     ReplyFacts::kType},
    {"koxSessionPostMessage: received wrong message type or sequence %s",
     ReplyFacts::kType},
    {"koxSessionPostMessage: reply without status (seq %d)",
     ReplyFacts::kSequence},
};

}  // namespace

PDS* AlarmData(int level, const char* source, const char* subsys,
               const char* message, const char* const (&custom)[5]) {
  // UniquePds frees the partly filled data on every early return; release hands ownership to the
  // caller only on success.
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
  // A NULL or empty text leaves its key out, but a failed put of any present text fails the whole
  // build.
  for (const auto& t : texts) {
    if (HasText(t.text) && pdsPut_PCH(data.get(), t.key, t.text) != 0) {
      return nullptr;
    }
  }
  return data.release();
}

// `suppression` must not be NULL. When the first byte is 'y' the second byte exists, even if it is
// the NUL.
bool IsSuppressionKey(const char* suppression) {
  return suppression[0] == 'y' &&
         (suppression[1] == '+' || suppression[1] == '-');
}

std::string AlarmSuppressionKey(const char* text) {
  char key[KOX_SUPP_KEY_MIN_SIZE];
  // With zeros and no text, koxSuppToStr writes "y+" followed by nine zero digits. For example,
  // the text "disk full" becomes "y+000000000#disk full", built in a std::string so the text is
  // never cut.
  koxSuppToStr(key, sizeof key, 0, 0, 0, nullptr);
  std::string result(key);
  result += '#';
  result += text;
  return result;
}

PDS* PostHeader(KoxSession* s, const Post& p, int* seq) {
  // The writer lock spans reading the next number, building the header and taking the number. A
  // failed build returns before TakeSequence, so it uses up no sequence number.
  ConnectWithinReplyTime(s);
  SessionLock lock(s, kLockWriter);
  const int number = s->next_seq();
  PDS* h = BuildPostHeader(&p, s, number);
  if (h == nullptr) return nullptr;
  s->TakeSequence();
  if (seq != nullptr) *seq = number;
  return h;
}

int PostOnSession(KoxSession* s, const Post& p) {
  // Cleared first so every failure path leaves the caller's id NULL.
  if (p.out_id != nullptr) *p.out_id = nullptr;
  Exchange x;
  x.texts = p.wrong_reply_texts != nullptr ? p.wrong_reply_texts
                                           : &kPostReplyTexts;
  x.cmd = "post";
  x.seconds = kPostReplySeconds;
  x.build_bytes = &BuildPostHeaderBytes;
  ConnectWithinReplyTime(s);
  switch (RunExchange(s, &x, &BuildPostHeader, &p, p.data)) {
    case ExchangeResult::kSendFailed:
      // An out-of-resources send result is returned without a log line; any other send failure is
      // logged and returned as is.
      if (x.send_status != KOX_OUT_OF_RESOURCES) {
        koxLog(1, "%s - failed to send message", p.log_name);
      }
      return x.send_status;
    case ExchangeResult::kNoReply:
    case ExchangeResult::kBrokenReply:
      return KOX_ERROR;
    case ExchangeResult::kReplied:
      break;
  }
  // Owns the reply from here on, so it is freed on each return below.
  MessagePtr reply(x.reply);
  if (x.status != KOX_OK) {
    koxLog(2, "%s: received status not ok :%d(%s)", p.log_name, x.status,
           StatusText(x.status));
    return x.status;
  }
  // A missing koxid still counts as a successful post. Only the id is reset to NULL, and a line is
  // logged.
  if (p.out_id != nullptr &&
      (reply->data == nullptr ||
       pdsGet_PCH(reply->data, "koxid", p.out_id) != 0)) {
    *p.out_id = nullptr;
    koxLog(1, "%s: no koxid in reply", p.log_name);
  }
  return KOX_OK;
}

int SessionPostMessage(KoxSession* s, const char* subject, int pri,
                       const char* suppression, PDS* data, char** id) {
  // The id is cleared before the session check, so even a NULL session leaves it NULL.
  if (id != nullptr) *id = nullptr;
  if (s == nullptr) return KOX_ERROR;
  Post p = PostOf(subject, pri, suppression, data);
  p.out_id = id;
  return PostOnSession(s, p);
}

int PostMessage(const char* subject, int pri, const char* suppression,
                PDS* data, char** id) {
  if (id != nullptr) *id = nullptr;
  // Each call opens its own session to the spooler address and port from the client state.
  // UniqueSession releases it on return.
  UniqueSession s(SessionNew());
  if (s == nullptr) {
    koxLog(0, "koxPostMessage: no session");
    return KOX_ERROR;
  }
  const ClientValues& values = ClientState();
  if (SessionConnect(s.get(), values.spooler_address, values.spooler_port, 0,
                     false) != 0) {
    koxLog(0, "koxPostMessage: sockConnect failed");
    return KOX_COMM_ERROR;
  }
  return SessionPostMessage(s.get(), subject, pri, suppression, data, id);
}

int AlarmEx(const char* message, int level, const char* suppression,
            const char* subsys, const char* source,
            const char* const (&custom)[5], char** id) {
  // Levels 100 to 106 mark a test alarm. For example, 103 posts as level 3, and the flag it sets
  // is taken by the next header built from the process flag.
  if (level - kTestAlarmBase >= 0 &&
      level - kTestAlarmBase <= kTestAlarmLevels) {
    level -= kTestAlarmBase;
    ClientState().post_test_alarm = 1;
  }
  UniquePds data(AlarmData(level, source, subsys, message, custom));
  if (data == nullptr) return KOX_OUT_OF_RESOURCES;
  std::string key;
  // An empty suppression is posted unchanged here. Any other text that is not already a key is
  // wrapped into one.
  if (suppression != nullptr && *suppression != '\0' &&
      !IsSuppressionKey(suppression)) {
    key = AlarmSuppressionKey(suppression);
    suppression = key.c_str();
  }
  return PostMessage("alarm", level, suppression, data.get(), id);
}

int SessionAlarmEx(KoxSession* session, const char* message, int level,
                   const char* suppression, const char* subsys,
                   const char* source, const char* const (&custom)[5],
                   char** id) {
  UniquePds data(AlarmData(level, source, subsys, message, custom));
  if (data == nullptr) return KOX_OUT_OF_RESOURCES;
  std::string key;
  // Unlike AlarmEx, an empty suppression is not skipped here; it becomes the key with an empty
  // text after '#'.
  if (suppression != nullptr && !IsSuppressionKey(suppression)) {
    key = AlarmSuppressionKey(suppression);
    suppression = key.c_str();
  }
  return SessionPostMessage(session, "alarm", level, suppression, data.get(),
                            id);
}

}  // namespace kox
