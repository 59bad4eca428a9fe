/* The socket layer of the bus client: listening sockets, free ports, and
 * raw reads, writes and closes on a session's socket. */
#ifndef KOX_SOCK_H
#define KOX_SOCK_H

#include <stddef.h>
#include <stdint.h>

#include "kox/export.h"
#include "kox/session.h"

KOX_EXTERN_C_BEGIN

/* Makes the session listen on `port` (0: a port the system chooses, or the
 * first free one from KOXPROBEPORT; above 65535 or negative: refused) at
 * `host` (NULL: every address); a datagram session is bound instead. 0, or
 * -1 with the session's last error set. */
KOX_API int sockServer(KoxSession *session, const char *host, int port);

/* The first port from `start` that can be bound for `family` (2 IPv4, 23
 * IPv6, 0 either, -1 as the controller address needs), checking only the
 * local host name's addresses when `strict`; -1 when none is found or
 * start is below 1024. */
KOX_API int sockGetFreePortStartingFrom(int family, int start, int strict);

/* Reads what the socket has into the session's receive ring: bytes read,
 * 1 when the ring has no room, 0 when nothing is available, -2 on an error
 * or when the peer closed. */
KOX_API long sockRead(KoxSession *session);

/* Writes all `count` bytes: count, or -1 (the session's last error set).
 * Gives up, marking the session in error, when no byte could go out for
 * the session's time-out (60 seconds when it has none). */
KOX_API long sockWrite(KoxSession *session, const void *bytes, size_t count);

/* Closes the session's socket: abortively when `flags` hold
 * KOX_SESS_ABORTIVE; otherwise an established stream session that is not
 * in error, datagram or raw announces the close with "_close" and shuts
 * its socket down both ways first. Ends within a moment whatever other
 * threads do with the session: a read or a write they have under way is
 * cut short (a frame cut short is not followed by the announcement), their
 * requests in flight end with 2 at once, and a wait on the session returns
 * KOX_WAIT_ERROR. 0; 3 for NULL. */
KOX_API int sockClose(KoxSession *session, uint32_t flags);

KOX_EXTERN_C_END

#endif /* KOX_SOCK_H */
