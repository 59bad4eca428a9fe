// Seams of the session core and the socket layer towards modules that
// build on them: the TLS transport, the probe check-in, the request sender
// and the command dispatcher.
//
// Each seam is a plain function pointer in one process-wide table with a
// plain default (no TLS, no check-in, no callbacks). The owning module
// installs its functions from its start-up code (koxInit, or the first call
// that needs them) before any session is used on another thread; the
// table is not locked. A module replaces only its own entries:
//
//   kox::SessionHooks().tls.read = &MyTlsRead;
//
// Tests may install their own entries and put the defaults back with
// ResetSessionHooks().
//
// Per-session seams are fields of the session record (session/session.h):
// the listener's accept callback and the dispatcher's event callback.
#ifndef KOX_SRC_SESSION_HOOKS_H_
#define KOX_SRC_SESSION_HOOKS_H_

#include <cstddef>

#include "kox/pds.h"
#include "kox/session.h"

namespace kox {

// The TLS transport. Every stream read and write of a connected session
// goes through `read` and `write`.
struct TlsHooks {
  // 0 when TLS is on for the process, else 4. Default: 4.
  int (*use_tls)();
  // Client handshake on the session's connected socket, at most `seconds`
  // (0: no limit). 0 TLS up; 2 failed or timed out; 3 no handles; 7 the
  // peer does not speak TLS (the caller reconnects in plain). The socket
  // stays open whatever the result. Default: 0 and the session stays
  // plain.
  int (*connect)(KoxSession* session, int seconds);
  // Reads at most `size` bytes: the count, 0 when the peer closed (or a
  // connection was refused and closed, with the session's error flag
  // set), -1 on an error or when nothing is there yet (then
  // plat::NetLastError() is kNetWouldBlock). On an accepted connection
  // whose TLS state is undecided it first decides between TLS and plain.
  // Default: a plain receive.
  long (*read)(KoxSession* session, void* buffer, std::size_t size);
  // Writes at most `count` bytes: the count written, or -1 (with
  // plat::NetLastError() kNetWouldBlock when it has to wait). Default: a
  // plain send.
  long (*write)(KoxSession* session, const void* bytes, std::size_t count);
  // Shuts TLS down on the session (the caller closes the socket).
  // Default: nothing.
  void (*close)(KoxSession* session);
  // The controller's TLS mode for the process (and its cipher, or NULL);
  // 0. Default: sets the client record's TLS mode.
  int (*client_setup)(int mode, const char* cipher);
};

// The probe check-in a new session runs while the process has not checked
// in (client check-in state 0); a status code. Default: nullptr (none).
struct ClientHooks {
  int (*probe_checkin)();
};

// The request sender: writes the request `cmd` with `args` (NULL: none)
// on the session under the session mutex; a status code. Used to send
// "_close" before a graceful close. Default: builds the request header,
// writes the frame and traces it.
struct RequestHooks {
  int (*send)(KoxSession* session, const char* cmd, PDS* args);
};

// The command dispatcher: releases the callback records and the probe
// description a session owns (run when the session is freed).
// Default: nullptr (nothing to release).
struct DispatchHooks {
  int (*clear_callbacks)(KoxSession* session);
};

struct SessionHookTable {
  TlsHooks tls;
  ClientHooks client;
  RequestHooks request;
  DispatchHooks dispatch;
};

// The process's table.
SessionHookTable& SessionHooks();

// Puts every entry back to its default.
void ResetSessionHooks();

}  // namespace kox

#endif  // KOX_SRC_SESSION_HOOKS_H_
