/* Requests and replies on the bus: sending a request on a session, the
 * synchronous request-and-reply call with its single retry, one-shot
 * requests that open and close their own session (to a host or to a bus
 * address resolved by the controller), the session openers, the replies of
 * command handlers, the controller's small services and a few utilities.
 *
 * Results are status codes (kox/status.h) unless said otherwise; time-outs
 * are in seconds. A PDS handed out through an out argument belongs to the
 * caller (pdsDelete); argument PDSs stay the caller's. Several threads may
 * make requests on one session at once (kox/session.h): each gets only
 * the reply that carries its own sequence number, and each request's send
 * gives up after its own time-out. */
#ifndef KOX_REQUEST_H
#define KOX_REQUEST_H

#include <stddef.h>

#include "kox/export.h"
#include "kox/frame.h"
#include "kox/pds.h"
#include "kox/session.h"

KOX_EXTERN_C_BEGIN

/* Sends the request `cmd` with args (NULL: none): the write's result (0 or
 * 2), 1 for a NULL session, 8 when the header cannot be made. */
KOX_API int koxSessionSend(KoxSession *session, const char *cmd, PDS *args);

/* Sends `cmd` and waits `timeout` seconds for its reply; the wait for the
 * session's turn to write counts against the same time-out. Returns the
 * reply's status, 2 when no valid reply came (none in time, a broken
 * connection, a close from another thread, a reply that is no reply, one
 * to a number the session never issued, or one without a status), or the
 * send result. A reply to another request of the session that nobody
 * awaits any more (late, or a second answer) is logged and dropped, and
 * the wait goes on. A reply of 22 is retried once over TLS (unless the
 * process insists on TLS already), the session connected again once for
 * every thread whose request went out on the plain connection (their
 * requests in flight are sent again on the new one, and so is a request
 * that the plain connection's end failed after its peer asked for TLS; a
 * request that timed out never is); a probe or controller whose identity
 * is refused (6, 13, 16) logs in and retries once. On a reply, *out (when
 * given) receives its data. */
KOX_API int koxSessionRequest(KoxSession *session, const char *cmd, PDS *args,
                              PDS **out, int timeout);

/* Sends `cmd` and arms a reply deadline of its own `timeout` seconds
 * ahead (for 0 or less none, and the deadlines this thread armed before
 * are disarmed); the reply comes through koxSessionWait, which reports 6
 * when the deadline passes first. The deadline stays armed until the
 * reply comes, whatever other threads do, or until this thread makes a
 * synchronous request or takes a message (koxSessionGetMsg), as on a
 * session used by one thread. When the session connects again under TLS
 * before the reply came, a reply of 22 in the request's name is queued.
 * 0 or the send result. */
KOX_API int koxSessionARequest(KoxSession *session, const char *cmd,
                               PDS *args, int timeout);

/* Connects within `timeout` seconds (0: until the system gives up): 0
 * connected, 1 failed. A port outside 0..65535 fails; so does a session
 * that is connected already, whose connection then ends. */
KOX_API int koxSessionConnect(KoxSession *session, const char *host, int port,
                              int timeout);
/* Starts a connect (completed through koxSessionWait, result 7) and arms
 * the deadline as koxSessionARequest: 0 started, 1 failed. */
KOX_API int koxSessionAConnect(KoxSession *session, const char *host,
                               int port, int timeout);

/* One request on a new session to host:port, freed afterwards. As
 * koxSessionRequest; 2 when no session can be made or connected. */
KOX_API int koxRequest(const char *host, int port, const char *cmd, PDS *args,
                       PDS **out, int timeout);
/* koxRequest sending `address` (NULL: none) as the bus address "addr". */
KOX_API int koxRequestWithAddress(const char *address, const char *host,
                                  int port, const char *cmd, PDS *args,
                                  PDS **out, int timeout);
/* One request to a bus address resolved by the controller ("nametoip",
 * cached for 5 seconds). 2 when the address is NULL, cannot be resolved or
 * cannot be reached. */
KOX_API int koxNamedRequest(const char *address, const char *cmd, PDS *args,
                            PDS **out, int timeout);
/* A session connected to a resolved bus address (the caller frees it), or
 * NULL. */
KOX_API KoxSession *koxNamedSession(const char *address);

/* A session connected to host:port within 15 seconds, or for a NULL host a
 * session listening on `port` (on the controller address when strict
 * binding is on); NULL on failure. */
KOX_API KoxSession *koxSession(const char *host, int port);
/* Makes the session listen on `port` (every address) / on host:port: 0
 * listening, 1 failed. */
KOX_API int koxSessionServer(KoxSession *session, int port);
KOX_API int koxSessionServerStrict(KoxSession *session, const char *host,
                                   int port);
/* Sessions connected to the controller, the spooler, or a hub (NULL: the
 * controller's hub), or NULL. Under TLS each is first proved with a
 * "_status" request. */
KOX_API KoxSession *koxSessionController(void);
KOX_API KoxSession *koxSessionSpooler(void);
KOX_API KoxSession *koxSessionHub(const char *address);

/* Answers a received request with `status` and data (NULL: none): the
 * write's result, -1 for a NULL message, a message without a session, or
 * a header that cannot be made. On a datagram session the reply goes to
 * the request's sender. A request a command handler kept may be answered
 * on any thread until koxMsgFree releases it; once the dispatcher closed
 * and freed its session the reply fails with 2 and nothing is written. */
KOX_API int koxSendReply(KoxMessage *message, int status, PDS *data);
/* A reply with sequence number 0 on a session; -1 for a NULL session. */
KOX_API int koxSendReply2(KoxSession *session, int status, PDS *data);
/* Writes a frame of the caller's header and data (`cmd` names it in the
 * trace only): the write's result, 1 for a NULL session. */
KOX_API int koxSessionSendWithHeader(KoxSession *session, const char *cmd,
                                     PDS *header, PDS *data);
/* Writes raw bytes: 0 when all were written, else 2. */
KOX_API int koxSessionSendRaw(KoxSession *session, const void *bytes,
                              size_t length);

/* Asks the controller for the address of a bus name: 0 with the IP text in
 * ip (cut to `size`) and the port; 1 when the reply lacks a text "ip" or a
 * port from 1 to 65535; 3 a NULL argument; 8 no memory; else the
 * request's status. */
KOX_API int koxGetNameToIp(const char *name, char *ip, int size, int *port);
/* Asks the controller for the bus name of ip:port: 0 with the name in
 * buffer (cut to `size`); 1 the reply lacks "name"; 3 a NULL argument; 8
 * no memory; else the request's status. */
KOX_API int koxGetIpToName(const char *ip, int port, char *name, int size);
/* Registers / unregisters a probe's port with the controller: 0, 3 for a
 * NULL name, 8 no memory, else the request's status. */
KOX_API int koxRegisterProbe(const char *name, int port);
KOX_API int koxUnRegisterProbe(const char *name);

/* Writes a dump of the session (addresses, last error, parse state and the
 * whole receive ring) to the file at path (replaced), or to the open log
 * when path is NULL. */
KOX_API void koxLogSession(KoxSession *session, const char *path);

/* Releases memory the library handed out; NULL is ignored. */
KOX_API void koxFree(void *pointer);

/* The numeric form of a numeric host text (no name look-up) into out: 0
 * done, 1 not convertible, 3 a NULL argument or size 0. */
KOX_API int koxIp2Numeric(const char *host, char *out, int size);
/* 1 when both host texts name the same address, else 0. */
KOX_API int koxIpEqual(const char *first, const char *second);

KOX_EXTERN_C_END

#endif /* KOX_REQUEST_H */
