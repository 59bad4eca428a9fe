/* Hub attach and subscribe: a session to a hub that receives the messages
 * of a queue or a subject.
 *
 * Each call opens a session to the hub (its bus address, or the robot's hub
 * when NULL), asks it with "subscribe" to attach the session to a queue or
 * to subscribe it to a subject, registers the delivery command and the
 * standard probe commands (kox/dispatch.h) on the session and adds it to
 * the caller's session list, which then owns it. Deliveries arrive as
 * requests while the caller dispatches the list (koxSessionDispatch):
 * "hubpost", one message each (koxHubAttach, koxHubSubscribe,
 * koxHubBulkSubscribe), or "hubpost_bulk", several (koxHubBulkAttach,
 * koxHubBulkAttachEx). The delivery handler answers each one
 * (koxCallbackReply); the close handler runs when the connection closes.
 *
 * "subscribe" arguments: "attach" (queue) or "subject", "id" (subscriber
 * id), "bulk_size" (int; 1 for koxHubAttach, none for koxHubSubscribe).
 * The bulk calls need the hub to answer with "bulk_size".
 *
 * Results: 0 the session is in the list; 3 a NULL list, name, id or
 * handler, or a bulk size of 0 or less for the bulk attach calls; 2 no
 * connection to the hub; the request's status when "subscribe" fails; 4 a
 * hub that does not answer a bulk subscription with "bulk_size"; the
 * status of reading the robot's hub address; 1 or 8 when the commands
 * cannot be registered. On every failure nothing is added to the list.
 *
 * Threads: a call uses only its own new session; the list is changed under
 * its lock. */
#ifndef KOX_HUB_H
#define KOX_HUB_H

#include "kox/dispatch.h"
#include "kox/export.h"
#include "kox/pds.h"
#include "kox/session.h"

KOX_EXTERN_C_BEGIN

/* The close handler of the standard probe commands (KoxStdCallbackInfo). */
typedef int (*KoxHubCloseHandler)(KoxSession *session, int reason);

KOX_API int koxHubAttach(KoxSessionList *list, const char *queue,
                         const char *id, const char *hub,
                         KoxCommandHandler handler, KoxHubCloseHandler close);
KOX_API int koxHubBulkAttach(KoxSessionList *list, const char *queue,
                             const char *id, const char *hub,
                             KoxCommandHandler handler,
                             KoxHubCloseHandler close, int bulk_size);
/* As koxHubBulkAttach; a given `request` PDS receives the three arguments
 * and is sent with whatever else it holds. It stays the caller's. */
KOX_API int koxHubBulkAttachEx(KoxSessionList *list, const char *queue,
                               const char *id, const char *hub,
                               KoxCommandHandler handler,
                               KoxHubCloseHandler close, int bulk_size,
                               PDS *request);
/* Sends "bulk_size" as given (0 included). */
KOX_API int koxHubBulkSubscribe(KoxSessionList *list, const char *subject,
                                const char *id, const char *hub,
                                KoxCommandHandler handler,
                                KoxHubCloseHandler close, int bulk_size);
KOX_API int koxHubSubscribe(KoxSessionList *list, const char *subject,
                            const char *id, const char *hub,
                            KoxCommandHandler handler,
                            KoxHubCloseHandler close);

KOX_EXTERN_C_END

#endif /* KOX_HUB_H */
