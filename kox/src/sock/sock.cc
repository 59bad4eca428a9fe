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

void SetLocalAddress(Connection* s) {
  int length = 0;
  if (plat::GetSockName(s->socket, &s->local_address, &length) == 0) {
    s->local_port = plat::AddressPort(s->local_address.bytes);
  }
  sockAddrToText(s->local_address.bytes, s->local_text);
}

}  // namespace

void DropSocket(Connection* s) {
  if (s->socket < 0) return;
  if (s->event != nullptr) plat::EventSelect(s->socket, s->event, 0);
  plat::CloseSocket(s->socket);
  s->socket = -1;
}

void SetSockWriteClockForTest(int64_t (*now_ms)()) {
  g_write_clock.store(now_ms, std::memory_order_relaxed);
}

plat::NetEvent* ConnectionEvent(Connection* s) {
  if (s->event == nullptr) s->event = plat::NetEvent::Create().release();
  return s->event;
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

void sockCloseErr(Connection* s, const char* reason) {
  SetFlags(s, KOX_SESS_ERROR);
  koxLog(SocketLogLevel(), "sockCloseErr: %p %s %s", static_cast<void*>(s),
         HasFlags(s, KOX_SESS_LISTENING) ? s->local_text : s->peer_text,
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

// Binds a datagram socket for broadcasts (IPv4) or sets its multicast
// options (IPv6). False when the socket had to be dropped.
bool PrepareDatagram(Connection* s, int family) {
  if (HasFlags(s, KOX_SESS_BROADCAST)) return true;
  if (family != plat::kFamilyIPv4) {
    if (plat::SetMulticastHops(s->socket, family, 2) != 0) {
      koxLog(1, "%s - setting multicast hops failed - %d", kConnectFn,
             plat::NetLastError());
    }
    if (family == plat::kFamilyIPv6 &&
        plat::SetMulticastLoop(s->socket, false) != 0) {
      koxLog(1, "%s - setting no multicast loop failed - %d", kConnectFn,
             plat::NetLastError());
    }
    return true;
  }
  if (plat::SetBroadcast(s->socket, true) != 0) {
    s->last_error = plat::NetLastError();
    koxLog(1, "%s - setting SO_BROADCAST failed %d", kConnectFn,
           s->last_error.load());
  }
  std::vector<plat::ResolvedAddress> any;
  plat::ResolveHints any_hints;
  any_hints.family = plat::kFamilyIPv4;
  any_hints.socket_type = plat::kSocketDatagram;
  any_hints.flags = plat::kResolveNumericHost | plat::kResolveNumericService;
  if (plat::Resolve("0.0.0.0", "0", any_hints, &any) != 0 ||
      plat::Bind(s->socket, any[0].address.bytes, any[0].length) != 0) {
    s->last_error = plat::NetLastError();
    koxLog(1, "%s - bind failed %d", kConnectFn, s->last_error.load());
    DropSocket(s);
    return false;
  }
  SetFlags(s, KOX_SESS_BROADCAST);
  return true;
}

// Opens the socket when the connection has none. False on failure.
bool OpenConnectionSocket(Connection* s, int family, bool datagram) {
  if (s->socket >= 0) return true;
  s->socket = plat::OpenSocket(
      family, datagram ? plat::kSocketDatagram : plat::kSocketStream);
  if (s->socket < 0) {
    s->last_error = plat::NetLastError();
    koxLog(2, "%s - socket failed %d", kConnectFn, s->last_error.load());
    CountSocketFailure();
    return false;
  }
  CountSocketSuccess();
  koxLog(6,
         datagram ? "%s - new UDP socket fd=%d" : "%s - new TCP socket fd=%d",
         kConnectFn, s->socket);
  return true;
}

// The stream connect itself, waiting up to `timeout` seconds unless
// `async`. 0 connected, 1 pending (async), else the error number.
int ConnectStream(Connection* s, const plat::ResolvedAddress& to, int timeout,
                  bool async, plat::NetEvent* event) {
  if (plat::Connect(s->socket, to.address.bytes, to.length) == 0) return 0;
  int result = plat::NetLastError();
  if (result != plat::kNetWouldBlock) return result;
  if (async) return 1;
  int wait = plat::WaitForEvents(&event, 1, timeout * 1000);
  if (wait == plat::kWaitFailed) {
    koxLog(0, "sockBlockForConnect: WFSO failed %d", plat::NetLastError());
    return plat::kNetInvalid;
  }
  plat::NetworkEvents events;
  if (plat::EnumNetworkEvents(s->socket, event, &events) != 0) {
    result = plat::NetLastError();
    koxLog(0, "sockBlockForConnect: ENE failed %d", result);
    return result;
  }
  if (events.events & plat::kNetEventConnect) return events.connect_error;
  return plat::kNetTimedOut;
}

// The addresses, TCP_NODELAY and the event of a connection whose connect
// finished. False when the socket had to be dropped.
bool FinishConnected(Connection* s, plat::NetEvent* event, bool strict) {
  const bool datagram = HasFlags(s, KOX_SESS_DATAGRAM);
  SetLocalAddress(s);
  sockAddrToText(s->target_address.bytes, s->target_text);
  if (!datagram) {
    std::memcpy(s->peer_text, s->target_text, sizeof s->peer_text);
    if (plat::SetNoDelay(s->socket, true) != 0) {
      if (strict) {
        koxLog(2, "sockConnect: socket disconnected");
        koxLog(2, "sockConnect: setsockopt TCP_NODELAY %d",
               plat::NetLastError());
        s->last_error = plat::kNetConnectionRefused;
        DropSocket(s);
        return false;
      }
      koxLog(0, "sockCompleteConnect: setsockopt TCP_NODELAY %d",
             plat::NetLastError());
    }
  }
  plat::EventSelect(
      s->socket, event,
      plat::kNetEventRead | plat::kNetEventWrite | plat::kNetEventClose);
  ClearFlags(s, KOX_SESS_LISTENING);
  SetFlags(s, KOX_SESS_CONNECTED);
  return true;
}

bool WantsTls(const Connection* s) {
  return !HasAnyFlag(s,
                     KOX_SESS_DATAGRAM | KOX_SESS_RAW | KOX_SESS_TLS_REFUSED) &&
         (Transport().use_tls() == 0 || s->tls.mode != 0);
}

}  // namespace

std::optional<ConnectFailure> LastConnectFailure() {
  const FailedConnect& f = t_failed_connect;
  if (!f.noted) return std::nullopt;
  return ConnectFailure{
      f.host, f.port,
      f.problem != nullptr ? f.problem : plat::NetErrorText(f.error)};
}

void ForgetConnectFailure() { t_failed_connect.noted = false; }

int sockConnect(Connection* s, const char* host, int port, int timeout,
                bool async) {
  if (s == nullptr || host == nullptr || port < 0) {
    koxLog(1, "%s - no session, host or port specified", kConnectFn);
    if (s != nullptr) s->last_error = kSockInvalidArgument;
    return -1;
  }
  const bool datagram = HasFlags(s, KOX_SESS_DATAGRAM);
  plat::ResolveHints hints;
  hints.family = sockFamilyFor(host, HasFlags(s, KOX_SESS_RAW));
  hints.socket_type = datagram ? plat::kSocketDatagram : plat::kSocketStream;
  hints.flags = plat::kResolveAddressConfig | plat::kResolveNumericService;
  std::vector<plat::ResolvedAddress> results;
  if (int rc = plat::Resolve(host, PortText(port).c_str(), hints, &results);
      rc != 0) {
    koxLog(1, "%s - getaddrinfo failed for host %s", kConnectFn, host);
    return ConnectFailed(host, port, rc);
  }
  const plat::ResolvedAddress& first = results.front();
  if (plat::NumericHost(first.address.bytes, s->numeric_host,
                        sizeof s->numeric_host) != 0) {
    koxLog(1,
           "%s - getnameinfo failed to convert IP to readable format for "
           "host %s",
           kConnectFn, host);
    return ConnectFailed(host, port, 0, "its address cannot be read");
  }
  CutScope(s->numeric_host);
  s->connect_flags = s->flags.load();
  s->port = port;
  s->connect_timeout = timeout;

  if (!OpenConnectionSocket(s, first.family, datagram) ||
      (datagram && !PrepareDatagram(s, first.family))) {
    return ConnectFailed(host, port, s->last_error);
  }
  plat::NetEvent* event = ConnectionEvent(s);
  if (event == nullptr) {
    s->last_error = plat::NetLastError();
    DropSocket(s);
    return ConnectFailed(host, port, s->last_error);
  }
  if (timeout > 0) plat::EventSelect(s->socket, event, plat::kNetEventConnect);
  s->target_address = first.address;
  s->peer_address = first.address;

  if (!datagram) {
    int result = ConnectStream(s, first, timeout, async, event);
    if (result == 1) {
      ClearFlags(s, KOX_SESS_LISTENING | KOX_SESS_CONNECTED);
      SetFlags(s, KOX_SESS_CONNECTING);
      return 0;
    }
    if (result != 0) {
      s->last_error = result;
      koxLog(3, "%s - connect to %s %d failed %d", kConnectFn, host, port,
             result);
      DropSocket(s);
      return ConnectFailed(host, port, result);
    }
    ClearFlags(s, KOX_SESS_CONNECTING);
    SetFlags(s, KOX_SESS_ESTABLISHED);
    s->created = s->last_activity = plat::Now();
  }
  if (!FinishConnected(s, event, true)) {
    return ConnectFailed(host, port, s->last_error);
  }
  if (!WantsTls(s)) return 0;

  int rc = Transport().connect(s, timeout);
  if (rc == 7) {
    koxLog(SocketLogLevel(),
           "CONNECT: SSL is most likely not supported by peer %s. "
           "Trying again with QuaRLO.",
           s->target_text);
    return Reconnect(s, ReconnectMode::kPlainRetry);
  }
  if (rc != 0) {
    koxLog(0, "sockConnect - SSL connect to %s failed (%d)", s->target_text,
           rc);
    DropSocket(s);
    s->flags = s->connect_flags;
    return ConnectFailed(host, port, 0,
                         rc == 3 ? "no resources for TLS"
                                 : "the TLS handshake failed or timed out");
  }
  return 0;
}

int Reconnect(Connection* s, ReconnectMode mode) {
  Transport().close(s);
  if (s->socket >= 0 && mode != ReconnectMode::kTls) {
    plat::Shutdown(s->socket, plat::kShutdownBoth);
  }
  DropSocket(s);
  if (s->event != nullptr) s->event->Reset();
  s->flags = s->connect_flags;
  s->last_error = 0;
  s->created = s->last_activity = 0;
  if (mode == ReconnectMode::kTls) {
    s->tls.mode = 1;
  } else {
    // The TLS-refused mark keeps the new connect plain; a connect's own
    // retry takes it off again afterwards.
    SetFlags(s, KOX_SESS_TLS_REFUSED);
  }
  const uint32_t flags_before = s->connect_flags;
  char host[sizeof s->numeric_host];
  std::memcpy(host, s->numeric_host, sizeof host);
  int rc = sockConnect(s, host, s->port, s->connect_timeout, false);
  if (mode == ReconnectMode::kPlainRetry) {
    s->connect_flags = flags_before;
    if (!(flags_before & KOX_SESS_TLS_REFUSED)) {
      ClearFlags(s, KOX_SESS_TLS_REFUSED);
    }
  }
  return rc;
}

void sockCompleteConnect(Connection* s) {
  s->last_error = 0;
  plat::NetworkEvents events;
  if (s->event == nullptr ||
      plat::EnumNetworkEvents(s->socket, s->event, &events) != 0) {
    s->last_error = plat::NetLastError();
    koxLog(0, "sockCompleteConnect: ENE failed %d", s->last_error.load());
    return;
  }
  if (!(events.events & plat::kNetEventConnect)) {
    s->last_error = plat::kNetTimedOut;
    return;
  }
  if (events.connect_error != 0) {
    s->last_error = events.connect_error;
    return;
  }
  ClearFlags(s, KOX_SESS_CONNECTING);
  SetFlags(s, KOX_SESS_ESTABLISHED);
  s->created = s->last_activity = plat::Now();
  FinishConnected(s, s->event, false);
}

// --- listen ------------------------------------------------------------

int SockServer(Connection* s, const char* host, int port) {
  static constexpr char kFn[] = "sockServer";
  if (port < 0) {
    s->last_error = kSockInvalidArgument;
    koxLog(0, "sockServer: invalid port %d", port);
    return -1;
  }
  const bool datagram = HasFlags(s, KOX_SESS_DATAGRAM);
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
        s->last_error = kSockInvalidArgument;
        return -1;
      }
    } else if (const char* probe_port = std::getenv("KOXPROBEPORT");
               probe_port != nullptr) {
      port = SockGetFreePort(family, std::atoi(probe_port), false);
      if (port < 0) {
        koxLog(0, "sockServer: no available ports");
        s->last_error = kSockInvalidArgument;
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
      s->last_error = rc;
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

  if (s->socket < 0) {
    s->socket = plat::OpenSocket(
        local.family, datagram ? plat::kSocketDatagram : plat::kSocketStream);
    if (s->socket < 0) {
      s->last_error = plat::NetLastError();
      koxLog(0, "sockServer: socket failed %d", s->last_error.load());
      CountSocketFailure();
      return -1;
    }
    CountSocketSuccess();
    koxLog(6, "sockServer - new socket %d", s->socket);
  }
  if (plat::SetReuseAddress(s->socket, true) != 0) {
    koxLog(0, "sockServer: failed to set SO_REUSEADDR");
  }
  if (plat::Bind(s->socket, local.address.bytes, local.length) != 0) {
    s->last_error = plat::NetLastError();
    koxLog(0, "sockServer: bind failed %d", s->last_error.load());
    DropSocket(s);
    return -1;
  }
  if (!datagram && plat::Listen(s->socket, plat::MaxListenBacklog()) != 0) {
    s->last_error = plat::NetLastError();
    koxLog(0, "sockServer: listen failed %d", s->last_error.load());
    DropSocket(s);
    return -1;
  }
  int length = 0;
  if (plat::GetSockName(s->socket, &s->local_address, &length) != 0) {
    koxLog(0, "%s - getsockname error %d", kFn, plat::NetLastError());
  }
  if (join_group) {
    koxLog(3, "%s - join multicast group", kFn);
    if (plat::JoinMulticastGroupIPv6(s->socket, group.bytes) != 0) {
      koxLog(0, "%s - setsockopt add membership to multicast group failed",
             kFn);
    }
  }
  s->local_port = plat::AddressPort(s->local_address.bytes);
  sockAddrToText(s->local_address.bytes, s->local_text);
  if (!datagram && plat::SetNoDelay(s->socket, true) != 0) {
    koxLog(2, "sockServer: socket disconnected");
    koxLog(2, "sockServer: setsockopt TCP_NODELAY %d", plat::NetLastError());
    s->last_error = plat::kNetConnectionRefused;
    DropSocket(s);
    return -1;
  }
  plat::NetEvent* event = ConnectionEvent(s);
  if (event == nullptr ||
      plat::EventSelect(
          s->socket, event,
          datagram ? plat::kNetEventRead : plat::kNetEventAccept) != 0) {
    s->last_error = plat::NetLastError();
    koxLog(0, "WSAEventSelect failed:%d", s->last_error.load());
    DropSocket(s);
    return -1;
  }
  if (datagram) {
    if (plat::KeepDatagramReceivesAfterUnreachable(s->socket) == 0) {
      koxLog(2, "WSAIoctl(SIO_UDP_CONNRESET) disabled");
    } else if (plat::NetLastError() == plat::kNetWouldBlock) {
      koxLog(0, "WSAIoctl(SIO_UDP_CONNRESET) Error: WSAEWOULDBLOCK");
    } else {
      koxLog(0, "WSAIoctl(SIO_UDP_CONNRESET) Error: %d", plat::NetLastError());
    }
    ClearFlags(s, KOX_SESS_LISTENING);
    SetFlags(s, KOX_SESS_CONNECTED);
  } else {
    ClearFlags(s, KOX_SESS_CONNECTED);
    SetFlags(s, KOX_SESS_LISTENING);
  }
  s->created = s->last_activity = plat::Now();
  koxLog(3, "%s:%p:%s", kFn, static_cast<void*>(s), s->local_text);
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

int AcceptSocket(Connection* listener, AcceptedSocket* out) {
  if (listener->event != nullptr) listener->event->Reset();
  int length = 0;
  out->socket = plat::Accept(listener->socket, &out->address, &length);
  if (out->socket < 0) {
    if (plat::NetLastError() == plat::kNetWouldBlock) return 0;
    listener->last_error = plat::NetLastError();
    return -1;
  }
  koxLog(6, "sockAccept: new socket fd=%d", out->socket);
  return 1;
}

void AdoptAccepted(Connection* c, const AcceptedSocket& accepted) {
  c->socket = accepted.socket;
  c->flags = KOX_SESS_CONNECTED | KOX_SESS_ESTABLISHED;
  c->peer_address = accepted.address;
  c->target_address = accepted.address;
  c->tls.mode = Client().ssl_mode;
  c->tls.state = kTlsUndecided;
  sockAddrToText(accepted.address.bytes, c->peer_text);
}

bool ActivateAccepted(Connection* c, bool datagram_listener) {
  SetLocalAddress(c);
  if (!datagram_listener) {
    std::memcpy(c->target_text, c->peer_text, sizeof c->target_text);
  }
  if (plat::SetNoDelay(c->socket, true) != 0) {
    koxLog(0, "sockAccept: socket disconnected");
    return false;
  }
  plat::NetEvent* event = ConnectionEvent(c);
  if (event == nullptr ||
      plat::EventSelect(c->socket, event,
                        plat::kNetEventRead | plat::kNetEventWrite |
                            plat::kNetEventClose) != 0) {
    koxLog(0, "WSAEventSelect failed:%d", plat::NetLastError());
    return false;
  }
  c->created = c->last_activity = plat::Now();
  return true;
}

// --- read, write, close --------------------------------------------------

long SockRead(Connection* s, char* at, int room) {
  if (room <= 0) return 1;
  if (s->event != nullptr) s->event->Reset();
  long n;
  if (HasFlags(s, KOX_SESS_DATAGRAM) && !HasFlags(s, KOX_SESS_ESTABLISHED)) {
    int length = plat::AddressLength(s->peer_address.bytes);
    n = plat::RecvFrom(s->socket, at, static_cast<std::size_t>(room),
                       &s->peer_address, &length);
    if (n > 0) sockAddrToText(s->peer_address.bytes, s->peer_text);
  } else {
    n = Transport().read(s, at, static_cast<std::size_t>(room));
  }
  if (n < 0) {
    int error = plat::NetLastError();
    if (error == plat::kNetWouldBlock) return 0;
    s->last_error = error;
    return -2;
  }
  if (n == 0) {
    koxLog(s->trace_level + 2, "sockRead: disconnected");
    return -2;
  }
  s->last_activity = plat::Now();
  return n;
}

namespace {

// Writes what is left of the pieces from `*first` on, advancing them:
// the count written by one call, or -1 (last error of the system).
long WriteOnce(Connection* s, WritePiece* pieces, int count, int* first) {
  while (*first < count && pieces[*first].count == 0) ++*first;
  if (*first >= count) return 0;
  long n;
  if (count - *first > 1 && PlainTransportWrite()) {
    plat::SendPiece send[plat::kMaxSendPieces];
    int used = 0;
    for (int i = *first; i < count && used < plat::kMaxSendPieces; ++i) {
      send[used++] = plat::SendPiece{pieces[i].bytes, pieces[i].count};
    }
    n = plat::SendPieces(s->socket, send, used);
  } else {
    n = Transport().write(s, pieces[*first].bytes, pieces[*first].count);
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

}  // namespace

long SockWritePieces(Connection* s, const WritePiece* given, int count,
                     int64_t give_up_seconds) {
  std::size_t total = 0;
  WritePiece pieces[plat::kMaxSendPieces];
  if (count < 0 || count > plat::kMaxSendPieces) return -1;
  for (int i = 0; i < count; ++i) {
    pieces[i] = given[i];
    total += given[i].count;
  }
  if (!HasFlags(s, KOX_SESS_ESTABLISHED)) {
    // Datagrams go out whole, one piece after the other.
    for (int i = 0; i < count; ++i) {
      long n = plat::SendTo(s->socket, pieces[i].bytes, pieces[i].count,
                            s->target_address.bytes,
                            plat::AddressLength(s->target_address.bytes));
      if (n < 0) {
        s->last_error = plat::NetLastError();
        koxLog(1, "sockWrite Failed: %p %s %d", static_cast<void*>(s),
               s->target_text, s->last_error.load());
        return -1;
      }
    }
    s->last_activity = plat::Now();
    return static_cast<long>(total);
  }
  int first = 0;
  std::size_t left = total;
  int64_t last_progress = WriteClockMs();
  const int64_t limit_ms =
      (give_up_seconds > 0 ? give_up_seconds : kDefaultWriteTimeoutSeconds) *
      1000;
  while (left > 0) {
    long n = WriteOnce(s, pieces, count, &first);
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
          s->last_error = plat::kNetTimedOut;
          koxLog(1,
                 "sockWrite Failed: %p %s %d (rc = %ld, sfd = %d, lenleft "
                 "= %ld) no progress for %ld seconds",
                 static_cast<void*>(s), s->target_text, plat::kNetTimedOut, n,
                 s->socket, static_cast<long>(left),
                 static_cast<long>(limit_ms / 1000));
          sockCloseErr(s, "write timed out");
          return -1;
        }
        plat::OweWriteNotification(s->event);
        plat::WaitWritable(s->socket, kWriteRetryMs);
        continue;
      }
      s->last_error = error;
      koxLog(1,
             "sockWrite Failed: %p %s %d (rc = %ld, sfd = %d, lenleft = "
             "%ld)",
             static_cast<void*>(s), s->target_text, error, n, s->socket,
             static_cast<long>(left));
      return -1;
    }
    koxLog(1, "sockWrite disconnect: %s ", s->target_text);
    return -1;
  }
  s->last_activity = plat::Now();
  return static_cast<long>(total);
}

long SockWrite(Connection* s, const void* bytes, std::size_t count,
               int64_t give_up_seconds) {
  WritePiece piece{bytes, count};
  return SockWritePieces(s, &piece, 1, give_up_seconds);
}

bool ClosesGracefully(const Connection* s, uint32_t flags) {
  return s->socket >= 0 && !(flags & KOX_SESS_ABORTIVE) &&
         (flags & KOX_SESS_ESTABLISHED) &&
         !(flags & (KOX_SESS_ERROR | KOX_SESS_DATAGRAM | KOX_SESS_RAW));
}

void SockClose(Connection* s, uint32_t flags) {
  if (s->socket < 0) {
    Transport().close(s);
  } else {
    koxLog(SocketLogLevel(), "%s:%p:%s", "sockClose", static_cast<void*>(s),
           s->local_text);
    if (flags & KOX_SESS_ABORTIVE) {
      if (plat::SetLinger(s->socket, true, 0) != 0) {
        koxLog(1, "%s - Unable to set SO_LINGER before closing socket",
               "sockClose");
      }
    } else if (ClosesGracefully(s, flags)) {
      plat::Shutdown(s->socket, plat::kShutdownBoth);
    }
    Transport().close(s);
    koxLog(6, "sockClose - closesocket %d", s->socket);
    DropSocket(s);
  }
  delete s->event;
  s->event = nullptr;
}

bool OpenConnection(Connection* c, int trace_level) {
  c->trace_level = trace_level;
  return ConnectionEvent(c) != nullptr;
}

void NoteActivity(Connection* c, int64_t when) { c->last_activity = when; }

void SetLastError(Connection* c, int error) { c->last_error = error; }

void SetDatagram(Connection* c, int value) {
  SetFlags(c, KOX_SESS_DATAGRAM);
  c->datagram_value = value;
}

void SetTraceLevel(Connection* c, int level) { c->trace_level = level; }

void SetTarget(Connection* c, const void* address, const char* text) {
  std::memcpy(&c->target_address, address, sizeof c->target_address);
  std::snprintf(c->target_text, sizeof c->target_text, "%s", text);
}

void SetConnectTimeout(Connection* c, int seconds) {
  c->connect_timeout = seconds;
}

}  // namespace kox
