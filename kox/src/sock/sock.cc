#include "sock/sock.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "kox/internal/connect_failure.h"
#include "kox/log.h"
#include "platform/time.h"
#include "sock/transport.h"

namespace kox {
namespace {

constexpr const char kMulticastGroup[] = "FF02:0:0:0:0:1:1:1";
constexpr int kDefaultWriteTimeoutSeconds = 60;
constexpr int kWriteRetryMs = 200;
constexpr int kMaxSocketFailures = 20;

std::atomic<int64_t (*)()> g_write_clock{nullptr};

int64_t WriteClockMs() {
  auto clock = g_write_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : plat::NowMs();
}

int SocketLogLevel() { return ClientState().socket_log_level; }

void CountSocketFailure() {
  ClientState().socket_failures.fetch_add(1, std::memory_order_relaxed);
}

void CountSocketSuccess() {
  ClientState().socket_failures.store(0, std::memory_order_relaxed);
}

void CutScope(char* host) {
  char* percent = std::strchr(host, '%');
  if (percent != nullptr) *percent = '\0';
}

std::string PortText(int port) { return std::to_string(port); }

}  // namespace

void Connection::SetLocalAddress() {
  int length = 0;
  if (plat::GetSockName(socket_, &local_address_, &length) == 0) {
    local_port_ = plat::AddressPort(local_address_.bytes);
  }
  sockAddrToText(local_address_.bytes, local_text_);
}

void Connection::DropSocket() {
  if (socket_ < 0) return;
  if (event_ != nullptr) plat::EventSelect(socket_, event_, 0);
  plat::CloseSocket(socket_);
  socket_ = -1;
}

void SetSockWriteClockForTest(int64_t (*now_ms)()) {
  g_write_clock.store(now_ms, std::memory_order_relaxed);
}

plat::NetEvent* Connection::EnsureEvent() {
  if (event_ == nullptr) event_ = plat::NetEvent::Create().release();
  return event_;
}

int sockFamilyFor(const char* host, bool raw) {
  int version = IpVersion();
  int preference;
  if ((version & 3) == 3) {
    preference = plat::kFamilyUnspecified;
  } else if (version & 2) {
    preference = plat::kFamilyIPv6;
  } else {
    preference = plat::kFamilyIPv4;
  }
  if (raw) preference = plat::kFamilyUnspecified;
  if (preference == plat::kFamilyUnspecified && host != nullptr) {
    if (std::strchr(host, ':') != nullptr) return plat::kFamilyIPv6;
    if (std::strchr(host, '.') != nullptr) return plat::kFamilyIPv4;
  }
  return preference;
}

void Connection::MarkInError(const char* reason) {
  SetFlags(KOX_SESS_ERROR);
  koxLog(SocketLogLevel(), "sockCloseErr: %p %s %s", static_cast<void*>(this),
         HasFlags(KOX_SESS_LISTENING) ? local_text_ : peer_text_,
         reason);
}

// --- address texts -----------------------------------------------------

void addrToTextFallback(const void* address, char* out, std::size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  const auto* raw = static_cast<const unsigned char*>(address);
  int family = plat::AddressFamily(address);
  std::size_t used = 0;
  auto append = [&](const char* format, unsigned a, unsigned b) {
    if (used >= size) return;
    int n = std::snprintf(out + used, size - used, format, a, b);
    if (n > 0) used += static_cast<std::size_t>(n);
    if (used >= size) used = size - 1;
  };
  if (family == plat::kFamilyIPv4) {
    uint8_t b[4];
    plat::AddressIPv4Bytes(address, b);
    for (int i = 0; i < 4; ++i) append(i == 0 ? "%u" : ".%u", b[i], 0);
    return;
  }
  if (family == plat::kFamilyIPv6 || family == plat::kFamilyUnspecified) {
    uint8_t b[16] = {};
    if (!plat::AddressIPv6Bytes(address, b)) {
      // An empty record reads as the IPv6 layout.
      std::memcpy(b, raw + 8, 16);
    }
    for (int i = 0; i < 8; ++i) {
      unsigned high = b[2 * i];
      unsigned low = b[2 * i + 1];
      bool zero = high == 0 && low == 0;
      if (high != 0) {
        append("%x%02x", high, low);
      } else if (low != 0) {
        append("%x", low, 0);
      }
      if (i == 7) break;
      bool previous_zero = i >= 2 && b[2 * i - 2] == 0 && b[2 * i - 1] == 0;
      if (zero && previous_zero) continue;
      append(":", 0, 0);
    }
    return;
  }
  for (int i = 4; i < 16; ++i) append(i == 4 ? "%x" : ".%x", raw[i], 0);
}

void sockAddrToText(const void* address, char* out) {
  char host[kAddressTextSize];
  if (plat::NumericHost(address, host, sizeof host) == 0) {
    CutScope(host);
  } else {
    addrToTextFallback(address, host, sizeof host);
  }
  char text[kAddressTextSize + 16];
  std::snprintf(text, sizeof text, "%s/%d", host, plat::AddressPort(address));
  std::snprintf(out, kAddressTextSize, "%.127s", text);
}

// --- connect -----------------------------------------------------------

namespace {

constexpr char kConnectFn[] = "sockConnect";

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

// Opens the socket when the connection has none. False on failure.
bool Connection::OpenSocket(int family, bool datagram) {
  if (socket_ >= 0) return true;
  socket_ = plat::OpenSocket(
      family, datagram ? plat::kSocketDatagram : plat::kSocketStream);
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
                              bool async, plat::NetEvent* event) {
  if (plat::Connect(socket_, to.address.bytes, to.length) == 0) return 0;
  int result = plat::NetLastError();
  if (result != plat::kNetWouldBlock) return result;
  if (async) return 1;
  int wait = plat::WaitForEvents(&event, 1, timeout * 1000);
  if (wait == plat::kWaitFailed) {
    koxLog(0, "sockBlockForConnect: WFSO failed %d", plat::NetLastError());
    return plat::kNetInvalid;
  }
  plat::NetworkEvents events;
  if (plat::EnumNetworkEvents(socket_, event, &events) != 0) {
    result = plat::NetLastError();
    koxLog(0, "sockBlockForConnect: ENE failed %d", result);
    return result;
  }
  if (events.events & plat::kNetEventConnect) return events.connect_error;
  return plat::kNetTimedOut;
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

// The connect as one state machine, driven by the caller's thread or by
// the event wait:
//
//   socket     resolve, open, connect the socket (a datagram one is only
//              bound); pending when an asynchronous connect cannot finish
//              at once
//   pending    the event wait finishes the system connect (CompleteConnect)
//   transport  the TLS handshake, when the process or the connection wants
//              TLS: up; the peer speaks plain: connect again in plain,
//              marked TLS-refused, never trying TLS (fallback); failed
//
// Each step is here once; the drivers differ only in what a failure leaves
// (the caller: no socket, the flags of the connect; the event wait: the
// connection in error) and in the TLS-refused mark (the caller's connect
// takes it off again once it is done, the event wait leaves it).

Connection::SocketStep Connection::ConnectSocket(const char* host, int port,
                                                 int timeout, bool async) {
  if (host == nullptr || port < 0) {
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
  connect_timeout_ = timeout;

  if (!OpenSocket(first.family, datagram) ||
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
  if (timeout > 0) plat::EventSelect(socket_, event, plat::kNetEventConnect);
  target_address_ = first.address;
  peer_address_ = first.address;

  if (!datagram) {
    int result = ConnectStream(first, timeout, async, event);
    if (result == 1) {
      ClearFlags(KOX_SESS_LISTENING | KOX_SESS_CONNECTED);
      SetFlags(KOX_SESS_CONNECTING);
      return SocketStep::kPending;
    }
    if (result != 0) {
      last_error_ = result;
      koxLog(3, "%s - connect to %s %d failed %d", kConnectFn, host, port,
             result);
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
  const TlsConnect result = Transport().connect(this, connect_timeout_);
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
        ConnectFailed(host, port_, 0,
                      result == TlsConnect::kNoResources
                          ? "no resources for TLS"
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
  const bool connected = ConnectSocket(host, port_, connect_timeout_,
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
  return Connect(host, port_, connect_timeout_, false);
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

// --- listen ------------------------------------------------------------

int Connection::Listen(const char* host, int port) {
  static constexpr char kFn[] = "sockServer";
  if (port < 0) {
    last_error_ = kSockInvalidArgument;
    koxLog(0, "sockServer: invalid port %d", port);
    return -1;
  }
  const bool datagram = HasFlags(KOX_SESS_DATAGRAM);
  const char* controller = ClientState().controller_address;
  int family = sockFamilyFor(controller, false);
  {
    std::vector<plat::ResolvedAddress> r;
    plat::ResolveHints hints;
    hints.family = family;
    hints.flags = plat::kResolveNumericHost | plat::kResolveAddressConfig;
    if (plat::Resolve(controller, nullptr, hints, &r) == 0) {
      family = r.front().family;
    } else {
      koxLog(0, "sockServer: getaddrinfo failed for address family");
    }
  }
  if (!datagram) {
    if (port != 0) {
      if (sockCheckLocalPort(family, port, host != nullptr) < 0) {
        koxLog(0,
               "sockServer: requested port %d is already in use (for "
               "host=%s)",
               port, host != nullptr ? host : "");
        last_error_ = kSockInvalidArgument;
        return -1;
      }
    } else if (const char* probe_port = std::getenv("KOXPROBEPORT");
               probe_port != nullptr) {
      port = SockGetFreePort(family, std::atoi(probe_port), false);
      if (port < 0) {
        koxLog(0, "sockServer: no available ports");
        last_error_ = kSockInvalidArgument;
        return -1;
      }
      koxLog(2, "sockServer: next available port is %d", port);
    }
  }

  std::vector<plat::ResolvedAddress> bind_to;
  plat::SocketAddress group{};
  bool join_group = false;
  if (!datagram || family == plat::kFamilyIPv4) {
    plat::ResolveHints hints;
    hints.family = family;
    hints.socket_type = datagram ? plat::kSocketDatagram : plat::kSocketStream;
    hints.flags = plat::kResolveNumericService;
    if (host == nullptr) hints.flags |= plat::kResolvePassive;
    std::string service = PortText(port);
    int rc = plat::Resolve(host, service.c_str(), hints, &bind_to);
    if (rc != 0) {
      last_error_ = rc;
      koxLog(0, "sockServer - getaddrinfo failed %d. Port: %s.", rc,
             service.c_str());
      return -1;
    }
  } else {
    koxLog(3, "%s - ip lookup for multicast address (%s)", kFn,
           kMulticastGroup);
    std::vector<plat::ResolvedAddress> g;
    plat::ResolveHints hints;
    hints.family = family;
    hints.socket_type = plat::kSocketDatagram;
    hints.flags = plat::kResolveNumericHost;
    if (plat::Resolve(kMulticastGroup, nullptr, hints, &g) != 0) {
      koxLog(0, "%s - unable to resolve multicast address (%s)", kFn,
             kMulticastGroup);
      return -1;
    }
    group = g.front().address;
    family = g.front().family;
    join_group = true;
    koxLog(3, "%s - get local address to listen to", kFn);
    hints.flags = plat::kResolvePassive | plat::kResolveNumericService;
    if (plat::Resolve(nullptr, PortText(port).c_str(), hints, &bind_to) != 0) {
      koxLog(0, "%s - unable to resolve local datagram listen address", kFn);
      return -1;
    }
  }
  const plat::ResolvedAddress& local = bind_to.front();

  if (socket_ < 0) {
    socket_ = plat::OpenSocket(
        local.family, datagram ? plat::kSocketDatagram : plat::kSocketStream);
    if (socket_ < 0) {
      last_error_ = plat::NetLastError();
      koxLog(0, "sockServer: socket failed %d", last_error_.load());
      CountSocketFailure();
      return -1;
    }
    CountSocketSuccess();
    koxLog(6, "sockServer - new socket %d", socket_);
  }
  if (plat::SetReuseAddress(socket_, true) != 0) {
    koxLog(0, "sockServer: failed to set SO_REUSEADDR");
  }
  if (plat::Bind(socket_, local.address.bytes, local.length) != 0) {
    last_error_ = plat::NetLastError();
    koxLog(0, "sockServer: bind failed %d", last_error_.load());
    DropSocket();
    return -1;
  }
  if (!datagram && plat::Listen(socket_, plat::MaxListenBacklog()) != 0) {
    last_error_ = plat::NetLastError();
    koxLog(0, "sockServer: listen failed %d", last_error_.load());
    DropSocket();
    return -1;
  }
  int length = 0;
  if (plat::GetSockName(socket_, &local_address_, &length) != 0) {
    koxLog(0, "%s - getsockname error %d", kFn, plat::NetLastError());
  }
  if (join_group) {
    koxLog(3, "%s - join multicast group", kFn);
    if (plat::JoinMulticastGroupIPv6(socket_, group.bytes) != 0) {
      koxLog(0, "%s - setsockopt add membership to multicast group failed",
             kFn);
    }
  }
  local_port_ = plat::AddressPort(local_address_.bytes);
  sockAddrToText(local_address_.bytes, local_text_);
  if (!datagram && plat::SetNoDelay(socket_, true) != 0) {
    koxLog(2, "sockServer: socket disconnected");
    koxLog(2, "sockServer: setsockopt TCP_NODELAY %d", plat::NetLastError());
    last_error_ = plat::kNetConnectionRefused;
    DropSocket();
    return -1;
  }
  plat::NetEvent* event = EnsureEvent();
  if (event == nullptr ||
      plat::EventSelect(
          socket_, event,
          datagram ? plat::kNetEventRead : plat::kNetEventAccept) != 0) {
    last_error_ = plat::NetLastError();
    koxLog(0, "WSAEventSelect failed:%d", last_error_.load());
    DropSocket();
    return -1;
  }
  if (datagram) {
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
  created_ = last_activity_ = plat::Now();
  koxLog(3, "%s:%p:%s", kFn, static_cast<void*>(this), local_text_);
  return 0;
}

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

int SockGetFreePort(int family, int start, bool strict) {
  if (family == -1) {
    family = sockFamilyFor(ClientState().controller_address, false);
  }
  koxLog(3, "sockGetFreePortStartingFrom: %d: using fam=%d strict=%d", start,
         family, strict ? 1 : 0);
  if (start < 1024) return -1;
  for (int port = start; port < 65535; ++port) {
    if (sockCheckLocalPort(family, port, strict) >= 0) return port;
    if (ClientState().socket_failures.load(std::memory_order_relaxed) >
        kMaxSocketFailures) {
      koxLog(0, "Can't find an open port, too many failed socket() calls");
      return -1;
    }
  }
  return -1;
}

// --- accept ------------------------------------------------------------

int Connection::Accept(AcceptedSocket* out) {
  if (event_ != nullptr) event_->Reset();
  int length = 0;
  out->socket = plat::Accept(socket_, &out->address, &length);
  if (out->socket < 0) {
    if (plat::NetLastError() == plat::kNetWouldBlock) return 0;
    last_error_ = plat::NetLastError();
    return -1;
  }
  koxLog(6, "sockAccept: new socket fd=%d", out->socket);
  return 1;
}

void Connection::Adopt(const AcceptedSocket& accepted) {
  socket_ = accepted.socket;
  flags_ = KOX_SESS_CONNECTED | KOX_SESS_ESTABLISHED;
  peer_address_ = accepted.address;
  target_address_ = accepted.address;
  tls_.StartUndecided(SslMode());
  sockAddrToText(accepted.address.bytes, peer_text_);
}

bool Connection::Activate(bool datagram_listener) {
  SetLocalAddress();
  if (!datagram_listener) {
    std::memcpy(target_text_, peer_text_, sizeof target_text_);
  }
  if (plat::SetNoDelay(socket_, true) != 0) {
    koxLog(0, "sockAccept: socket disconnected");
    return false;
  }
  plat::NetEvent* event = EnsureEvent();
  if (event == nullptr ||
      plat::EventSelect(socket_, event,
                        plat::kNetEventRead | plat::kNetEventWrite |
                            plat::kNetEventClose) != 0) {
    koxLog(0, "WSAEventSelect failed:%d", plat::NetLastError());
    return false;
  }
  created_ = last_activity_ = plat::Now();
  return true;
}

// --- read, write, close --------------------------------------------------

long Connection::Read(char* at, int room) {
  if (room <= 0) return 1;
  if (event_ != nullptr) event_->Reset();
  long n;
  if (HasFlags(KOX_SESS_DATAGRAM) && !HasFlags(KOX_SESS_ESTABLISHED)) {
    int length = plat::AddressLength(peer_address_.bytes);
    n = plat::RecvFrom(socket_, at, static_cast<std::size_t>(room),
                       &peer_address_, &length);
    if (n > 0) sockAddrToText(peer_address_.bytes, peer_text_);
  } else {
    n = Transport().read(this, at, static_cast<std::size_t>(room));
  }
  if (n < 0) {
    int error = plat::NetLastError();
    if (error == plat::kNetWouldBlock) return 0;
    last_error_ = error;
    return -2;
  }
  if (n == 0) {
    koxLog(trace_level_ + 2, "sockRead: disconnected");
    return -2;
  }
  last_activity_ = plat::Now();
  return n;
}

// Writes what is left of the pieces from `*first` on, advancing them:
// the count written by one call, or -1 (last error of the system).
long Connection::WriteOnce(WritePiece* pieces, int count, int* first) {
  while (*first < count && pieces[*first].count == 0) ++*first;
  if (*first >= count) return 0;
  long n;
  if (count - *first > 1 && PlainTransportWrite()) {
    plat::SendPiece send[plat::kMaxSendPieces];
    int used = 0;
    for (int i = *first; i < count && used < plat::kMaxSendPieces; ++i) {
      send[used++] = plat::SendPiece{pieces[i].bytes, pieces[i].count};
    }
    n = plat::SendPieces(socket_, send, used);
  } else {
    n = Transport().write(this, pieces[*first].bytes, pieces[*first].count);
  }
  if (n <= 0) return n;
  std::size_t left = static_cast<std::size_t>(n);
  while (left > 0 && *first < count) {
    WritePiece& p = pieces[*first];
    std::size_t take = std::min(left, p.count);
    p.bytes = static_cast<const char*>(p.bytes) + take;
    p.count -= take;
    left -= take;
    if (p.count == 0) ++*first;
  }
  return n;
}


long Connection::WritePieces(const WritePiece* given, int count,
                             int64_t give_up_seconds) {
  std::size_t total = 0;
  WritePiece pieces[plat::kMaxSendPieces];
  if (count < 0 || count > plat::kMaxSendPieces) return -1;
  for (int i = 0; i < count; ++i) {
    pieces[i] = given[i];
    total += given[i].count;
  }
  if (!HasFlags(KOX_SESS_ESTABLISHED)) {
    // Datagrams go out whole, one piece after the other.
    for (int i = 0; i < count; ++i) {
      long n = plat::SendTo(socket_, pieces[i].bytes, pieces[i].count,
                            target_address_.bytes,
                            plat::AddressLength(target_address_.bytes));
      if (n < 0) {
        last_error_ = plat::NetLastError();
        koxLog(1, "sockWrite Failed: %p %s %d", static_cast<void*>(this),
               target_text_, last_error_.load());
        return -1;
      }
    }
    last_activity_ = plat::Now();
    return static_cast<long>(total);
  }
  int first = 0;
  std::size_t left = total;
  int64_t last_progress = WriteClockMs();
  const int64_t limit_ms =
      (give_up_seconds > 0 ? give_up_seconds : kDefaultWriteTimeoutSeconds) *
      1000;
  while (left > 0) {
    long n = WriteOnce(pieces, count, &first);
    if (n > 0) {
      left -= static_cast<std::size_t>(n);
      last_progress = WriteClockMs();
      continue;
    }
    if (n < 0) {
      int error = plat::NetLastError();
      if (error == plat::kNetWouldBlock) {
        // The peer is not reading. Wait for room, but not forever: the
        // caller holds the session mutex.
        if (WriteClockMs() - last_progress >= limit_ms) {
          last_error_ = plat::kNetTimedOut;
          koxLog(1,
                 "sockWrite Failed: %p %s %d (rc = %ld, sfd = %d, lenleft "
                 "= %ld) no progress for %ld seconds",
                 static_cast<void*>(this), target_text_, plat::kNetTimedOut, n,
                 socket_, static_cast<long>(left),
                 static_cast<long>(limit_ms / 1000));
          MarkInError("write timed out");
          return -1;
        }
        plat::OweWriteNotification(event_);
        plat::WaitWritable(socket_, kWriteRetryMs);
        continue;
      }
      last_error_ = error;
      koxLog(1,
             "sockWrite Failed: %p %s %d (rc = %ld, sfd = %d, lenleft = "
             "%ld)",
             static_cast<void*>(this), target_text_, error, n, socket_,
             static_cast<long>(left));
      return -1;
    }
    koxLog(1, "sockWrite disconnect: %s ", target_text_);
    return -1;
  }
  last_activity_ = plat::Now();
  return static_cast<long>(total);
}

long Connection::Write(const void* bytes, std::size_t count,
                       int64_t give_up_seconds) {
  WritePiece piece{bytes, count};
  return WritePieces(&piece, 1, give_up_seconds);
}

bool Connection::ClosesGracefully(uint32_t flags) const {
  return socket_ >= 0 && !(flags & KOX_SESS_ABORTIVE) &&
         (flags & KOX_SESS_ESTABLISHED) &&
         !(flags & (KOX_SESS_ERROR | KOX_SESS_DATAGRAM | KOX_SESS_RAW));
}

void Connection::Close(uint32_t flags) {
  if (socket_ < 0) {
    Transport().close(this);
  } else {
    koxLog(SocketLogLevel(), "%s:%p:%s", "sockClose", static_cast<void*>(this),
           local_text_);
    if (flags & KOX_SESS_ABORTIVE) {
      if (plat::SetLinger(socket_, true, 0) != 0) {
        koxLog(1, "%s - Unable to set SO_LINGER before closing socket",
               "sockClose");
      }
    } else if (ClosesGracefully(flags)) {
      plat::Shutdown(socket_, plat::kShutdownBoth);
    }
    Transport().close(this);
    koxLog(6, "sockClose - closesocket %d", socket_);
    DropSocket();
  }
  delete event_;
  event_ = nullptr;
}

bool Connection::Open(int trace_level) {
  trace_level_ = trace_level;
  return EnsureEvent() != nullptr;
}

void Connection::SetDatagram(int value) {
  SetFlags(KOX_SESS_DATAGRAM);
  datagram_value_ = value;
}

void Connection::SetTarget(const void* address, const char* text) {
  std::memcpy(&target_address_, address, sizeof target_address_);
  std::snprintf(target_text_, sizeof target_text_, "%s", text);
}

}  // namespace kox
