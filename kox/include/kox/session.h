/* Bus sessions: one endpoint each (a client connection, an accepted
 * connection, a listening socket or a datagram socket) with its receive
 * ring and queue of received messages; session lists; the event wait that
 * drives every session; and the message waits built on it.
 *
 * A session is opaque: callers hold the pointer koxSessionNew gives and
 * release it with koxSessionFree (or koxSessionFreeList for a list).
 *
 * Threads: a session is driven by one waiting thread (koxSessionWait).
 * Other threads may send on it, and several threads may make requests and
 * posts on it at once: one thread at a time writes a frame and one reads
 * (each waiting for its turn no longer than its own time-out), and
 * whichever thread reads hands each reply to the request or post whose
 * sequence number it carries; replies to asynchronous requests and every
 * other message go to the session's queue, which only the wait and
 * koxSessionGetMsg see. While another thread reads, or connects the
 * session again, the wait sleeps until a message is queued, that thread
 * is done, a reply deadline is armed, disarmed or passes, or its own
 * limit passes. A TLS reconnect after a status 22 is made once for every
 * thread, as soon as the read under way ends; the requests of other
 * threads still waiting on the old connection are sent again on the new
 * one, and asynchronous requests still waiting are answered in their name
 * with 22. sockClose from another thread ends within a moment: the
 * requests in flight end with an error and a wait on the session returns
 * KOX_WAIT_ERROR. Freeing a session (koxSessionFree) while another thread
 * still uses it, a wait included, is the caller's fault.
 * A session list is guarded by its own lock for adding, removing and
 * freeing; the wait walks a chain without that lock. */
#ifndef KOX_SESSION_H
#define KOX_SESSION_H

#include <stdint.h>

#include "kox/export.h"
#include "kox/pds.h"

KOX_EXTERN_C_BEGIN

typedef struct KoxSession KoxSession;
struct KoxMessage;

/* A list of sessions chained through the sessions themselves; `head` is the
 * chain koxSessionWait walks. Changed only through the calls below, under
 * the list's lock (library-internal).
 * Threads: koxSessionAddList may run on any thread while koxSessionDispatch
 * serves the list on another: the dispatcher's wait sees either the chain
 * before the new session or the chain with it, and serves the new session
 * from its next wait on. Removing or freeing a session the wait may be
 * using (koxSessionRemoveList, koxSessionFree, koxSessionFreeList) stays
 * the caller's to serialise with that wait, as does a wait of the
 * caller's own that reads `head` while another thread adds. */
typedef struct KoxSessionList {
  KoxSession *head;
  void *lock;
} KoxSessionList;

/* Session flags (koxSessionIsConnected reads KOX_SESS_ESTABLISHED). */
enum {
  KOX_SESS_LISTENING = 0x1,
  KOX_SESS_CONNECTED = 0x2,     /* ready to read */
  KOX_SESS_ERROR = 0x8,
  KOX_SESS_DATAGRAM = 0x20,
  KOX_SESS_BROADCAST = 0x40,    /* datagram socket bound for broadcast */
  KOX_SESS_ESTABLISHED = 0x80,  /* stream connection established */
  KOX_SESS_CONNECTING = 0x100,  /* asynchronous connect pending */
  KOX_SESS_RAW = 0x200,
  KOX_SESS_ABORTIVE = 0x400,    /* close without lingering */
  KOX_SESS_TLS_REFUSED = 0x800  /* the peer refused TLS: plain connection */
};

/* Results of koxSessionWait. */
enum {
  KOX_WAIT_NOTHING = 0,
  KOX_WAIT_NEW_CONNECTION = 1, /* take it with koxSessionGetNewCon */
  KOX_WAIT_MESSAGE = 2,        /* a message is queued */
  KOX_WAIT_ERROR = 3,          /* no socket, error flag, or failed connect */
  KOX_WAIT_DEADLINE = 6,       /* an awaited reply is overdue */
  KOX_WAIT_CONNECTED = 7,      /* an asynchronous connect completed */
  KOX_WAIT_FAILED = -1         /* the system wait failed */
};

/* Option of koxSessionSet. */
#define KOX_SESSION_OPTION_RAW 1

/* New session (no socket yet). The first session of a process runs the
 * probe check-in first; a failed check-in is logged and the session is
 * made anyway. NULL when koxInit was not called or memory is short. */
KOX_API KoxSession *koxSessionNew(void);

/* Closes the socket (an established stream session first sends "_close"),
 * releases queued messages and everything the session owns. NULL does
 * nothing. */
KOX_API void koxSessionFree(KoxSession *session);

/* New empty list, or NULL. */
KOX_API KoxSessionList *koxSessionNewList(void);
/* Pushes the session at the head of the list; nothing for NULL. */
KOX_API void koxSessionAddList(KoxSessionList *list, KoxSession *session);
/* Unlinks the session: 0 done, 3 a NULL argument, 4 not in the list. */
KOX_API int koxSessionRemoveList(KoxSessionList *list, KoxSession *session);
/* Frees every session of *list and the list, and sets *list to NULL. */
KOX_API void koxSessionFreeList(KoxSessionList **list);

/* Waits at most `milliseconds` (negative: no limit) on the chain of
 * sessions starting at `first` (a list's head) and runs the session that
 * has something to do. Returns a KOX_WAIT_* result; *out is the session
 * concerned for every result other than 0 and -1. A session without a
 * socket (a listener after its close too) is reported as KOX_WAIT_ERROR,
 * as nothing could end a wait on it. A wait without a limit never returns
 * 0; one woken for nothing to report waits on for the time it has left.
 * It waits no longer than until a session's armed reply deadline has
 * passed, also one armed while it waits. */
KOX_API int koxSessionWait(KoxSession *first, int milliseconds,
                           KoxSession **out);

/* Waits at most `seconds` for the next message of `session`: 2 with
 * *message (release it with koxMsgFree), 0 timed out, 3 error or a
 * message on another session, other wait results as they come. */
KOX_API int koxSessionWaitMsg(KoxSession *session, int seconds,
                              struct KoxMessage **message);

/* Waits at most `milliseconds` for a reply: 2 with its status and data
 * (the caller owns *data), 0 timed out, 3 otherwise. */
KOX_API int koxSessionWaitReply(KoxSession *session, int milliseconds,
                                int *status, PDS **data);

/* Half-closes the session, reads until the peer closes, then frees it. */
KOX_API void koxSessionGraceClose(KoxSession *session);

/* Oldest queued message (the caller releases it with koxMsgFree), or
 * NULL. Disarms the reply deadlines the calling thread armed when it
 * returns one. Never waits for another thread's write. */
KOX_API struct KoxMessage *koxSessionGetMsg(KoxSession *session);

/* The connection a listening session accepted last (now the caller's), or
 * NULL. */
KOX_API KoxSession *koxSessionGetNewCon(KoxSession *session);

KOX_API void *koxSessionGetData(KoxSession *session);
KOX_API int koxSessionSetData(KoxSession *session, void *data);
KOX_API int koxSessionGetOption(KoxSession *session);
KOX_API void koxSessionSetOption(KoxSession *session, int option);
KOX_API int koxSessionGetLastError(KoxSession *session);
/* 1 when the stream connection is established, else 0. */
KOX_API int koxSessionIsConnected(KoxSession *session);

/* Option KOX_SESSION_OPTION_RAW on or off: 0, or 3 for another option or a
 * NULL session. */
KOX_API int koxSessionSet(KoxSession *session, int option, int on);

/* Makes the session a datagram session and keeps `value` for the caller;
 * 0 (3 for NULL). */
KOX_API int koxSessionSetDatagram(KoxSession *session, int value);

KOX_EXTERN_C_END

#endif /* KOX_SESSION_H */
