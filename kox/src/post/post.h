// Posted messages and alarms for the library's own modules. The exported
// calls are in kox/alarm.h; these are the same operations without the C
// boundary, with the results documented there.
//
// Every post, a configuration item's included, goes out through
// PostOnSession: one header builder, one exchange (session/exchange.h).
#ifndef KOX_SRC_POST_POST_H_
#define KOX_SRC_POST_POST_H_

#include <string>

#include "kox/pds.h"
#include "kox/session.h"

namespace kox {

struct WrongReplyTexts;

// Seconds a post waits for the spooler's answer.
inline constexpr int kPostReplySeconds = 60;

// One post.
struct Post {
  const char* subject = nullptr;
  int pri = 0;
  const char* suppression = nullptr;  // NULL: none
  PDS* data = nullptr;                // NULL: none
  // A configuration item's post: "dev_id" and "met_id" follow "pri".
  const char* dev_id = nullptr;
  const char* met_id = nullptr;
  // Reads and clears the test-alarm mark that applies to this post when
  // its header is built; NULL: the post test-alarm flag of the process.
  bool (*take_test_alarm)() = nullptr;
  // Names the call in its log lines ("koxSessionPostMessage",
  // "ciSessionPostMessage").
  const char* log_name = "koxSessionPostMessage";
  // The lines for a reply the post refuses; NULL: koxSessionPostMessage's.
  const WrongReplyTexts* wrong_reply_texts = nullptr;
  char** out_id = nullptr;  // the "koxid" of the reply, or NULL
};

// A plain post of `data` under `subject`.
inline Post PostOf(const char* subject, int pri, const char* suppression,
                   PDS* data = nullptr) {
  Post p;
  p.subject = subject;
  p.pri = pri;
  p.suppression = suppression;
  p.data = data;
  return p;
}

// Posts on a session and waits for the spooler's reply: 0 posted; 1 no
// reply or a wrong one; 8 no memory for the header; the send result when
// the frame could not be written; the reply's status when it is not 0.
int PostOnSession(KoxSession* session, const Post& post);

// The header PostOnSession sends for `post`, with the session's next
// sequence number (through `seq` when given); NULL when out of memory.
PDS* PostHeader(KoxSession* session, const Post& post, int* seq);

// koxSessionPostMessage.
int SessionPostMessage(KoxSession* session, const char* subject, int pri,
                       const char* suppression, PDS* data, char** id);

// koxPostMessage.
int PostMessage(const char* subject, int pri, const char* suppression,
                PDS* data, char** id);

// The alarm's data: "level", "source", "subsys", "message" and the five
// custom texts, each text only when it has one. NULL when out of memory.
PDS* AlarmData(int level, const char* source, const char* subsys,
               const char* message, const char* const (&custom)[5]);

// True when `suppression` is already a suppression key ("y+" or "y-").
bool IsSuppressionKey(const char* suppression);

// The suppression key the alarm calls post for a plain text:
// "y+000000000#" and the whole text, however long.
std::string AlarmSuppressionKey(const char* text);

// koxAlarmEx and koxSessionAlarmEx.
int AlarmEx(const char* message, int level, const char* suppression,
            const char* subsys, const char* source,
            const char* const (&custom)[5], char** id);
int SessionAlarmEx(KoxSession* session, const char* message, int level,
                   const char* suppression, const char* subsys,
                   const char* source, const char* const (&custom)[5],
                   char** id);

}  // namespace kox

#endif  // KOX_SRC_POST_POST_H_
