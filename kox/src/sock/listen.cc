// Listening (or binding a datagram connection), the free-port search and
// accepting connections.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "kox/log.h"
#include "platform/time.h"
#include "sock/sock.h"
#include "sock/sock_internal.h"

namespace kox {

using sock_internal::CountSocketFailure;
using sock_internal::CountSocketSuccess;
using sock_internal::PortInRange;
using sock_internal::PortText;

namespace {

// Prefix shared by several of this file's log lines.
constexpr char kServerFn[] = "sockServer";
constexpr const char kMulticastGroup[] = "FF02:0:0:0:0:1:1:1";
// Cap on the shared socket-failure count. SockGetFreePort stops scanning once the count goes above
// it, so failing socket() calls cannot push the scan through the whole port range.
constexpr int kMaxSocketFailures = 20;

// The family a listener uses: that of the controller address.
int ListenFamily() {
  // The family is first guessed from the controller address. A numeric resolve of that address
  // then replaces the guess with the family of its first result. If the resolve fails, the guess
  // stands.
  const char* controller = ClientState().controller_address;
  int family = sockFamilyFor(controller, false);
  std::vector<plat::ResolvedAddress> r;
  plat::ResolveHints hints;
  hints.family = family;
  hints.flags = plat::kResolveNumericHost | plat::kResolveAddressConfig;
  if (plat::Resolve(controller, nullptr, hints, &r) == 0) {
    family = r.front().family;
  } else {
    koxLog(0, "sockServer: getaddrinfo failed for address family");
  }
  return family;
}

// The port a stream listener takes: the one asked for when it is free, or
// for port 0 the first free one from KOXPROBEPORT when that is set (else 0:
// the system chooses). -1 (logged) when there is none.
int ListenPort(int family, const char* host, int port) {
  if (port != 0) {
    if (sockCheckLocalPort(family, port, host != nullptr) < 0) {
      koxLog(0,
             "sockServer: requested port %d is already in use (for "
             "host=%s)",
             port, host != nullptr ? host : "");
      return -1;
    }
    return port;
  }
  const char* probe_port = std::getenv("KOXPROBEPORT");
  if (probe_port == nullptr) return 0;
  // The text is parsed with atoi, so a non-numeric value gives 0. SockGetFreePort then returns -1
  // at once (below 1024), and this logs "no available ports". With KOXPROBEPORT=5000 the scan
  // starts at 5000 and runs in non-strict mode.
  port = SockGetFreePort(family, std::atoi(probe_port), false);
  if (port < 0) {
    koxLog(0, "sockServer: no available ports");
    return -1;
  }
  koxLog(2, "sockServer: next available port is %d", port);
  return port;
}

// Where a listener binds and, for an IPv6 datagram listener, the
// multicast group it joins.
struct ListenAddress {
  // Listen binds to the front entry only.
  std::vector<plat::ResolvedAddress> bind_to;
  // Meaningful only when join_group is true.
  plat::SocketAddress group{};
  bool join_group = false;
};

// Resolves where to listen; false (logged) when it cannot, with the
// resolver's error in `error` where the last error takes it (else 0).
bool ResolveListenAddress(int family, bool datagram, const char* host,
                          int port, ListenAddress* out, int* error) {
  *error = 0;
  // Stream listeners of any family, and IPv4 datagram listeners, bind to host:port directly. Only
  // IPv6 datagram listeners take the multicast branch below.
  if (!datagram || family == plat::kFamilyIPv4) {
    plat::ResolveHints hints;
    hints.family = family;
    hints.socket_type = datagram ? plat::kSocketDatagram : plat::kSocketStream;
    hints.flags = plat::kResolveNumericService;
    // With no host, a passive resolve gives the wildcard address, so the listener takes every
    // local interface.
    if (host == nullptr) hints.flags |= plat::kResolvePassive;
    std::string service = PortText(port);
    int rc = plat::Resolve(host, service.c_str(), hints, &out->bind_to);
    if (rc != 0) {
      *error = rc;
      koxLog(0, "sockServer - getaddrinfo failed %d. Port: %s.", rc,
             service.c_str());
      return false;
    }
    return true;
  }
  koxLog(3, "%s - ip lookup for multicast address (%s)", kServerFn,
         kMulticastGroup);
  std::vector<plat::ResolvedAddress> g;
  plat::ResolveHints hints;
  hints.family = family;
  hints.socket_type = plat::kSocketDatagram;
  hints.flags = plat::kResolveNumericHost;
  if (plat::Resolve(kMulticastGroup, nullptr, hints, &g) != 0) {
    koxLog(0, "%s - unable to resolve multicast address (%s)", kServerFn,
           kMulticastGroup);
    return false;
  }
  out->group = g.front().address;
  out->join_group = true;
  koxLog(3, "%s - get local address to listen to", kServerFn);
  // Keeps the IPv6 datagram hints but switches to a passive, numeric-service lookup. The caller's
  // host is not used here, and the socket binds the wildcard address on `port`.
  hints.flags = plat::kResolvePassive | plat::kResolveNumericService;
  if (plat::Resolve(nullptr, PortText(port).c_str(), hints, &out->bind_to) !=
      0) {
    koxLog(0, "%s - unable to resolve local datagram listen address",
           kServerFn);
    return false;
  }
  return true;
}

}  // namespace

// Validates the port, picks the family and, for streams only, settles the port. It then resolves,
// binds and arms in that order, returning 0 or -1. Every failure sets last_error_ except the
// multicast resolve failures, which leave it unchanged.
int Connection::Listen(const char* host, int port) {
  if (!PortInRange(port)) {
    last_error_ = kSockInvalidArgument;
    koxLog(0, "sockServer: invalid port %d", port);
    return -1;
  }
  // Datagram listeners skip the port check, so the port is used as given, 0 included.
  const bool datagram = HasFlags(KOX_SESS_DATAGRAM);
  const int family = ListenFamily();
  if (!datagram) {
    port = ListenPort(family, host, port);
    if (port < 0) {
      last_error_ = kSockInvalidArgument;
      return -1;
    }
  }
  ListenAddress where;
  int error = 0;
  if (!ResolveListenAddress(family, datagram, host, port, &where, &error)) {
    if (error != 0) last_error_ = error;
    return -1;
  }
  // Only the first resolved address is tried. No later entry is used as a fallback.
  if (!BindListener(where.bind_to.front(), datagram)) return -1;
  return ArmListener(where.join_group ? &where.group : nullptr, datagram) ? 0
                                                                          : -1;
}

// Reuses socket_ when it is already open, otherwise opens a socket of the resolved family. When
// bind or listen fails, the socket is dropped, so a later attempt starts without a socket.
bool Connection::BindListener(const plat::ResolvedAddress& local,
                              bool datagram) {
  if (socket_ < 0) {
    SetSocket(plat::OpenSocket(
        local.family, datagram ? plat::kSocketDatagram : plat::kSocketStream));
    // Set before the open result is checked, so it is set even when the open fails.
    receive_wait_ms_ = kReceivesNeverWait;
    if (socket_ < 0) {
      last_error_ = plat::NetLastError();
      koxLog(0, "sockServer: socket failed %d", last_error_.load());
      CountSocketFailure();
      return false;
    }
    CountSocketSuccess();
    koxLog(6, "sockServer - new socket %d", socket_);
  }
  // A failure to set address reuse is only logged, and the bind is still attempted.
  if (plat::SetReuseAddress(socket_, true) != 0) {
    koxLog(0, "sockServer: failed to set SO_REUSEADDR");
  }
  if (plat::Bind(socket_, local.address.bytes, local.length) != 0) {
    last_error_ = plat::NetLastError();
    koxLog(0, "sockServer: bind failed %d", last_error_.load());
    DropSocket();
    return false;
  }
  // Datagram sockets have no listen step. Stream sockets get the largest backlog the platform
  // allows.
  if (!datagram && plat::Listen(socket_, plat::MaxListenBacklog()) != 0) {
    last_error_ = plat::NetLastError();
    koxLog(0, "sockServer: listen failed %d", last_error_.load());
    DropSocket();
    return false;
  }
  return true;
}

// Reads back the bound address, so with port 0 the system's choice ends up in local_port_ and
// local_text_. It then joins the group when one is given and sets no-delay on streams. It
// registers the event for accepts (streams) or reads (datagrams). Finally it marks a datagram
// listener connected and a stream listener listening.
bool Connection::ArmListener(const plat::SocketAddress* group,
                             bool datagram) {
  int length = 0;
  // A getsockname failure is only logged. The port and text below then come from whatever
  // local_address_ already holds.
  if (plat::GetSockName(socket_, &local_address_, &length) != 0) {
    koxLog(0, "%s - getsockname error %d", kServerFn, plat::NetLastError());
  }
  if (group != nullptr) {
    koxLog(3, "%s - join multicast group", kServerFn);
    // A failed join is only logged, and arming carries on without the group.
    if (plat::JoinMulticastGroupIPv6(socket_, group->bytes) != 0) {
      koxLog(0, "%s - setsockopt add membership to multicast group failed",
             kServerFn);
    }
  }
  local_port_ = plat::AddressPort(local_address_.bytes);
  sockAddrToText(local_address_.bytes, local_text_);
  // For stream listeners a no-delay failure is fatal: the socket is dropped and the error is
  // reported as connection refused.
  if (!datagram && plat::SetNoDelay(socket_, true) != 0) {
    koxLog(2, "sockServer: socket disconnected");
    koxLog(2, "sockServer: setsockopt TCP_NODELAY %d", plat::NetLastError());
    last_error_ = plat::kNetConnectionRefused;
    DropSocket();
    return false;
  }
  plat::NetEvent* event = EnsureEvent();
  if (event == nullptr ||
      plat::EventSelect(
          socket_, event,
          datagram ? plat::kNetEventRead : plat::kNetEventAccept) != 0) {
    last_error_ = plat::NetLastError();
    koxLog(0, "WSAEventSelect failed:%d", last_error_.load());
    DropSocket();
    return false;
  }
  if (datagram) {
    // A non-zero result is checked for would-block only to choose the log text. Either way the
    // datagram listener stays armed.
    if (plat::KeepDatagramReceivesAfterUnreachable(socket_) == 0) {
      koxLog(2, "WSAIoctl(SIO_UDP_CONNRESET) disabled");
    } else if (plat::NetLastError() == plat::kNetWouldBlock) {
      koxLog(0, "WSAIoctl(SIO_UDP_CONNRESET) Error: WSAEWOULDBLOCK");
    } else {
      koxLog(0, "WSAIoctl(SIO_UDP_CONNRESET) Error: %d", plat::NetLastError());
    }
    ClearFlags(KOX_SESS_LISTENING);
    SetFlags(KOX_SESS_CONNECTED);
  } else {
    ClearFlags(KOX_SESS_CONNECTED);
    SetFlags(KOX_SESS_LISTENING);
  }
  // Both timestamps start from the same instant.
  created_ = last_activity_ = plat::Now();
  koxLog(3, "%s:%p:%s", kServerFn, static_cast<void*>(this), local_text_);
  return true;
}

// Probes a port by binding a throwaway stream socket to each passive address resolved for it. In
// strict mode it resolves this host's name when that lookup works, otherwise the wildcard. Each
// probe socket is closed again. It returns the port when every bind succeeds, and -1 on the first
// failed socket or bind. If the resolve itself fails, the port is returned as if free.
int sockCheckLocalPort(int family, int port, bool strict) {
  char name[512];
  const char* host = nullptr;
  if (strict) {
    if (plat::GetHostName(name, sizeof name) == 0) {
      host = name;
      koxLog(4,
             "sockCheckLocalPort: port=%d, strict binding, checking "
             "name=%s",
             port, name);
    } else {
      koxLog(4,
             "sockCheckLocalPort: port=%d, strict binding, checking all "
             "(no hostname)",
             port);
    }
  } else {
    koxLog(4, "sockCheckLocalPort: port=%d, non-strict binding, checking all",
           port);
  }
  std::vector<plat::ResolvedAddress> results;
  plat::ResolveHints hints;
  hints.family = family;
  hints.socket_type = plat::kSocketStream;
  hints.flags = plat::kResolvePassive | plat::kResolveNumericService |
                plat::kResolveAddressConfig;
  if (plat::Resolve(host, PortText(port).c_str(), hints, &results) != 0) {
    return port;
  }
  for (const plat::ResolvedAddress& r : results) {
    plat::Socket fd = plat::OpenSocket(r.family, plat::kSocketStream);
    if (fd < 0) {
      koxLog(2, "sockCheckLocalPort: socket failed %d", plat::NetLastError());
      CountSocketFailure();
      return -1;
    }
    CountSocketSuccess();
    koxLog(4, "sockCheckLocalPort: port=%d sock=%d, trying addr=%s", port, fd,
           r.canonical_name.empty() ? "--" : r.canonical_name.c_str());
    // Sets the same reuse option BindListener sets, so the probe tests the port under the options
    // the real listener's bind will use.
    plat::SetReuseAddress(fd, true);
    if (plat::Bind(fd, r.address.bytes, r.length) != 0) {
      koxLog(4, "sockCheckLocalPort: connect to port %d failed: %d", port,
             plat::NetLastError());
      plat::CloseSocket(fd);
      return -1;
    }
    koxLog(4, "sockCheckLocalPort - closesocket %d", fd);
    plat::CloseSocket(fd);
  }
  return port;
}

// A family of -1 means the controller address's family. The scan starts at `start` and returns the
// first port sockCheckLocalPort accepts. For example, with start 5000, if 5000 and 5001 fail and
// 5002 binds, it returns 5002. Starts below 1024 fail at once, and 65535 itself is never tried.
int SockGetFreePort(int family, int start, bool strict) {
  if (family == -1) {
    family = sockFamilyFor(ClientState().controller_address, false);
  }
  koxLog(3, "sockGetFreePortStartingFrom: %d: using fam=%d strict=%d", start,
         family, strict ? 1 : 0);
  if (start < 1024) return -1;
  for (int port = start; port < 65535; ++port) {
    if (sockCheckLocalPort(family, port, strict) >= 0) return port;
    // Checked only after a failed probe, so a long run of socket() failures ends the scan early
    // with -1.
    if (ClientState().socket_failures.load(std::memory_order_relaxed) >
        kMaxSocketFailures) {
      koxLog(0, "Can't find an open port, too many failed socket() calls");
      return -1;
    }
  }
  return -1;
}

// Returns 1 with `out` filled, 0 when no connection is pending (would-block), and -1 on any other
// error, with last_error_ set.
int Connection::Accept(AcceptedSocket* out) {
  if (event_ != nullptr) event_->Reset();
  int length = 0;
  out->socket = plat::Accept(socket_, &out->address, &length);
  if (out->socket < 0) {
    const int error = plat::NetLastError();
    if (error == plat::kNetWouldBlock) return 0;
    last_error_ = error;
    // Descriptor or buffer exhaustion pauses accepting, which unregisters the listener's events
    // until the pause ends.
    if (error == plat::kNetTooManySockets || error == plat::kNetNoBuffers) {
      PauseAccepting(nullptr, error);
    }
    return -1;
  }
  koxLog(6, "sockAccept: new socket fd=%d", out->socket);
  return 1;
}

// The message is logged only while accept_short_ is false. This function sets it but never clears
// it. A null `failed` means the call came from Accept. A non-null `failed` with error 0 is
// reported as out of memory. Each call, logged or not, clears the event mask and sets a fresh
// deadline.
void Connection::PauseAccepting(const char* failed, int error) {
  if (!accept_short_) {
    accept_short_ = true;
    if (failed == nullptr) {
      koxLog(0,
             "sockAccept: no descriptors left for new connections (error "
             "%d); accepting again every %d ms until there are",
             error, kAcceptPauseMs);
    } else if (error != 0) {
      koxLog(0,
             "sockAccept: no descriptors left for new connections (%s "
             "failed, error %d: %s); accepting again every %d ms until there "
             "are",
             failed, error, plat::NetErrorText(error).c_str(), kAcceptPauseMs);
    } else {
      koxLog(0,
             "sockAccept: no descriptors left for new connections (%s "
             "failed: out of memory); accepting again every %d ms until "
             "there are",
             failed, kAcceptPauseMs);
    }
  }
  if (event_ != nullptr) plat::EventSelect(socket_, event_, 0);
  // Calling again during a pause pushes the deadline further out.
  accept_paused_until_ms_ = plat::MonotonicMs() + kAcceptPauseMs;
}

// Returns -1 when no pause is set, and the milliseconds left while one runs. When the pause has
// run out, it returns 0, clears the deadline and re-registers accept events. For example, with the
// deadline 1000 ms after T, a call at T+400 returns 600. A call at T+1000 returns 0, and the next
// call returns -1.
int Connection::AcceptPauseLeftMs() {
  if (accept_paused_until_ms_ == 0) return -1;
  const int64_t left = accept_paused_until_ms_ - plat::MonotonicMs();
  if (left > 0) return static_cast<int>(left);
  accept_paused_until_ms_ = 0;
  if (event_ != nullptr &&
      plat::EventSelect(socket_, event_, plat::kNetEventAccept) != 0) {
    // Unwatched, the listener would never accept again.
    MarkInError("listener lost its event");
  }
  return 0;
}

void Connection::Adopt(const AcceptedSocket& accepted) {
  SetSocket(accepted.socket);
  receive_wait_ms_ = kReceivesNeverWait;
  // Replaces any earlier flags outright rather than adding to them.
  flags_ = KOX_SESS_CONNECTED | KOX_SESS_ESTABLISHED;
  // Served by a thread that serves other connections too: a peer that does
  // not read must hold up no one but itself.
  QueueOutput();
  // Peer and target both start as the accepted address.
  peer_address_ = accepted.address;
  target_address_ = accepted.address;
  // Each accepted connection starts with its TLS state undecided, under this connection's SslMode.
  tls_.StartUndecided(SslMode());
  sockAddrToText(accepted.address.bytes, peer_text_);
}

bool Connection::Activate(bool datagram_listener) {
  SetLocalAddress();
  if (!datagram_listener) {
    // Relies on peer_text_ from Adopt, so Adopt must run first. Datagram listeners keep their own
    // target text.
    std::memcpy(target_text_, peer_text_, sizeof target_text_);
  }
  // Unlike ArmListener, these failures neither drop the socket nor set last_error_. The caller
  // only gets false.
  if (plat::SetNoDelay(socket_, true) != 0) {
    koxLog(0, "sockAccept: socket disconnected");
    return false;
  }
  plat::NetEvent* event = EnsureEvent();
  receive_wait_ms_ = kReceivesNeverWait;  // the event makes it non-blocking
  if (event == nullptr ||
      plat::EventSelect(socket_, event,
                        plat::kNetEventRead | plat::kNetEventWrite |
                            plat::kNetEventClose) != 0) {
    koxLog(0, "WSAEventSelect failed:%d", plat::NetLastError());
    return false;
  }
  // Both timestamps restart here, replacing the values set when the listener was armed.
  created_ = last_activity_ = plat::Now();
  return true;
}

}  // namespace kox
