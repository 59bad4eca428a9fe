// Requests and their replies: the synchronous request with its single
// retry, the asynchronous request and connect, the one-shot requests to a
// host or to a bus address (with the short-lived name cache) and the
// session openers.
#include "request/request.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "client/client.h"
#include "frame/frame.h"
#include "init/init.h"
#include "kox/frame.h"
#include "kox/log.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "platform/net.h"
#include "platform/time.h"
#include "session/hooks.h"
#include "session/session.h"
#include "sock/sock.h"
#include "status/status.h"

namespace kox {
namespace {

// Seconds within which a renewed identity counts as fresh (another thread
// just logged in).
constexpr int64_t kFreshIdentitySeconds = 5;
// Seconds the TLS proof of a new service session may take.
constexpr int kProofSeconds = 10;
constexpr std::size_t kCacheNameSize = 512;
constexpr std::size_t kCacheAddressSize = 256;

// The last bus address resolved through the controller.
struct NameCache {
  char name[kCacheNameSize];
  char address[kCacheAddressSize];
  int port;
  int64_t looked_up;  // seconds; 0: invalid
};
NameCache g_name_cache = {};

bool HoldsIdentity() {
  std::scoped_lock lock(ClientLock(ClientLockId::kSessionIdentity));
  return Client().sid != nullptr;
}

// Whether a refusal with `status` still needs a login once this thread
// holds the login lock: another thread may have logged in meanwhile.
bool LoginNeeded(int status) {
  std::scoped_lock lock(ClientLock(ClientLockId::kSessionIdentity));
  const KoxClient& client = Client();
  switch (status) {
    case KOX_PERMISSION_DENIED:
      return client.sid == nullptr;
    case KOX_SID_EXPIRED:
      return client.sid == nullptr ||
             plat::Now() - client.sid_time >= kFreshIdentitySeconds;
    default:
      return true;
  }
}

// True when a refusal with `status` calls for a new identity.
bool IdentityRefused(int status, bool had_identity) {
  const KoxClient& client = Client();
  if (client.role != KOX_ROLE_PROBE && client.role != KOX_ROLE_CONTROLLER) {
    return false;
  }
  if (client.checkin_state != KOX_CHECKIN_DONE) return false;
  return (status == KOX_PERMISSION_DENIED && !had_identity) ||
         status == KOX_SID_EXPIRED || status == KOX_INVALID_SESSION_IDENTITY;
}

// Runs the login for a refused identity; its status.
int Relogin(int status) {
  std::scoped_lock lock(ClientLock(ClientLockId::kLogin));
  if (!LoginNeeded(status)) return KOX_OK;
  return Client().role == KOX_ROLE_CONTROLLER ? ControllerLogin()
                                              : ProbeLogin();
}

// Drops the connection and connects again to the same host and port, now
// asking for TLS. True when connected.
bool ReconnectWithTls(KoxSession* s) {
  SessionHooks().tls.close(s);
  if (s->socket >= 0) {
    if (s->event != nullptr) plat::EventSelect(s->socket, s->event, 0);
    plat::CloseSocket(s->socket);
    s->socket = -1;
  }
  if (s->event != nullptr) s->event->Reset();
  s->flags = s->connect_flags;
  s->next_seq = 0;
  s->last_seq = 0;
  s->tls_mode = 1;
  // Bytes and messages of the old connection mean nothing on the new one.
  koxMsgFree(s->in_progress);
  s->in_progress = nullptr;
  while (KoxMessage* stale = TakeMessage(s)) koxMsgFree(stale);
  s->ring_read = 0;
  s->ring_write = 0;
  s->expected = 0;
  s->parse_state = HasFlags(s, KOX_SESS_RAW) ? kParseRaw : kParseLine;
  char host[sizeof s->numeric_host];
  std::memcpy(host, s->numeric_host, sizeof host);
  return sockConnect(s, host, s->port, s->connect_timeout, false) == 0;
}

// Arms the reply deadline of an asynchronous call begun at `start`.
void ArmDeadline(KoxSession* s, int64_t start, int timeout) {
  if (timeout > 0) {
    s->reply_deadline = start + timeout;
    s->reply_awaited = start;
  } else {
    s->reply_awaited = 0;
  }
}

// Resolves a bus address through the cache or the controller; 0 with the
// address and port, else the look-up's status.
int ResolveName(const char* name, int64_t now, char (&ip)[kCacheAddressSize],
                int* port) {
  std::scoped_lock lock(ClientLock(ClientLockId::kNameCache));
  NameCache& cache = g_name_cache;
  if (cache.looked_up != 0 && now - cache.looked_up <= kNameCacheSeconds &&
      std::strcmp(cache.name, name) == 0) {
    std::memcpy(ip, cache.address, sizeof ip);
    *port = cache.port;
    return KOX_OK;
  }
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

// koxSession's listening form, and koxSessionServer(Strict).
int Listen(KoxSession* s, const char* host, int port) {
  if (host == nullptr) {
    koxLog(3, "%s - port = %d", "koxSessionServer", port);
  } else {
    koxLog(3, "%s - host %s, port = %d", "koxSessionServerStrict", host, port);
  }
  Seams().tls_server_setup();
  return SockServer(s, host, port);
}

// The connect of the service openers: a session connected within 15
// seconds and, under TLS, proved with "_status"; NULL on failure.
KoxSession* ServiceSession(const char* host, int port) {
  KoxSession* s = ConnectedSession(host, port);
  if (s == nullptr) return nullptr;
  if (Client().ssl_mode > 0 &&
      SessionRequest(s, "_status", nullptr, nullptr, kProofSeconds) != KOX_OK) {
    FreeSession(s);
    return nullptr;
  }
  return s;
}

}  // namespace

void InvalidateNameCache() {
  std::scoped_lock lock(ClientLock(ClientLockId::kNameCache));
  g_name_cache.looked_up = 0;
}

int SessionRequest(KoxSession* s, const char* cmd, PDS* args, PDS** out,
                   int timeout) {
  if (out != nullptr) *out = nullptr;
  if (s == nullptr) return KOX_ERROR;
  s->timeout = timeout;
  s->reply_awaited = 0;
  bool retry_left = true;
  for (;;) {
    const bool had_identity = HoldsIdentity();
    int rc = SendRequest(s, cmd, args);
    if (rc != KOX_OK) return rc;
    KoxMessage* reply = nullptr;
    if (koxSessionWaitMsg(s, timeout, &reply) != KOX_WAIT_MESSAGE ||
        reply == nullptr) {
      koxMsgFree(reply);
      return KOX_COMM_ERROR;
    }
    if (reply->mtype[0] != '2') {
      koxLog(2,
             "koxSessionRequest: received wrong message type %s (from:%s, "
             "cmd:%s, seq(got:%d,expected:%d))",
             reply->mtype, reply->peer_text,
             reply->cmd != nullptr ? reply->cmd : "", reply->seq, s->last_seq);
      koxMsgFree(reply);
      return KOX_COMM_ERROR;
    }
    if (reply->seq != s->last_seq) {
      koxLog(2,
             "koxSessionRequest: received wrong sequence got:%d , expected:%d",
             reply->seq, s->last_seq);
      koxMsgFree(reply);
      return KOX_COMM_ERROR;
    }
    // A reply without a status answers nothing: it must not pass for any
    // outcome the caller could act on.
    if (reply->header == nullptr || _pdsSearch(reply->header, "status", nullptr,
                                               nullptr, nullptr) == nullptr) {
      koxLog(2, "koxSessionRequest: reply without status (seq %d)", reply->seq);
      koxMsgFree(reply);
      return KOX_COMM_ERROR;
    }
    const int status = reply->status;

    if (status == KOX_SSL_REQUIRED && retry_left && Client().ssl_mode <= 1) {
      retry_left = false;
      koxMsgFree(reply);
      koxLog(2, "koxSessionRequest: reconnecting to host=%s/%d using SSL",
             s->numeric_host, s->port);
      if (ReconnectWithTls(s)) continue;
      koxLog(0, "koxSessionRequest: reconnect to host=%s/%d FAILED: %s",
             s->numeric_host, s->port, StatusText(KOX_ERROR));
      return KOX_SSL_REQUIRED;
    }

    if (IdentityRefused(status, had_identity)) {
      const char* prid = Client().prid;
      koxLog(2, "koxSessionRequest - get SID for the probe %s",
             prid != nullptr ? prid : "<unknown>");
      if (retry_left) {
        int login = Relogin(status);
        if (login == KOX_OK || login == KOX_COMM_ERROR) {
          retry_left = false;
          koxMsgFree(reply);
          continue;
        }
      }
    }

    if (out != nullptr) {
      *out = reply->data;
      reply->data = nullptr;
    }
    koxMsgFree(reply);
    return status;
  }
}

KoxSession* ConnectedSession(const char* host, int port) {
  KoxSession* s = SessionNew();
  if (s == nullptr) return nullptr;
  if (sockConnect(s, host, port, kConnectSeconds, false) != 0) {
    koxLog(0, "koxSession - failed to connect session to %s:%d, error code %d",
           host != nullptr ? host : "", port, s->last_error.load());
    FreeSession(s);
    return nullptr;
  }
  return s;
}

int RequestWithAddress(const char* address, const char* host, int port,
                       const char* cmd, PDS* args, PDS** out, int timeout) {
  if (out != nullptr) *out = nullptr;
  KoxSession* s = SessionNew();
  if (s == nullptr) {
    koxLog(0, "koxRequest: could not create new session");
    return KOX_COMM_ERROR;
  }
  if (port <= 0) port = s->local_port;
  if (address != nullptr && !SetOwnedText(&s->bus_address, address)) {
    FreeSession(s);
    return KOX_OUT_OF_RESOURCES;
  }
  if (sockConnect(s, host, port, timeout, false) != 0) {
    koxLog(2, "koxRequest: SessionConnect failed: %s %s:%d",
           address != nullptr ? address : "-", host != nullptr ? host : "",
           port);
    FreeSession(s);
    return KOX_COMM_ERROR;
  }
  int rc = SessionRequest(s, cmd, args, out, timeout);
  FreeSession(s);
  return rc;
}

KoxSession* NamedSession(const char* address) {
  if (address == nullptr) return nullptr;
  const int64_t now = plat::Now();
  KoxSession* s = SessionNew();
  if (s == nullptr) {
    koxLog(0, "koxNamedSession: could not create new session");
    return nullptr;
  }
  char ip[kCacheAddressSize];
  int port = 0;
  if (ResolveName(address, now, ip, &port) != KOX_OK) {
    FreeSession(s);
    return nullptr;
  }
  if (!SetOwnedText(&s->bus_address, address)) {
    FreeSession(s);
    return nullptr;
  }
  s->last_error = 0;
  if (sockConnect(s, ip, port, kConnectSeconds, false) != 0) {
    koxLog(4, "koxNamedSession: failed to connect session to %s:%d %d", ip,
           port, s->last_error.load());
    FreeSession(s);
    InvalidateNameCache();
    return nullptr;
  }
  return s;
}

int NamedRequest(const char* address, const char* cmd, PDS* args, PDS** out,
                 int timeout) {
  if (out != nullptr) *out = nullptr;
  KoxSession* s = NamedSession(address);
  if (s == nullptr) return KOX_COMM_ERROR;
  int rc = SessionRequest(s, cmd, args, out, timeout);
  FreeSession(s);
  return rc;
}

}  // namespace kox

using kox::StatusGuard;

extern "C" {

KOX_API int koxSessionSend(KoxSession* session, const char* cmd, PDS* args) {
  return StatusGuard(
      [&]() -> int { return kox::SendRequest(session, cmd, args); });
}

KOX_API int koxSessionRequest(KoxSession* session, const char* cmd, PDS* args,
                              PDS** out, int timeout) {
  return StatusGuard([&]() -> int {
    return kox::SessionRequest(session, cmd, args, out, timeout);
  });
}

KOX_API int koxSessionARequest(KoxSession* session, const char* cmd, PDS* args,
                               int timeout) {
  return StatusGuard([&]() -> int {
    const int64_t start = kox::plat::Now();
    int rc = kox::SendRequest(session, cmd, args);
    if (rc == KOX_OK) kox::ArmDeadline(session, start, timeout);
    return rc;
  });
}

KOX_API int koxSessionConnect(KoxSession* session, const char* host, int port,
                              int timeout) {
  if (session == nullptr) return KOX_ERROR;
  return StatusGuard([&]() -> int {
    return kox::sockConnect(session, host, port, timeout, false) == 0
               ? KOX_OK
               : KOX_ERROR;
  });
}

KOX_API int koxSessionAConnect(KoxSession* session, const char* host, int port,
                               int timeout) {
  if (session == nullptr) return KOX_ERROR;
  return StatusGuard([&]() -> int {
    const int64_t start = kox::plat::Now();
    if (kox::sockConnect(session, host, port, timeout, true) != 0) {
      return KOX_ERROR;
    }
    kox::ArmDeadline(session, start, timeout);
    return KOX_OK;
  });
}

KOX_API int koxRequest(const char* host, int port, const char* cmd, PDS* args,
                       PDS** out, int timeout) {
  return StatusGuard([&]() -> int {
    return kox::RequestWithAddress(nullptr, host, port, cmd, args, out,
                                   timeout);
  });
}

KOX_API int koxRequestWithAddress(const char* address, const char* host,
                                  int port, const char* cmd, PDS* args,
                                  PDS** out, int timeout) {
  return StatusGuard([&]() -> int {
    return kox::RequestWithAddress(address, host, port, cmd, args, out,
                                   timeout);
  });
}

KOX_API int koxNamedRequest(const char* address, const char* cmd, PDS* args,
                            PDS** out, int timeout) {
  return StatusGuard([&]() -> int {
    return kox::NamedRequest(address, cmd, args, out, timeout);
  });
}

KOX_API KoxSession* koxNamedSession(const char* address) {
  try {
    return kox::NamedSession(address);
  } catch (...) {
    return nullptr;
  }
}

KOX_API KoxSession* koxSession(const char* host, int port) {
  try {
    if (host != nullptr) return kox::ConnectedSession(host, port);
    KoxSession* s = kox::SessionNew();
    if (s == nullptr) return nullptr;
    const kox::ClientValues& values = kox::ClientState();
    if (values.strict_binding == 0) {
      if (kox::Listen(s, nullptr, port) != 0) {
        koxLog(0,
               "koxSession - failed to create server session on port %d, "
               "error code %d",
               port, s->last_error.load());
        kox::FreeSession(s);
        return nullptr;
      }
    } else if (kox::Listen(s, values.controller_address, port) != 0) {
      koxLog(0,
             "koxSession - failed to create server session on %s:%d, error "
             "code %d",
             values.controller_address, port, s->last_error.load());
      kox::FreeSession(s);
      return nullptr;
    }
    return s;
  } catch (...) {
    return nullptr;
  }
}

KOX_API int koxSessionServer(KoxSession* session, int port) {
  if (session == nullptr) return KOX_ERROR;
  return StatusGuard([&]() -> int {
    return kox::Listen(session, nullptr, port) == 0 ? KOX_OK : KOX_ERROR;
  });
}

KOX_API int koxSessionServerStrict(KoxSession* session, const char* host,
                                   int port) {
  if (session == nullptr) return KOX_ERROR;
  return StatusGuard([&]() -> int {
    return kox::Listen(session, host, port) == 0 ? KOX_OK : KOX_ERROR;
  });
}

KOX_API KoxSession* koxSessionController(void) {
  try {
    const KoxClient& client = kox::Client();
    char host[300];
    std::snprintf(host, sizeof host, "%s",
                  client.robot_ip != nullptr && *client.robot_ip != '\0'
                      ? client.robot_ip
                      : kox::ClientState().controller_address);
    return kox::ServiceSession(host, ::g_contport);
  } catch (...) {
    return nullptr;
  }
}

KOX_API KoxSession* koxSessionSpooler(void) {
  try {
    const kox::ClientValues& values = kox::ClientState();
    return kox::ServiceSession(values.spooler_address, values.spooler_port);
  } catch (...) {
    return nullptr;
  }
}

KOX_API KoxSession* koxSessionHub(const char* address) {
  try {
    char hub_address[1000];
    if (address == nullptr) {
      kox::getHubInfo();
      std::snprintf(hub_address, sizeof hub_address, "%s",
                    kox::ClientState().hub_address);
      address = hub_address;
    }
    char ip[300];
    int port = 0;
    if (kox::GetNameToIp(address, ip, sizeof ip, &port) != KOX_OK) {
      return nullptr;
    }
    return kox::ServiceSession(ip, port);
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
