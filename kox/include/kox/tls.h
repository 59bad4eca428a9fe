/* The TLS transport of bus connections and the server certificate that a
 * listening process makes for itself.
 *
 * The process has one TLS context, made by koxInit (sslInit) and freed by
 * koxEnd (sslEnd); koxInit may run again afterwards. The TLS mode of the
 * process comes from KOX_SSL_MODE, or from the controller:
 *   0 off: connections are plain; a server refuses TLS peers;
 *   1 compatible: connections try TLS and fall back to plain when the peer
 *     does not speak it; a server takes both;
 *   2 required: connections must use TLS; a server answers a plain peer
 *     with status 22 and closes the connection.
 * KOX_SSL_CIPHER sets the cipher list (default "DEFAULT"); KOX_SSL_DEBUG=n
 * makes the TLS lines n levels more visible. Peers are not verified: each
 * presents a certificate it made itself.
 *
 * The connection calls (sslConnectSocket ... sslCloseSocket) are used by the
 * socket layer; a session's TLS handle belongs to the session. The set-up
 * calls are meant for start-up, before other threads use the bus. */
#ifndef KOX_TLS_H
#define KOX_TLS_H

#include <stddef.h>

#include "kox/export.h"
#include "kox/pds.h"
#include "kox/session.h"

KOX_EXTERN_C_BEGIN

/* Reads the settings and makes the TLS context; 0. */
KOX_API int sslInit(void);

/* Frees the context and resets the TLS mode and the certificate mark. */
KOX_API void sslEnd(void);

/* Sets the process's TLS mode (and, unless NULL, the cipher text that
 * sslInfo reports) as the controller dictates; 0. */
KOX_API int sslClientSetup(int mode, const char *cipher);

/* 0 when the process's TLS mode is above 0, else 4. */
KOX_API int sslUseSSL(void);

/* Sets the log levels of TLS failures, progress lines and handshake
 * details. */
KOX_API void sslSetLog(int error_level, int info_level, int detail_level);

/* Puts "ssl_mode" (int), "ssl_cipher" and "ssl_version" (texts) into
 * `pds`; nothing for NULL. */
KOX_API void sslInfo(PDS *pds);

/* Client handshake on the session's connected socket, at most `seconds`
 * (0: no limit). 0 TLS up; 2 failed or timed out; 3 no handles could be
 * made; 7 the peer does not speak TLS (modes 0 and 1 only). The socket
 * stays open whatever the result. */
KOX_API int sslConnectSocket(KoxSession *session, int seconds);

/* Reads at most `size` bytes: the count, 0 at the end of the stream (or
 * when the connection was refused and closed, with the session's error
 * flag set), -1 on an error or when nothing can be read yet. The first
 * read of an accepted connection decides between TLS and plain. */
KOX_API long sslReadSocket(KoxSession *session, void *buffer, size_t size);

/* Writes at most `count` bytes: the count written, or -1 on an error or
 * when the write has to wait. */
KOX_API long sslWriteSocket(KoxSession *session, const void *bytes,
                            size_t count);

/* Shuts TLS down on the session (its socket stays open). */
KOX_API void sslCloseSocket(KoxSession *session);

/* Makes and installs the server certificate once per process (between
 * sslInit and sslEnd): 0 installed or not needed, 1 on failure or without
 * a context. In the controller role the certificate and its key are also
 * written to KOX_ROOT/robot/robot.pem (owner-only; the key encrypted with
 * the pass phrase of KOX_ROBOT_PEM_PASSPHRASE, or the built-in one). */
KOX_API int sslServerSetup(void);

/* Sets the subject of the certificates made from now on: second and first
 * organizational unit, organization, common name (empty: left out). The
 * texts are not copied: they must stay valid until the certificate is
 * made. Returns the length of the certificate comment. */
KOX_API int koxRobotSetPointers(const char *ou2, const char *ou1,
                                const char *org, const char *cn);

/* Restricts a written file to its owner; 0. */
KOX_API int SetFilePermissions(const char *path);

KOX_EXTERN_C_END

#endif /* KOX_TLS_H */
