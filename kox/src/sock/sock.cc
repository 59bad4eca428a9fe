#include "sock/sock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "kox/log.h"
#include "platform/time.h"
#include "session/hooks.h"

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

// Closes the session's socket without any protocol step: unbinds the
// event, closes, socket -1.
void DropSocket(KoxSession* s) {
  if (s->socket < 0) return;
  if (s->event != nullptr) plat::EventSelect(s->socket, s->event, 0);
  plat::CloseSocket(s->socket);
  s->socket = -1;
}

void CutScope(char* host) {
  char* percent = std::strchr(host, '%');
  if (percent != nullptr) *percent = '\0';
}

std::string PortText(int port) { return std::to_string(port); }

void SetLocalAddress(KoxSession* s) {
  int length = 0;
  if (plat::GetSockName(s->socket, &s->local_address, &length) == 0) {
    s->local_port = plat::AddressPort(s->local_address.bytes);
  }
  sockAddrToText(s->local_address.bytes, s->local_text);
}

}  // namespace

void SetSockWriteClockForTest(int64_t (*now_ms)()) {
  g_write_clock.store(now_ms, std::memory_order_relaxed);
}

plat::NetEvent* SessionEvent(KoxSession* s) {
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

void sockCloseErr(KoxSession* s, const char* reason) {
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

int sockConnect(KoxSession* s, const char* host, int port, int timeout,
                bool async) {
  static constexpr char kFn[] = "sockConnect";
  if (s == nullptr || host == nullptr || port < 0) {
    koxLog(1, "%s - no session, host or port specified", kFn);
    if (s != nullptr) s->last_error = kSockInvalidArgument;
    return -1;
  }
  const bool datagram = HasFlags(s, KOX_SESS_DATAGRAM);
  plat::ResolveHints hints;
  hints.family = sockFamilyFor(host, HasFlags(s, KOX_SESS_RAW));
  hints.socket_type = datagram ? plat::kSocketDatagram : plat::kSocketStream;
  hints.flags = plat::kResolveAddressConfig | plat::kResolveNumericService;
  std::vector<plat::ResolvedAddress> results;
  if (plat::Resolve(host, PortText(port).c_str(), hints, &results) != 0) {
    koxLog(1, "%s - getaddrinfo failed for host %s", kFn, host);
    return -1;
  }
  const plat::ResolvedAddress& first = results.front();
  if (plat::NumericHost(first.address.bytes, s->numeric_host,
                        sizeof s->numeric_host) != 0) {
    koxLog(1,
           "%s - getnameinfo failed to convert IP to readable format for "
           "host %s",
           kFn, host);
    return -1;
  }
  CutScope(s->numeric_host);
  s->connect_flags = s->flags.load();
  s->port = port;
  s->connect_timeout = timeout;

  bool tls_tried = false;
  for (;;) {
    if (s->socket < 0) {
      s->socket = plat::OpenSocket(
          first.family, datagram ? plat::kSocketDatagram : plat::kSocketStream);
      if (s->socket < 0) {
        s->last_error = plat::NetLastError();
        koxLog(2, "%s - socket failed %d", kFn, s->last_error.load());
        CountSocketFailure();
        return -1;
      }
      CountSocketSuccess();
      koxLog(
          6,
          datagram ? "%s - new UDP socket fd=%d" : "%s - new TCP socket fd=%d",
          kFn, s->socket);
    }
    if (datagram && !HasFlags(s, KOX_SESS_BROADCAST)) {
      if (first.family == plat::kFamilyIPv4) {
        if (plat::SetBroadcast(s->socket, true) != 0) {
          s->last_error = plat::NetLastError();
          koxLog(1, "%s - setting SO_BROADCAST failed %d", kFn,
                 s->last_error.load());
        }
        std::vector<plat::ResolvedAddress> any;
        plat::ResolveHints any_hints;
        any_hints.family = plat::kFamilyIPv4;
        any_hints.socket_type = plat::kSocketDatagram;
        any_hints.flags =
            plat::kResolveNumericHost | plat::kResolveNumericService;
        if (plat::Resolve("0.0.0.0", "0", any_hints, &any) != 0 ||
            plat::Bind(s->socket, any[0].address.bytes, any[0].length) != 0) {
          s->last_error = plat::NetLastError();
          koxLog(1, "%s - bind failed %d", kFn, s->last_error.load());
          DropSocket(s);
          return -1;
        }
        SetFlags(s, KOX_SESS_BROADCAST);
      } else {
        if (plat::SetMulticastHops(s->socket, first.family, 2) != 0) {
          koxLog(1, "%s - setting multicast hops failed - %d", kFn,
                 plat::NetLastError());
        }
        if (first.family == plat::kFamilyIPv6 &&
            plat::SetMulticastLoop(s->socket, false) != 0) {
          koxLog(1, "%s - setting no multicast loop failed - %d", kFn,
                 plat::NetLastError());
        }
      }
    }
    plat::NetEvent* event = SessionEvent(s);
    if (event == nullptr) {
      s->last_error = plat::NetLastError();
      DropSocket(s);
      return -1;
    }
    if (timeout > 0)
      plat::EventSelect(s->socket, event, plat::kNetEventConnect);
    s->target_address = first.address;
    s->peer_address = first.address;

    if (!datagram) {
      int result = 0;
      if (plat::Connect(s->socket, first.address.bytes, first.length) != 0) {
        result = plat::NetLastError();
        if (result == plat::kNetWouldBlock) {
          if (async) {
            ClearFlags(s, KOX_SESS_LISTENING | KOX_SESS_CONNECTED);
            SetFlags(s, KOX_SESS_CONNECTING);
            return 0;
          }
          int wait = plat::WaitForEvents(&event, 1, timeout * 1000);
          if (wait == plat::kWaitFailed) {
            result = plat::kNetInvalid;
            koxLog(0, "sockBlockForConnect: WFSO failed %d",
                   plat::NetLastError());
          } else {
            plat::NetworkEvents events;
            if (plat::EnumNetworkEvents(s->socket, event, &events) != 0) {
              result = plat::NetLastError();
              koxLog(0, "sockBlockForConnect: ENE failed %d", result);
            } else if (events.events & plat::kNetEventConnect) {
              result = events.connect_error;
            } else {
              result = plat::kNetTimedOut;
            }
          }
        }
      }
      if (result != 0) {
        s->last_error = result;
        koxLog(3, "%s - connect to %s %d failed %d", kFn, host, port, result);
        DropSocket(s);
        return -1;
      }
      ClearFlags(s, KOX_SESS_CONNECTING);
      SetFlags(s, KOX_SESS_ESTABLISHED);
      s->created = s->last_activity = plat::Now();
    }

    SetLocalAddress(s);
    sockAddrToText(s->target_address.bytes, s->target_text);
    if (!datagram) {
      std::memcpy(s->peer_text, s->target_text, sizeof s->peer_text);
      if (plat::SetNoDelay(s->socket, true) != 0) {
        koxLog(2, "sockConnect: socket disconnected");
        koxLog(2, "sockConnect: setsockopt TCP_NODELAY %d",
               plat::NetLastError());
        s->last_error = plat::kNetConnectionRefused;
        DropSocket(s);
        return -1;
      }
    }
    plat::EventSelect(
        s->socket, event,
        plat::kNetEventRead | plat::kNetEventWrite | plat::kNetEventClose);
    ClearFlags(s, KOX_SESS_LISTENING);
    SetFlags(s, KOX_SESS_CONNECTED);

    if (!HasAnyFlag(s,
                    KOX_SESS_DATAGRAM | KOX_SESS_RAW | KOX_SESS_TLS_REFUSED) &&
        !tls_tried && (SessionHooks().tls.use_tls() == 0 || s->tls_mode != 0)) {
      tls_tried = true;
      int rc = SessionHooks().tls.connect(s, timeout);
      if (rc == 7) {
        plat::Shutdown(s->socket, plat::kShutdownBoth);
        DropSocket(s);
        event->Reset();
        s->flags = s->connect_flags;
        s->last_error = 0;
        s->created = s->last_activity = 0;
        koxLog(SocketLogLevel(),
               "CONNECT: SSL is most likely not supported by peer %s. "
               "Trying again with QuaRLO.",
               s->target_text);
        continue;
      }
      if (rc != 0) {
        koxLog(0, "sockConnect - SSL connect to %s failed (%d)", s->target_text,
               rc);
        DropSocket(s);
        s->flags = s->connect_flags;
        return -1;
      }
    }
    return 0;
  }
}

void sockCompleteConnect(KoxSession* s) {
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
  SetLocalAddress(s);
  sockAddrToText(s->target_address.bytes, s->target_text);
  if (!HasFlags(s, KOX_SESS_DATAGRAM)) {
    std::memcpy(s->peer_text, s->target_text, sizeof s->peer_text);
  }
  if (plat::SetNoDelay(s->socket, true) != 0) {
    koxLog(0, "sockCompleteConnect: setsockopt TCP_NODELAY %d",
           plat::NetLastError());
  }
  plat::EventSelect(
      s->socket, s->event,
      plat::kNetEventRead | plat::kNetEventWrite | plat::kNetEventClose);
  ClearFlags(s, KOX_SESS_LISTENING);
  SetFlags(s, KOX_SESS_CONNECTED);
}

// --- listen ------------------------------------------------------------

int SockServer(KoxSession* s, const char* host, int port) {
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
  plat::NetEvent* event = SessionEvent(s);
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

int sockAccept(KoxSession* listener) {
  if (listener->event != nullptr) listener->event->Reset();
  plat::SocketAddress address{};
  int length = 0;
  plat::Socket fd = plat::Accept(listener->socket, &address, &length);
  if (fd < 0) {
    if (plat::NetLastError() == plat::kNetWouldBlock) return 0;
    listener->last_error = plat::NetLastError();
    return -1;
  }
  koxLog(6, "sockAccept: new socket fd=%d", fd);
  KoxSession* session = SessionNew();
  if (session == nullptr) {
    koxLog(2, "sockAccept: koxSessionNew failed");
    plat::CloseSocket(fd);
    return -1;
  }
  session->socket = fd;
  session->flags = KOX_SESS_CONNECTED | KOX_SESS_ESTABLISHED;
  session->peer_address = address;
  session->target_address = address;
  session->tls_mode = Client().ssl_mode;
  session->tls_state = kTlsUndecided;
  sockAddrToText(address.bytes, session->peer_text);
  if (listener->accept_callback != nullptr &&
      listener->accept_callback(session) == 0) {
    koxLog(2, "sockAccept: new session removed");
    FreeSession(session);
    return -1;
  }
  SetLocalAddress(session);
  if (!HasFlags(listener, KOX_SESS_DATAGRAM)) {
    std::memcpy(session->target_text, session->peer_text,
                sizeof session->target_text);
  }
  if (plat::SetNoDelay(fd, true) != 0) {
    koxLog(0, "sockAccept: socket disconnected");
    FreeSession(session);
    return -1;
  }
  plat::NetEvent* event = SessionEvent(session);
  if (event == nullptr ||
      plat::EventSelect(fd, event,
                        plat::kNetEventRead | plat::kNetEventWrite |
                            plat::kNetEventClose) != 0) {
    koxLog(0, "WSAEventSelect failed:%d", plat::NetLastError());
    FreeSession(session);
    return -1;
  }
  if (KoxSession* previous = listener->new_connection; previous != nullptr) {
    koxLog(6,
           "sockAccept: koxs->newcon already set! new %p fd=%d prev %p fd=%d",
           static_cast<void*>(session), fd, static_cast<void*>(previous),
           previous->socket);
    // Nobody took the previous connection and nothing else refers to it.
    listener->new_connection = nullptr;
    FreeSession(previous);
  }
  listener->new_connection = session;
  int64_t now = plat::Now();
  session->created = session->last_activity = now;
  listener->last_activity = now;
  koxLog(6, "sockAccept: new session koxs=%p new=%p fd=%d %s<-%s",
         static_cast<void*>(listener), static_cast<void*>(session), fd,
         session->local_text, session->peer_text);
  return 0;
}

// --- read, write, close --------------------------------------------------

int RingRoom(const KoxSession* s) {
  // Behind a read position that lies beyond the write position only the
  // gap up to it is free; one byte stays unused there so that a full ring
  // never looks empty.
  if (s->ring_read > s->ring_write) {
    return s->ring_read - s->ring_write - 1;
  }
  return s->ring_size - s->ring_write;
}

long SockRead(KoxSession* s) {
  int room = RingRoom(s);
  if (room <= 0) return 1;
  if (s->event != nullptr) s->event->Reset();
  char* at = s->ring_ptr + s->ring_write;
  long n;
  if (HasFlags(s, KOX_SESS_DATAGRAM) && !HasFlags(s, KOX_SESS_ESTABLISHED)) {
    int length = plat::AddressLength(s->peer_address.bytes);
    n = plat::RecvFrom(s->socket, at, static_cast<std::size_t>(room),
                       &s->peer_address, &length);
    if (n > 0) sockAddrToText(s->peer_address.bytes, s->peer_text);
  } else {
    n = SessionHooks().tls.read(s, at, static_cast<std::size_t>(room));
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
  s->ring_write += static_cast<int32_t>(n);
  if (s->ring_write >= s->ring_size && s->ring_read != 0) s->ring_write = 0;
  s->last_activity = plat::Now();
  return n;
}

long SockWrite(KoxSession* s, const void* bytes, std::size_t count) {
  if (HasFlags(s, KOX_SESS_ESTABLISHED)) {
    const char* p = static_cast<const char*>(bytes);
    std::size_t left = count;
    int64_t last_progress = WriteClockMs();
    const int64_t limit_ms =
        (s->timeout > 0 ? s->timeout : kDefaultWriteTimeoutSeconds) * 1000;
    while (left > 0) {
      long n = SessionHooks().tls.write(s, p, left);
      if (n > 0) {
        p += n;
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
  } else {
    long n = plat::SendTo(s->socket, bytes, count, s->target_address.bytes,
                          plat::AddressLength(s->target_address.bytes));
    if (n < 0) {
      s->last_error = plat::NetLastError();
      koxLog(1, "sockWrite Failed: %p %s %d", static_cast<void*>(s),
             s->target_text, s->last_error.load());
      return -1;
    }
  }
  s->last_activity = plat::Now();
  return static_cast<long>(count);
}

void SockClose(KoxSession* s, uint32_t flags) {
  if (s->socket < 0) {
    SessionHooks().tls.close(s);
  } else {
    koxLog(SocketLogLevel(), "%s:%p:%s", "sockClose", static_cast<void*>(s),
           s->local_text);
    if (flags & KOX_SESS_ABORTIVE) {
      if (plat::SetLinger(s->socket, true, 0) != 0) {
        koxLog(1, "%s - Unable to set SO_LINGER before closing socket",
               "sockClose");
      }
    } else if ((flags & KOX_SESS_ESTABLISHED) &&
               !(flags & (KOX_SESS_ERROR | KOX_SESS_DATAGRAM | KOX_SESS_RAW))) {
      SessionHooks().request.send(s, "_close", nullptr);
      plat::Shutdown(s->socket, plat::kShutdownBoth);
    }
    SessionHooks().tls.close(s);
    koxLog(6, "sockClose - closesocket %d", s->socket);
    DropSocket(s);
  }
  delete s->event;
  s->event = nullptr;
}

}  // namespace kox
