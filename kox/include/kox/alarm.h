/* Posted messages and alarms: a post hands a message to the spooler, which
 * answers with a message id.
 *
 * Results are status codes (kox/status.h). A message id handed out through
 * `id` is a new text the caller releases with koxFree; it is NULL when the
 * call fails or the spooler gave none. Data PDSs stay the caller's; the
 * alarm calls build and release their own. A session carries one post at a
 * time. */
#ifndef KOX_ALARM_H
#define KOX_ALARM_H

#include <stddef.h>

#include "kox/export.h"
#include "kox/pds.h"
#include "kox/session.h"

KOX_EXTERN_C_BEGIN

/* Smallest buffer koxSuppToStr writes into: "y+000000000" and its NUL. */
#define KOX_SUPP_KEY_MIN_SIZE 12

/* Posts `data` (NULL: none) under `subject` with priority `pri` and the
 * suppression text (NULL: none) on the session, and waits 60 seconds for
 * the spooler's answer. 0 posted (*id = the message id); 1 a NULL session,
 * no answer in time, or an answer of the wrong type or sequence number or
 * without a status; 8 no memory for the header; 2 the frame could not be
 * written; otherwise the spooler's status. */
KOX_API int koxSessionPostMessage(KoxSession *session, const char *subject,
                                  int pri, const char *suppression, PDS *data,
                                  char **id);

/* koxSessionPostMessage on a new session to the spooler, freed afterwards;
 * 1 when no session can be made, 2 when it cannot connect. */
KOX_API int koxPostMessage(const char *subject, int pri,
                           const char *suppression, PDS *data, char **id);

/* Posts an alarm under the subject "alarm" with priority = level on a new
 * spooler session. Levels 100 to 106 are test alarms: the level becomes
 * level - 100 and the post carries the probe id "TestAlarmProbe" unless the
 * process has its own. A suppression text that does not begin with "y+"
 * or "y-" becomes the key "y+000000000#" followed by the text; NULL and ""
 * go as they are. As koxPostMessage; 8 when the data cannot be built. */
KOX_API int koxAlarmEx(const char *message, int level,
                       const char *suppression, const char *subsys,
                       const char *source, const char *custom_1,
                       const char *custom_2, const char *custom_3,
                       const char *custom_4, const char *custom_5, char **id);
/* koxAlarmEx without the five custom texts. */
KOX_API int koxAlarm(const char *message, int level, const char *suppression,
                     const char *subsys, const char *source, char **id);

/* An alarm on the given session, the level as given (no test alarms); the
 * empty suppression text too becomes a key ("y+000000000#"). As
 * koxSessionPostMessage; 3 for a NULL session, 8 when the data cannot be
 * built. */
KOX_API int koxSessionAlarmEx(KoxSession *session, const char *message,
                              int level, const char *suppression,
                              const char *subsys, const char *source,
                              const char *custom_1, const char *custom_2,
                              const char *custom_3, const char *custom_4,
                              const char *custom_5, char **id);
/* koxSessionAlarmEx without the five custom texts. */
KOX_API int koxSessionAlarm(KoxSession *session, const char *message,
                            int level, const char *suppression,
                            const char *subsys, const char *source,
                            char **id);

/* Writes the suppression key "y%c%04d%05d" ('-' when negative is non-zero,
 * else '+') and, when it fits with its NUL, "#" and the text. Returns the
 * buffer, or NULL (buffer untouched) when size is below 12. */
KOX_API char *koxSuppToStr(char *buffer, size_t size, int negative,
                           int first, int second, const char *text);

KOX_EXTERN_C_END

#endif /* KOX_ALARM_H */
