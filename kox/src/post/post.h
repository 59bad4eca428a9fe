// Posted messages and alarms for the library's own modules. The exported
// calls are in kox/alarm.h; these are the same operations without the C
// boundary, with the results documented there.
#ifndef KOX_SRC_POST_POST_H_
#define KOX_SRC_POST_POST_H_

#include <string>

#include "kox/pds.h"
#include "kox/session.h"

namespace kox {

// Seconds a post waits for the spooler's answer.
inline constexpr int kPostReplySeconds = 60;

// koxSessionPostMessage.
int SessionPostMessage(KoxSession* session, const char* subject, int pri,
                       const char* suppression, PDS* data, char** id);

// koxPostMessage.
int PostMessage(const char* subject, int pri, const char* suppression,
                PDS* data, char** id);

// The suppression key the alarm calls post for a plain text:
// "y+000000000#" and the whole text, however long.
std::string AlarmSuppressionKey(const char* text);

}  // namespace kox

#endif  // KOX_SRC_POST_POST_H_
