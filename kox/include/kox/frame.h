/* The wire frame of the bus and the received-message record.
 *
 * A frame is the line "quarlo/1.0 <header length> <data length>\r\n"
 * followed by the bytes of a header PDS and of a data PDS. */
#ifndef KOX_FRAME_H
#define KOX_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "kox/export.h"
#include "kox/pds.h"
#include "kox/session.h"

KOX_EXTERN_C_BEGIN

/* One received frame, allocated zeroed by the parser and released with
 * koxMsgFree. Fields in this order. */
typedef struct KoxMessage {
  struct KoxMessage *next;     /* next message of the session's queue */
  KoxSession *session;         /* the session it arrived on (not owned) */
  unsigned char peer_address[128]; /* socket address of the peer */
  char peer_text[128];         /* "host/port" of the peer */
  char mtype[8];   /* "100" request, "200" reply, "???" none, "3" raw */
  char *cmd;       /* owned; the command of a request, else NULL */
  int32_t status;  /* a reply's status, -1 when absent; else 0 */
  int32_t seq;     /* "seq", -1 when absent; 0 for a raw chunk */
  uint64_t header_length;
  uint64_t data_length;
  PDS *header;     /* owned; NULL for a raw chunk */
  PDS *data;       /* owned; a raw chunk holds its bytes under "raw" */
} KoxMessage;

/* Writes one frame of the header and the data (NULL: none) on the
 * session: 0, or 2 on any failure (the session's last error tells why).
 * Waits for the session's turn to write (no longer than the session's
 * time-out, 60 seconds without one), so that the frames of threads sharing
 * the session never interleave; 2 when a close takes the session meanwhile
 * or the time runs out. On a connection a listener
 * accepted, what the socket does not take at once waits in the
 * connection's own output and goes out as the socket drains, while the
 * session is waited on or read; 0 then means the frame is on its way. */
KOX_API int koxISend(KoxSession *session, PDS *header, PDS *data);

/* New request header for `cmd` (keys "mtype", "cmd", "seq", "ts", "frm",
 * "tout", "addr", and "sid" when the process holds a session identity);
 * takes the session's next sequence number. NULL when it cannot be made. */
KOX_API PDS *koxSessionSendCreateHeader(KoxSession *session, const char *cmd);

/* Parses the bytes buffered in the session's receive ring: 1 a message was
 * queued, 0 more bytes are needed, -1 the session was marked in error. */
KOX_API int sockParse(KoxSession *session);

/* Zeroed message record, or NULL. */
KOX_API KoxMessage *koxMsgNew(void);
/* Releases the header, the data, cmd and the record; NULL does nothing. */
KOX_API void koxMsgFree(KoxMessage *message);
/* The bytes of a raw chunk (a copy the caller frees, and its length): 0 done,
 * 1 the message holds none, 3 the session is not in raw mode. */
KOX_API int koxMsgGetRaw(KoxMessage *message, void **bytes, size_t *length);

/* New PDS whose buffer holds max(size, 1024) bytes and whose used length
 * is already `size` (the caller fills those bytes); pdsDelete frees it.
 * NULL when memory is short. */
KOX_API PDS *pdsICreate(size_t size);

/* Traces a message taken from a queue (when message tracing is on). */
KOX_API void dumpmsg(KoxMessage *message);

KOX_EXTERN_C_END

#endif /* KOX_FRAME_H */
