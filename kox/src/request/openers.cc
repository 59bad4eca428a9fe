// The session openers and the one-shot requests: to a host, to a bus
// address through the controller (with the short-lived name cache), and
// to the robot's own services.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "client/client.h"
#include "kox/log.h"
#include "kox/status.h"
#include "platform/time.h"
#include "request/request.h"
#include "session/session.h"

namespace kox {
namespace {

// Seconds the TLS proof of a new service session may take.
constexpr int kProofSeconds = 10;
// A name must be shorter than this to be cached, leaving room for its terminator.
constexpr std::size_t kCacheNameSize = 512;
// This also sizes each ip buffer the resolver fills, so the whole-array copies below always fit.
constexpr std::size_t kCacheAddressSize = 256;

// The last bus address resolved through the controller.
struct NameCache {
  char name[kCacheNameSize];
  char address[kCacheAddressSize];
  int port;
  int64_t looked_up;  // seconds; 0: invalid
};
// Zero-initialized, so looked_up starts at 0 and the first resolve goes to the controller.
NameCache g_name_cache = {};

// Resolves a bus address through the cache or the controller; 0 with the
// address and port, else the look-up's status.
int ResolveName(const char* name, int64_t now, char (&ip)[kCacheAddressSize],
                int* port) {
  // The lock is held across the controller look-up as well, so concurrent resolves wait for one
  // another instead of interleaving writes to the cache.
  std::scoped_lock lock(ClientLock(ClientLockId::kNameCache));
  NameCache& cache = g_name_cache;
  // A hit needs a valid entry, an age of at most kNameCacheSeconds and the same name. For an entry
  // looked up at 100, a call at 105 hits and one at 106 looks up again.
  if (cache.looked_up != 0 && now - cache.looked_up <= kNameCacheSeconds &&
      std::strcmp(cache.name, name) == 0) {
    std::memcpy(ip, cache.address, sizeof ip);
    *port = cache.port;
    return KOX_OK;
  }
  // Invalidated before the look-up writes into the cache's address and port, so a failed look-up
  // leaves no half-written entry marked valid.
  cache.looked_up = 0;
  int rc = GetNameToIp(name, cache.address, sizeof cache.address, &cache.port);
  if (rc != KOX_OK) {
    koxLog(4, "koxNamedSession: failed lookup %s (%d)", name, rc);
    return rc;
  }
  // A name too long for the cache is resolved every time.
  if (std::strlen(name) < sizeof cache.name) {
    std::strcpy(cache.name, name);
    cache.looked_up = now;
  }
  std::memcpy(ip, cache.address, sizeof ip);
  *port = cache.port;
  return KOX_OK;
}

}  // namespace

void InvalidateNameCache() {
  std::scoped_lock lock(ClientLock(ClientLockId::kNameCache));
  g_name_cache.looked_up = 0;
}

KoxSession* ServiceSession(const char* host, int port) {
  KoxSession* s = ConnectedSession(host, port);
  if (s == nullptr) return nullptr;
  // Under TLS the new session must answer "_status" within kProofSeconds, and SessionRequest may
  // reconnect it under TLS on the way. On failure the session is freed and nullptr is returned.
  if (SslMode() > 0 &&
      SessionRequest(s, "_status", nullptr, nullptr, kProofSeconds) != KOX_OK) {
    FreeSession(s);
    return nullptr;
  }
  return s;
}

KoxSession* SpoolerSession() {
  const ClientValues& values = ClientState();
  return ServiceSession(values.spooler_address, values.spooler_port);
}

KoxSession* ConnectedSession(const char* host, int port) {
  KoxSession* s = SessionNew();
  if (s == nullptr) return nullptr;
  if (SessionConnect(s, host, port, kConnectSeconds, false) != 0) {
    // The error code is read before FreeSession, while the connection still exists.
    koxLog(0, "koxSession - failed to connect session to %s:%d, error code %d",
           host != nullptr ? host : "", port, s->conn.last_error());
    FreeSession(s);
    return nullptr;
  }
  return s;
}

KoxSession* ListeningSession(int port) {
  KoxSession* s = SessionNew();
  if (s == nullptr) return nullptr;
  const ClientValues& values = ClientState();
  if (values.strict_binding == 0) {
    if (SessionListen(s, nullptr, port) != 0) {
      koxLog(0,
             "koxSession - failed to create server session on port %d, "
             "error code %d",
             port, s->conn.last_error());
      FreeSession(s);
      return nullptr;
    }
  } else if (SessionListen(s, values.controller_address, port) != 0) {
    koxLog(0,
           "koxSession - failed to create server session on %s:%d, error "
           "code %d",
           values.controller_address, port, s->conn.last_error());
    FreeSession(s);
    return nullptr;
  }
  return s;
}

int RequestWithAddress(const char* address, const char* host, int port,
                       const char* cmd, PDS* args, PDS** out, int timeout) {
  // Cleared first, so every early return leaves the caller a null reply.
  if (out != nullptr) *out = nullptr;
  // Held in a UniqueSession, so no return path frees the session by hand.
  UniqueSession s(SessionNew());
  if (s == nullptr) {
    koxLog(0, "koxRequest: could not create new session");
    return KOX_COMM_ERROR;
  }
  // A port of zero or below means the session's own local port.
  if (port <= 0) port = s->conn.local_port();
  // A bus address that cannot be stored ends the request with KOX_OUT_OF_RESOURCES before any
  // connect.
  if (address != nullptr && !s->SetBusAddress(address)) {
    return KOX_OUT_OF_RESOURCES;
  }
  if (SessionConnect(s.get(), host, port, timeout, false) != 0) {
    koxLog(2, "koxRequest: SessionConnect failed: %s %s:%d",
           address != nullptr ? address : "-", host != nullptr ? host : "",
           port);
    return KOX_COMM_ERROR;
  }
  return SessionRequest(s.get(), cmd, args, out, timeout);
}

KoxSession* NamedSession(const char* address) {
  if (address == nullptr) return nullptr;
  // The time is taken once and serves both as the age check and as the stamp of a new cache entry.
  const int64_t now = plat::Now();
  KoxSession* s = SessionNew();
  if (s == nullptr) {
    koxLog(0, "koxNamedSession: could not create new session");
    return nullptr;
  }
  char ip[kCacheAddressSize];
  int port = 0;
  // The address is copied out under the lock, so ip stays valid even after another thread
  // refreshes the cache.
  if (ResolveName(address, now, ip, &port) != KOX_OK) {
    FreeSession(s);
    return nullptr;
  }
  if (!s->SetBusAddress(address)) {
    FreeSession(s);
    return nullptr;
  }
  if (SessionConnect(s, ip, port, kConnectSeconds, false) != 0) {
    koxLog(4, "koxNamedSession: failed to connect session to %s:%d %d", ip,
           port, s->conn.last_error());
    FreeSession(s);
    // A failed connect forgets the cached name, so the next call asks the controller again rather
    // than reusing the same address for up to kNameCacheSeconds.
    InvalidateNameCache();
    return nullptr;
  }
  return s;
}

int NamedRequest(const char* address, const char* cmd, PDS* args, PDS** out,
                 int timeout) {
  if (out != nullptr) *out = nullptr;
  // One session per request: it is freed after the single SessionRequest whatever the result, and
  // having no session at all gives KOX_COMM_ERROR.
  KoxSession* s = NamedSession(address);
  if (s == nullptr) return KOX_COMM_ERROR;
  int rc = SessionRequest(s, cmd, args, out, timeout);
  FreeSession(s);
  return rc;
}

}  // namespace kox
