/* The command dispatcher of a probe and the access check of its commands.
 *
 * A probe opens a listening session, registers its commands on it as
 * callback records (koxSessionAddCallback, koxSessionAddCallbackPds), adds
 * the standard commands "_status", "_command", "_debug", "_stop" and
 * "_restart" (koxSessionAddStdCallback) and serves a session list with
 * koxSessionDispatch, which accepts connections, runs the handler of each
 * request after its access check (koxVerifyLogin) and returns 4 (stop),
 * 5 (restart) or 11 (shutdown) to the probe. A request "_close" closes its
 * connection abortively. A request for an unknown command is answered
 * with status 11.
 *
 * Ownership: a session owns the records registered on it and its copy of
 * the probe description; koxSessionFree (or koxSessionClearCallback)
 * releases them. A connection accepted by the dispatcher borrows the
 * listening session's records and description: the listening session must
 * outlive its connections, and freeing a connection leaves them intact.
 *
 * Threads: the dispatcher runs every handler on the thread that called
 * koxSessionDispatch. Registration, detaching and clearing happen on that
 * thread or before the loop starts; nothing here is locked. The
 * verify-login hook is process-wide and set at start-up. */
#ifndef KOX_DISPATCH_H
#define KOX_DISPATCH_H

#include <stdint.h>

#include "kox/export.h"
#include "kox/frame.h"
#include "kox/pds.h"
#include "kox/session.h"

KOX_EXTERN_C_BEGIN

struct KoxCallback;

/* Handler that takes the request's data PDS (the body; owned by the
 * request). Returns 0 normally, 4 to stop, 5 to restart, 11 to shut the
 * probe down. */
typedef int (*KoxCommandBodyHandler)(struct KoxCallback *record, PDS *body);

/* Handler that takes up to 16 values read from the body by the record's
 * parameter text, each one machine word (an integer, a pointer to a text
 * inside the request, the bits of a double, or at most 8 copied bytes);
 * missing values are 0. Results as above. */
typedef int (*KoxCommandHandler)(struct KoxCallback *record, intptr_t v1,
                                 intptr_t v2, intptr_t v3, intptr_t v4,
                                 intptr_t v5, intptr_t v6, intptr_t v7,
                                 intptr_t v8, intptr_t v9, intptr_t v10,
                                 intptr_t v11, intptr_t v12, intptr_t v13,
                                 intptr_t v14, intptr_t v15, intptr_t v16);

/* One registered command. The registration calls allocate it zeroed
 * (calloc) with malloc'ed texts; a record given to koxSessionAttachCallback
 * must be made the same way, since the session frees it. Fields in this
 * order. */
typedef struct KoxCallback {
  char *name;         /* owned; compared byte for byte with "cmd" */
  char *params;       /* owned or NULL: entries "key%d" and the like,
                         separated by commas or blanks */
  int32_t takes_body; /* 1: handler.body; 0: handler.values */
  union {
    KoxCommandHandler values;
    KoxCommandBodyHandler body;
  } handler;
  int32_t access;      /* 0..4: entry of the client's access-level table */
  int32_t calls;       /* requests dispatched to it, denied ones included */
  void *user_data;     /* the caller's (koxSessionCallbackData) */
  KoxMessage *message; /* the request being handled, else NULL; a handler
                          that keeps it clears this field and then owns it */
  KoxSession *session; /* the session the current request came in on */
  struct KoxCallback *next;
} KoxCallback;

/* The probe's description (koxSessionAddStdCallback keeps a copy). Fields
 * in this order. */
typedef struct KoxStdCallbackInfo {
  const char *name; /* reported by "_status"; NULL reads as "" */
  const char *version;
  const char *company;
  int (*stop)(KoxCallback *record);    /* run by "_stop", or NULL */
  int (*restart)(KoxCallback *record); /* run by "_restart", or NULL */
  /* Run with reason 3 when a connection closes, or NULL. */
  int (*close)(KoxSession *session, int reason);
  int32_t keep_session; /* non-zero: a closed session is not freed after
                           the close handler (it is then the caller's) */
} KoxStdCallbackInfo;

/* Event callback of a session: (session, its user data, event, message or
 * NULL). Events: 3 closed or in error, 6 a reply deadline passed, 7 an
 * asynchronous connect completed, 8 a reply arrived, 9 a raw chunk arrived
 * (the message stays the dispatcher's). */
typedef int (*KoxSessionEventCallback)(KoxSession *session, void *user_data,
                                       int event, KoxMessage *message);

/* Appends a command read by `params` (NULL: none; at most 16 entries).
 * 0 added; 1 a NULL session, name or handler, or no memory. A parameter
 * text containing "%d" ends the process with exit code 42 (an int does
 * not fill a word: use koxSessionAddCallbackPds). */
KOX_API int koxSessionAddCallback(KoxSession *session, const char *name,
                                  KoxCommandHandler handler, const char *params,
                                  int access);
/* Appends a command whose handler takes the body; `params` is only shown
 * by "_command". 0 or 1 as above. */
KOX_API int koxSessionAddCallbackPds(KoxSession *session, const char *name,
                                     KoxCommandBodyHandler handler,
                                     const char *params, int access);
/* Copies the description (once per session) and appends the five standard
 * commands; `data` (when not NULL) becomes the user data of "_stop" and
 * "_restart". Sets the session's started time. 0; 1 a NULL session or
 * info; 8 the copy cannot be made. */
KOX_API int koxSessionAddStdCallback(KoxSession *session,
                                     const KoxStdCallbackInfo *info,
                                     void *data);
/* Sets the session's event callback: 0, 1 for a NULL argument. */
KOX_API int koxSessionAddSessionCallback(KoxSession *session,
                                         KoxSessionEventCallback callback);
/* Pushes a caller-built record at the head of the list, which the session
 * then owns. NULL arguments do nothing. */
KOX_API void koxSessionAttachCallback(KoxSession *session, KoxCallback *record);
/* Unlinks the first record of that name and hands it to the caller
 * (release its texts and itself with free), or NULL. */
KOX_API KoxCallback *koxSessionDetachCallback(KoxSession *session,
                                              const char *name);
/* Sets the user data of the first record of that name: 0; 1 none found;
 * 3 a NULL session or name. */
KOX_API int koxSessionCallbackData(KoxSession *session, const char *name,
                                   void *data);
/* Releases the session's own description copy and, when it owns them, its
 * records; borrowed ones are only forgotten. 0; 1 for NULL. */
KOX_API int koxSessionClearCallback(KoxSession *session);
/* Answers the record's current request: the result of koxSendReply; 3
 * when the record or its request is NULL or the send fails. */
KOX_API int koxCallbackReply(KoxCallback *record, int status, PDS *data);

/* Serves the sessions of `list` (its head is normally the listening
 * session). Each wait lasts 1000 ms (0 ms when `milliseconds` is 0).
 * Returns 4, 5 or 11 from a handler; 3 when a close handler returns
 * non-zero; with `bounded` non-zero, 0 once `milliseconds` (rounded up to
 * whole seconds, at least one) have passed; otherwise an unexpected wait
 * result (-1 a failed system wait). */
KOX_API int koxSessionDispatch(KoxSessionList *list, int milliseconds,
                               int bounded);

/* Answers an access check: the request PDS ("time", "cmd", "prid",
 * "access", "ip", "ether", "ident", "sid") and a place for the reply PDS,
 * which the library frees. Returns a status; the reply must carry "ident"
 * as sent. */
typedef int (*KoxVerifyLoginCallback)(PDS *request, PDS **reply);

/* Modes of koxSetVerifyLoginCB. */
enum { KOX_VERIFY_CONTROLLER = 0, KOX_VERIFY_HUB = 1, KOX_VERIFY_ROBOT = 2 };

/* May the sender of `message` run a command of access index `access`?
 * 0 allowed; 3 the index is outside 0..4; 6 denied (no matching "ident" in
 * the answer, or a hub or robot mode without a callback); 8 no memory;
 * otherwise the failed verification's status. A session that passed a
 * check of an equal or higher level in the last 300 seconds passes
 * without asking again. */
KOX_API int koxVerifyLogin(KoxMessage *message, int access);
/* Sets the process's verify-login callback and mode: modes 1 (hub) and 2
 * (robot) ask the callback; any other mode asks the controller. */
KOX_API void koxSetVerifyLoginCB(KoxVerifyLoginCallback callback, int mode);

KOX_EXTERN_C_END

#endif /* KOX_DISPATCH_H */
