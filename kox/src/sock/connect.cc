// The connect as one state machine, driven by the caller's thread
// (Connect, ReconnectWithTls) or by the event wait (CompleteConnect):
//
//   socket     resolve, open and connect the socket (a datagram one is
//              only bound); pending when an asynchronous connect cannot
//              finish at once
//   pending    the event wait finishes the system connect
//   transport  the TLS handshake, when the process or the connection wants
//              TLS: up; the peer speaks plain: connect again in plain,
//              marked TLS-refused, never trying TLS (ConnectAgainInPlain);
//              failed
//
// Each step is here once and calls only the steps after it. The drivers
// differ in what a failure leaves (the caller: no socket and the flags the
// connect began with; the event wait: the connection in error), in the
// TLS-refused mark (the caller's connect takes it off again once it is
// done, the event wait leaves it) and in the lines they log.
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "client/client.h"
#include "kox/internal/connect_failure.h"
#include "kox/log.h"
#include "platform/time.h"
#include "sock/sock.h"
#include "sock/sock_internal.h"
#include "sock/transport.h"

namespace kox {

using sock_internal::CountSocketFailure;
using sock_internal::CountSocketSuccess;
using sock_internal::CutScope;
using sock_internal::PortInRange;
using sock_internal::PortText;
using sock_internal::SocketLogLevel;

namespace {

constexpr char kConnectFn[] = "sockConnect";
// Why a connect that a close cut short failed.
constexpr char kCutText[] = "a close cut the connect short";

// The calling thread's last connect that failed (LastConnectFailure), kept
// without allocating: a connect that fails for want of memory is noted too.
struct FailedConnect {
  bool noted = false;
  char host[256];
  int port = 0;
  int error = 0;                  // a platform error number, or
  const char* problem = nullptr;  // a fixed text when there is none
};
thread_local FailedConnect t_failed_connect;

// Notes why the connect to host:port failed; -1, the connect's result.
int ConnectFailed(const char* host, int port, int error,
                  const char* problem = nullptr) {
  FailedConnect& f = t_failed_connect;
  f.noted = true;
  std::snprintf(f.host, sizeof f.host, "%s", host);
  f.port = port;
  f.error = error;
  f.problem = problem;
  return -1;
}

}  // namespace

// Binds a datagram socket for broadcasts (IPv4) or sets its multicast
// options (IPv6). False when the socket had to be dropped.
bool Connection::PrepareDatagram(int family) {
  if (HasFlags(KOX_SESS_BROADCAST)) return true;
  if (family != plat::kFamilyIPv4) {
    if (plat::SetMulticastHops(socket_, family, 2) != 0) {
      koxLog(1, "%s - setting multicast hops failed - %d", kConnectFn,
             plat::NetLastError());
    }
    if (family == plat::kFamilyIPv6 &&
        plat::SetMulticastLoop(socket_, false) != 0) {
      koxLog(1, "%s - setting no multicast loop failed - %d", kConnectFn,
             plat::NetLastError());
    }
    return true;
  }
  if (plat::SetBroadcast(socket_, true) != 0) {
    last_error_ = plat::NetLastError();
    koxLog(1, "%s - setting SO_BROADCAST failed %d", kConnectFn,
           last_error_.load());
  }
  std::vector<plat::ResolvedAddress> any;
  plat::ResolveHints any_hints;
  any_hints.family = plat::kFamilyIPv4;
  any_hints.socket_type = plat::kSocketDatagram;
  any_hints.flags = plat::kResolveNumericHost | plat::kResolveNumericService;
  if (plat::Resolve("0.0.0.0", "0", any_hints, &any) != 0 ||
      plat::Bind(socket_, any[0].address.bytes, any[0].length) != 0) {
    last_error_ = plat::NetLastError();
    koxLog(1, "%s - bind failed %d", kConnectFn, last_error_.load());
    DropSocket();
    return false;
  }
  SetFlags(KOX_SESS_BROADCAST);
  return true;
}

// Opens the socket when the connection has none, non-blocking when asked.
// False on failure.
bool Connection::OpenSocket(int family, bool datagram, bool non_blocking) {
  if (socket_ >= 0) return true;
  SetSocket(plat::OpenSocket(
      family, datagram ? plat::kSocketDatagram : plat::kSocketStream,
      non_blocking));
  receive_wait_ms_ = kReceivesNeverWait;
  if (socket_ < 0) {
    last_error_ = plat::NetLastError();
    koxLog(2, "%s - socket failed %d", kConnectFn, last_error_.load());
    CountSocketFailure();
    return false;
  }
  CountSocketSuccess();
  koxLog(6,
         datagram ? "%s - new UDP socket fd=%d" : "%s - new TCP socket fd=%d",
         kConnectFn, socket_);
  return true;
}

// The stream connect itself, waiting up to `timeout` seconds unless
// `async`. 0 connected, 1 pending (async), else the error number.
int Connection::ConnectStream(const plat::ResolvedAddress& to, int timeout,
                              bool async, plat::NetEvent* event,
                              bool fresh_socket) {
  if (plat::Connect(socket_, to.address.bytes, to.length, fresh_socket) == 0) {
    return 0;
  }
  int result = plat::NetLastError();
  if (result != plat::kNetWouldBlock) return result;
  if (async) return 1;
  // The caller waits on the socket alone: the event is the event wait's.
  int connect_error = 0;
  int wait = plat::WaitConnectDone(socket_, timeout * 1000, &connect_error);
  if (wait < 0) {
    koxLog(0, "sockBlockForConnect: WFSO failed %d", plat::NetLastError());
    return plat::kNetInvalid;
  }
  // A wait on the event elsewhere may have been woken by the connect.
  event->Reset();
  return wait == 0 ? plat::kNetTimedOut : connect_error;
}

// The addresses, TCP_NODELAY and the event of a connection whose connect
// finished. False when the socket had to be dropped.
bool Connection::FinishConnected(plat::NetEvent* event, bool strict) {
  const bool datagram = HasFlags(KOX_SESS_DATAGRAM);
  SetLocalAddress();
  sockAddrToText(target_address_.bytes, target_text_);
  if (!datagram) {
    std::memcpy(peer_text_, target_text_, sizeof peer_text_);
    if (plat::SetNoDelay(socket_, true) != 0) {
      if (strict) {
        koxLog(2, "sockConnect: socket disconnected");
        koxLog(2, "sockConnect: setsockopt TCP_NODELAY %d",
               plat::NetLastError());
        last_error_ = plat::kNetConnectionRefused;
        DropSocket();
        return false;
      }
      koxLog(0, "sockCompleteConnect: setsockopt TCP_NODELAY %d",
             plat::NetLastError());
    }
  }
  plat::EventSelect(
      socket_, event,
      plat::kNetEventRead | plat::kNetEventWrite | plat::kNetEventClose);
  receive_wait_ms_ = kReceivesNeverWait;  // the event made it non-blocking
  ClearFlags(KOX_SESS_LISTENING);
  SetFlags(KOX_SESS_CONNECTED);
  return true;
}

bool Connection::WantsTls() const {
  return !HasAnyFlag(KOX_SESS_DATAGRAM | KOX_SESS_RAW | KOX_SESS_TLS_REFUSED) &&
         (Transport().use_tls() == 0 || tls_.mode() != 0);
}

std::optional<ConnectFailure> LastConnectFailure() {
  const FailedConnect& f = t_failed_connect;
  if (!f.noted) return std::nullopt;
  return ConnectFailure{
      f.host, f.port,
      f.problem != nullptr ? f.problem : plat::NetErrorText(f.error)};
}

void ForgetConnectFailure() { t_failed_connect.noted = false; }

Connection::SocketStep Connection::ConnectSocket(const char* host, int port,
                                                 int timeout, bool async) {
  if (host == nullptr || !PortInRange(port)) {
    koxLog(1, "%s - no session, host or port specified", kConnectFn);
    last_error_ = kSockInvalidArgument;
    return SocketStep::kFailed;
  }
  const bool datagram = HasFlags(KOX_SESS_DATAGRAM);
  plat::ResolveHints hints;
  hints.family = sockFamilyFor(host, HasFlags(KOX_SESS_RAW));
  hints.socket_type = datagram ? plat::kSocketDatagram : plat::kSocketStream;
  hints.flags = plat::kResolveAddressConfig | plat::kResolveNumericService;
  std::vector<plat::ResolvedAddress> results;
  if (int rc = plat::Resolve(host, PortText(port).c_str(), hints, &results);
      rc != 0) {
    koxLog(1, "%s - getaddrinfo failed for host %s", kConnectFn, host);
    ConnectFailed(host, port, rc);
    return SocketStep::kFailed;
  }
  const plat::ResolvedAddress& first = results.front();
  if (plat::NumericHost(first.address.bytes, numeric_host_,
                        sizeof numeric_host_) != 0) {
    koxLog(1,
           "%s - getnameinfo failed to convert IP to readable format for "
           "host %s",
           kConnectFn, host);
    ConnectFailed(host, port, 0, "its address cannot be read");
    return SocketStep::kFailed;
  }
  CutScope(numeric_host_);
  connect_flags_ = flags_.load();
  port_ = port;
  connect_timeout_.store(timeout, std::memory_order_relaxed);

  // A connect with a time limit runs on a non-blocking socket watched by
  // the event: the socket is made so at once, which saves the flag calls
  // of binding the event to it. A socket the connection has already is
  // connected again: a stream that is connected refuses that, and the
  // connect fails.
  const bool had_socket = socket_ >= 0;
  const bool non_blocking = timeout > 0;
  if (!OpenSocket(first.family, datagram, non_blocking) ||
      (datagram && !PrepareDatagram(first.family))) {
    ConnectFailed(host, port, last_error_);
    return SocketStep::kFailed;
  }
  plat::NetEvent* event = EnsureEvent();
  if (event == nullptr) {
    last_error_ = plat::NetLastError();
    DropSocket();
    ConnectFailed(host, port, last_error_);
    return SocketStep::kFailed;
  }
  if (timeout > 0) {
    plat::EventSelect(socket_, event, plat::kNetEventConnect,
                      /*opened_non_blocking=*/!had_socket);
  }
  target_address_ = first.address;
  peer_address_ = first.address;

  if (connect_cut()) {
    // A close takes the connection: this connect is not to be made.
    last_error_ = plat::kNetConnectionAborted;
    DropSocket();
    ConnectFailed(host, port, 0, kCutText);
    return SocketStep::kFailed;
  }
  if (!datagram) {
    int result = ConnectStream(first, timeout, async, event,
                               /*fresh_socket=*/!had_socket);
    if (result == 1) {
      ClearFlags(KOX_SESS_LISTENING | KOX_SESS_CONNECTED);
      SetFlags(KOX_SESS_CONNECTING);
      return SocketStep::kPending;
    }
    if (result != 0) {
      last_error_ = result;
      koxLog(3, "%s - connect to %s %d failed %d", kConnectFn, host, port,
             result);
      if (had_socket) {
        // What the socket carried (a connection, a connect under way, a
        // listener) ends with it.
        Transport().close(this);
        ClearFlags(KOX_SESS_CONNECTED | KOX_SESS_ESTABLISHED |
                   KOX_SESS_CONNECTING | KOX_SESS_LISTENING);
      }
      DropSocket();
      ConnectFailed(host, port, result);
      return SocketStep::kFailed;
    }
    ClearFlags(KOX_SESS_CONNECTING);
    SetFlags(KOX_SESS_ESTABLISHED);
    created_ = last_activity_ = plat::Now();
  }
  if (!FinishConnected(event, true)) {
    ConnectFailed(host, port, last_error_);
    return SocketStep::kFailed;
  }
  return SocketStep::kConnected;
}

ConnectProgress Connection::TransportStep(Driver driver, const char* host) {
  if (!WantsTls()) return ConnectProgress::kConnected;
  const bool caller = driver == Driver::kCaller;
  const int64_t start_ms = plat::NowMs();
  const TlsConnect result = Transport().connect(this, connect_timeout());
  const char* used = "SSL";
  switch (result) {
    case TlsConnect::kUp:
      break;
    case TlsConnect::kPeerSpeaksPlain:
      koxLog(SocketLogLevel(),
             "%s: SSL is most likely not supported by peer %s. Trying again "
             "with QuaRLO.",
             caller ? "CONNECT" : "sessRun", target_text_);
      if (!ConnectAgainInPlain(driver)) {
        if (!caller) {
          koxLog(0, "sessRun: sockConnect returned error code %d",
                 last_error());
        }
        return ConnectProgress::kFailed;
      }
      used = "QuaRLO";
      break;
    case TlsConnect::kFailed:
    case TlsConnect::kNoResources:
      // The peer expects TLS and the handshake failed: the connection is
      // of no use.
      koxLog(0, "%s - SSL connect to %s failed (%d)",
             caller ? kConnectFn : "sessRun", target_text_,
             static_cast<int>(result));
      if (caller) {
        DropSocket();
        flags_ = connect_flags_;
        ConnectFailed(
            host, port_, 0,
            result == TlsConnect::kNoResources ? "no resources for TLS"
            : connect_cut()                    ? kCutText
                            : "the TLS handshake failed or timed out");
      } else {
        MarkInError("SSL connect failed");
      }
      return ConnectProgress::kFailed;
  }
  if (!caller) {
    koxLog(3, "sessRun - connected to %s using %s (%ld ms)", target_text_,
           used, static_cast<long>(plat::NowMs() - start_ms));
  }
  return ConnectProgress::kConnected;
}

void Connection::Restart(bool shut_down) {
  Transport().close(this);
  if (socket_ >= 0 && shut_down) plat::Shutdown(socket_, plat::kShutdownBoth);
  DropSocket();
  if (event_ != nullptr) event_->Reset();
  flags_ = connect_flags_;
  last_error_ = 0;
  created_ = last_activity_ = 0;
}

bool Connection::ConnectAgainInPlain(Driver driver) {
  Restart(/*shut_down=*/true);
  // The mark keeps TLS out of this connect.
  SetFlags(KOX_SESS_TLS_REFUSED);
  const uint32_t flags_before = connect_flags_;
  char host[sizeof numeric_host_];
  std::memcpy(host, numeric_host_, sizeof host);
  const bool connected = ConnectSocket(host, port_, connect_timeout(),
                                       false) == SocketStep::kConnected;
  if (driver == Driver::kCaller) {
    connect_flags_ = flags_before;
    if (!(flags_before & KOX_SESS_TLS_REFUSED)) {
      ClearFlags(KOX_SESS_TLS_REFUSED);
    }
  }
  return connected;
}

int Connection::Connect(const char* host, int port, int timeout, bool async) {
  switch (ConnectSocket(host, port, timeout, async)) {
    case SocketStep::kFailed:
      return -1;
    case SocketStep::kPending:
      return 0;
    case SocketStep::kConnected:
      break;
  }
  return TransportStep(Driver::kCaller, host) == ConnectProgress::kConnected
             ? 0
             : -1;
}

int Connection::ReconnectWithTls() {
  Restart(/*shut_down=*/false);
  tls_.SetMode(1);
  char host[sizeof numeric_host_];
  std::memcpy(host, numeric_host_, sizeof host);
  return Connect(host, port_, connect_timeout(), false);
}

ConnectProgress Connection::CompleteConnect() {
  last_error_ = 0;
  plat::NetworkEvents events;
  if (event_ == nullptr ||
      plat::EnumNetworkEvents(socket_, event_, &events) != 0) {
    last_error_ = plat::NetLastError();
    koxLog(0, "sockCompleteConnect: ENE failed %d", last_error_.load());
  } else if (!(events.events & plat::kNetEventConnect)) {
    last_error_ = plat::kNetTimedOut;
  } else if (events.connect_error != 0) {
    last_error_ = events.connect_error;
  }
  if (last_error_ != 0) {
    koxLog(5, "sessRun: sockCompleteConnect returned error code %d",
           last_error());
    return last_error_ == plat::kNetTimedOut ? ConnectProgress::kPending
                                             : ConnectProgress::kFailed;
  }
  ClearFlags(KOX_SESS_CONNECTING);
  SetFlags(KOX_SESS_ESTABLISHED);
  created_ = last_activity_ = plat::Now();
  FinishConnected(event_, false);
  return TransportStep(Driver::kEventWait, numeric_host_);
}

}  // namespace kox
