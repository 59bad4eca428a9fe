// The socket layer: a connection is a socket with its event, its addresses
// and its connect state. This module owns every field of a Connection; the
// modules above it (the session core, the TLS transport) read the fields
// and change them only through the functions below.
//
// Stream reads and writes go through the transport table of
// sock/transport.h, where the TLS transport plugs in.
//
// Results follow the exported calls of kox/sock.h: 0 or a count for
// success, -1 (-2 for reads) for failure with the connection's last error
// set where a system call failed. The layer takes no lock: writers are
// serialised by the session mutex their callers hold, and one thread at a
// time reads.
#ifndef KOX_SRC_SOCK_SOCK_H_
#define KOX_SRC_SOCK_SOCK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kox/session.h"
#include "platform/net.h"

namespace kox {

inline constexpr int kAddressTextSize = 128;

// Last error for a missing host, port or session.
inline constexpr int kSockInvalidArgument = 22;

// TLS states of a connection.
inline constexpr int kTlsPlain = 0;
inline constexpr int kTlsUp = 1;
inline constexpr int kTlsAccepting = 2;  // server handshake under way
inline constexpr int kTlsUndecided = 9;

// The TLS side of a connection. The TLS transport owns it; the socket
// layer only carries it with the connection.
struct TlsState {
  int32_t mode = 0;
  int32_t state = kTlsPlain;
  void* handle = nullptr;
};

struct Connection {
  int32_t socket = -1;
  std::atomic<uint32_t> flags{0};  // KOX_SESS_*
  std::atomic<int32_t> last_error{0};
  plat::NetEvent* event = nullptr;  // owned; manual reset
  int32_t trace_level = 0;          // log level base of this connection's lines
  int64_t created = 0;              // seconds
  // Seconds; stamped by the reader and by writers, which hold no lock in
  // common.
  std::atomic<int64_t> last_activity{0};
  int32_t local_port = 0;
  plat::SocketAddress peer_address{};
  char peer_text[kAddressTextSize] = {};
  plat::SocketAddress target_address{};
  char target_text[kAddressTextSize] = {};
  plat::SocketAddress local_address{};
  char local_text[kAddressTextSize] = {};
  int32_t datagram_value = 0;
  // What the last connect was asked for, so that it can be made again.
  char numeric_host[kAddressTextSize] = {};
  int32_t port = 0;
  int32_t connect_timeout = 0;
  uint32_t connect_flags = 0;  // flags when the last connect began
  TlsState tls;
};

// True when the connection has all of `bits` / any of `bits`.
inline bool HasFlags(const Connection* c, uint32_t bits) {
  return (c->flags.load(std::memory_order_relaxed) & bits) == bits;
}
inline bool HasAnyFlag(const Connection* c, uint32_t bits) {
  return (c->flags.load(std::memory_order_relaxed) & bits) != 0;
}
inline void SetFlags(Connection* c, uint32_t bits) {
  c->flags.fetch_or(bits, std::memory_order_relaxed);
}
inline void ClearFlags(Connection* c, uint32_t bits) {
  c->flags.fetch_and(~bits, std::memory_order_relaxed);
}

// Family for a host by the process's IP version (IPv4 2, IPv6 23, 0
// either): the preference, refined by ':' or '.' in the host when the
// preference is "either". `raw` connects prefer "either".
int sockFamilyFor(const char* host, bool raw);

// Connects a client connection to host:port. `timeout` seconds (0: until
// the system gives up); `async` returns 0 with the connect pending
// (KOX_SESS_CONNECTING) when it cannot finish at once. A TLS handshake
// follows when the process or the connection wants TLS; a peer that does
// not speak TLS is connected again in plain (see Reconnect). 0 connected
// (or pending), -1 failed; a failed connect leaves no socket open.
int sockConnect(Connection* c, const char* host, int port, int timeout,
                bool async);

// Finishes a pending connect after the connection's event fired. The
// outcome is the last error: 0 done, 10060 not yet, else the failure.
void sockCompleteConnect(Connection* c);

// How a connection is made again to the host and port of its last
// connect.
enum class ReconnectMode {
  kPlainAfterRefusal,  // the peer refused TLS: plain, marked TLS-refused
  kPlainRetry,         // the same, without the mark (a connect's own retry)
  kTls,                // the peer asked for TLS
};

// The one way a connection is made again: drops the socket (TLS shut down
// first), puts the flags back to those of the last connect, clears the
// error and the times, and connects synchronously to the same numeric host
// and port with the same time-out. 0 connected, -1 failed.
int Reconnect(Connection* c, ReconnectMode mode);

// Listens (or, for a datagram connection, binds) on host:port. 0 or -1.
int SockServer(Connection* c, const char* host, int port);
int sockCheckLocalPort(int family, int port, bool strict);
int SockGetFreePort(int family, int start, bool strict);

// One connection taken from a listener's queue.
struct AcceptedSocket {
  plat::Socket socket = -1;
  plat::SocketAddress address{};
};

// Takes one pending connection: 1 taken, 0 nothing pending, -1 failed
// (the listener's last error set).
int AcceptSocket(Connection* listener, AcceptedSocket* out);

// Puts an accepted socket on a new connection: connected and established,
// TLS undecided in the process's TLS mode, peer and target address set.
void AdoptAccepted(Connection* c, const AcceptedSocket& accepted);

// Finishes the set-up of an adopted connection once its owner kept it:
// local address, TCP_NODELAY and its event. False when it failed (the
// caller releases the connection).
bool ActivateAccepted(Connection* c, bool datagram_listener);

// Reads what the socket has, at most `room` bytes, into `into`: the count,
// 0 when it would block, -2 when the peer closed or the read failed (last
// error set). Datagram connections record the sender.
long SockRead(Connection* c, char* into, int room);

// Writes all `count` bytes, waiting for room while the peer keeps reading;
// gives up after `give_up_seconds` (0: 60) without progress. The count or
// -1.
long SockWrite(Connection* c, const void* bytes, std::size_t count,
               int64_t give_up_seconds);

// Writes the pieces in order as one stream, with as few system calls as
// the socket takes; the same results and give-up rule as SockWrite.
struct WritePiece {
  const void* bytes;
  std::size_t count;
};
long SockWritePieces(Connection* c, const WritePiece* pieces, int count,
                     int64_t give_up_seconds);

// True when closing with `flags` is a graceful close that a "_close"
// request announces first (an established stream that is not in error).
bool ClosesGracefully(const Connection* c, uint32_t flags);

// Closes the socket (abortive with KOX_SESS_ABORTIVE, shut down both ways
// when graceful), shuts TLS down and releases the event.
void SockClose(Connection* c, uint32_t flags);

// Drops the socket without any protocol step.
void DropSocket(Connection* c);

// Sets the error flag with the socket-level log line naming `reason`.
void sockCloseErr(Connection* c, const char* reason);

// "host/port" of a socket address into `out` (kAddressTextSize bytes).
void sockAddrToText(const void* address, char* out);
// The host part when the resolver cannot render it.
void addrToTextFallback(const void* address, char* out, std::size_t size);

// Readies a new connection: its event (manual reset, unsignalled) and the
// log level base of its lines. False when no event can be made.
bool OpenConnection(Connection* c, int trace_level);

// Records activity on the connection at `when` (seconds).
void NoteActivity(Connection* c, int64_t when);

// Records a failure that happened outside a system call.
void SetLastError(Connection* c, int error);

// The connection's event, made when it has none; NULL when none can be
// made.
plat::NetEvent* ConnectionEvent(Connection* c);

// Marks a datagram connection with its value (koxSessionSetDatagram).
void SetDatagram(Connection* c, int value);

// Sends from now on to `address` (a socket address record) shown as
// `text` (a datagram reply goes back to the sender of the request).
void SetTarget(Connection* c, const void* address, const char* text);

// Sets the connect time-out recorded for a reconnect (seconds).
void SetConnectTimeout(Connection* c, int seconds);

// Sets the log level base of the connection's lines.
void SetTraceLevel(Connection* c, int level);

// Test hook: the clock SockWrite measures its give-up time with
// (milliseconds; nullptr: the platform clock).
void SetSockWriteClockForTest(int64_t (*now_ms)());

}  // namespace kox

#endif  // KOX_SRC_SOCK_SOCK_H_
