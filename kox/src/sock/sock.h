// The socket layer: puts a session on a socket (connect, listen, accept),
// reads into the session's receive ring, writes whole buffers, closes, and
// renders socket addresses as "host/port" texts. Stream reads and writes go
// through the TLS seam of session/hooks.h.
//
// Results follow the exported calls of kox/sock.h: 0 or a count for
// success, -1 (-2 for reads) for failure with the session's last error set
// where a system call failed. The layer takes no lock; writers are
// serialised by the session mutex their callers hold.
#ifndef KOX_SRC_SOCK_SOCK_H_
#define KOX_SRC_SOCK_SOCK_H_

#include <cstddef>
#include <cstdint>

#include "session/session.h"

namespace kox {

// Last error for a missing host, port or session.
inline constexpr int kSockInvalidArgument = 22;

// Family for a host by the process's IP version (IPv4 2, IPv6 23, 0
// either): the preference, refined by ':' or '.' in the host when the
// preference is "either". `raw` connects prefer "either".
int sockFamilyFor(const char* host, bool raw);

// Connects a client session to host:port. `timeout` seconds (0: until the
// system gives up); `async` returns 0 with the connect pending
// (KOX_SESS_CONNECTING) when it cannot finish at once. A TLS handshake
// follows when the process or the session wants TLS; a peer that does not
// speak TLS is connected again in plain. 0 connected (or pending), -1
// failed; a failed connect leaves no socket open.
int sockConnect(KoxSession* session, const char* host, int port, int timeout,
                bool async);

// Finishes a pending connect after the session's event fired. The outcome
// is the session's last error: 0 done, 10060 not yet, else the failure.
void sockCompleteConnect(KoxSession* session);

int SockServer(KoxSession* session, const char* host, int port);
int sockCheckLocalPort(int family, int port, bool strict);
int SockGetFreePort(int family, int start, bool strict);

// Accepts one pending connection into a new session, which becomes the
// listener's new connection (a previous one nobody took is freed). 0
// accepted or nothing pending, -1 failed.
int sockAccept(KoxSession* listener);

long SockRead(KoxSession* session);
long SockWrite(KoxSession* session, const void* bytes, std::size_t count);
void SockClose(KoxSession* session, uint32_t flags);

// Free room of the receive ring behind the write position (see SockRead).
int RingRoom(const KoxSession* session);

// Sets the error flag with the socket-level log line naming `reason`.
void sockCloseErr(KoxSession* session, const char* reason);

// "host/port" of a socket address into `out` (kAddressTextSize bytes).
void sockAddrToText(const void* address, char* out);
// The host part when the resolver cannot render it.
void addrToTextFallback(const void* address, char* out, std::size_t size);

// The session's event, made when it has none; NULL when none can be made.
plat::NetEvent* SessionEvent(KoxSession* session);

// Test hook: the clock SockWrite measures its give-up time with
// (milliseconds; nullptr: the platform clock).
void SetSockWriteClockForTest(int64_t (*now_ms)());

}  // namespace kox

#endif  // KOX_SRC_SOCK_SOCK_H_
