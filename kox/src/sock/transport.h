// The transport table: where the TLS transport plugs into the socket
// layer. Every TLS entry the library has is here, in one process-wide
// table with plain defaults (no TLS). The TLS module installs its entries
// from koxInit, before any connection is used on another thread; the table
// is not locked. A module replaces only its own entries:
//
//   kox::Transport().read = &TlsRead;
//
// Tests may install their own and put the defaults back with
// ResetTransport().
#ifndef KOX_SRC_SOCK_TRANSPORT_H_
#define KOX_SRC_SOCK_TRANSPORT_H_

#include <cstddef>

#include "kox/pds.h"

#include "sock/sock.h"

namespace kox {

// What the client handshake of the transport came to (the numbers are
// those sslConnectSocket returns).
enum class TlsConnect : int {
  kUp = 0,               // TLS is up
  kFailed = 2,           // the handshake failed or timed out
  kNoResources = 3,      // no TLS handles could be made
  kPeerSpeaksPlain = 7,  // the peer does not speak TLS (modes 0 and 1)
};

struct TransportTable {
  // 0 when TLS is on for the process, else 4. Default: 4.
  int (*use_tls)();
  // Client handshake on the connected socket, at most `seconds` (0: no
  // limit). With kPeerSpeaksPlain the socket layer connects again in
  // plain. The socket stays open whatever the result. Default: kUp and
  // the connection stays plain.
  TlsConnect (*connect)(Connection* c, int seconds);
  // Reads at most `size` bytes: the count, 0 when the peer closed (or a
  // connection was refused and closed, with its error flag set), -1 on an
  // error or when nothing is there yet (then plat::NetLastError() is
  // kNetWouldBlock). On an accepted connection whose TLS state is
  // undecided it first decides between TLS and plain, taking the first
  // bytes off the socket (and handing them on later); a decision and a
  // server handshake advance by what has arrived and never wait for the
  // peer. Default: a plain receive.
  long (*read)(Connection* c, void* buffer, std::size_t size);
  // Writes at most `count` bytes: the count written, or -1 (with
  // plat::NetLastError() kNetWouldBlock when it has to wait). Default: a
  // plain send.
  long (*write)(Connection* c, const void* bytes, std::size_t count);
  // True when `write` on `c` would now be a plain send on the socket, so
  // that several pieces can go out in one gathering system call instead.
  // An entry answers for its own write only (false once another write is
  // installed). Default: true while the plain write is installed.
  bool (*sends_plain)(const Connection* c);
  // True when `read` on `c` is now, and stays, a plain receive on the
  // socket and `write` a plain send that never waits: the socket layer may
  // then make the socket's receives block, so that one system call waits
  // for a reply and reads it. An entry answers for its own read and write
  // only (false once another is installed). Default: true while the plain
  // read and write are installed.
  bool (*reads_plain)(const Connection* c);
  // Shuts TLS down on the connection, or drops a server handshake under
  // way (the caller closes the socket). Default: nothing.
  void (*close)(Connection* c);
  // Seconds an accepted connection has left to show what it speaks and to
  // finish its server handshake, counted from the read that took its first
  // bytes: 0 when its time is up (its next read closes it), -1 when
  // neither is under way (also while it sent nothing). The event wait runs
  // a connection whose time is up and waits no longer than the time the
  // others have left. Default: -1.
  int (*accept_seconds_left)(const Connection* c);
  // The controller's TLS mode for the process (and its cipher, or NULL);
  // 0. Default: sets the client record's TLS mode.
  int (*client_setup)(int mode, const char* cipher);
  // TLS set-up and end of the process; 0. Default: nothing.
  int (*init)();
  void (*end)();
  // The TLS layer's log levels (errors, traces, socket lines). Default:
  // nothing.
  void (*set_log)(int error_level, int trace_level, int socket_level);
  // Prepares TLS for a listening connection. Default: nothing.
  void (*server_setup)();
  // Puts "ssl_mode", "ssl_cipher" and "ssl_version" into `pds` (nothing
  // for NULL). Default: the client record's mode, an empty cipher and an
  // empty version.
  void (*info)(PDS* pds);
};

// The process's table.
TransportTable& Transport();

// Puts every entry back to its default.
void ResetTransport();

// The socket log level that stands for "no socket lines" (a negative
// level given to koxTraceLevel).
inline constexpr int kNegativeSocketLevel = 10000;

// Hands the current log levels to the TLS layer.
void ApplyTlsLogLevels();

// The trace settings of koxTraceLevel: flag 1 message trace mode 1 and
// level `level` (mode 0 for a negative level), flag 2 the same with mode
// 2, flag 4 the socket log level; then ApplyTlsLogLevels.
void SetTraceLevels(int flags, int level);

}  // namespace kox

#endif  // KOX_SRC_SOCK_TRANSPORT_H_
