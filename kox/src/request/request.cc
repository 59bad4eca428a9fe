// The synchronous request with its single retry after a TLS reconnect or a
// new login, and the asynchronous call's reply deadline.
#include "request/request.h"

#include <mutex>
#include <string>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/log.h"
#include "kox/status.h"
#include "platform/time.h"
#include "request/login.h"
#include "session/exchange.h"
#include "session/session.h"
#include "status/status.h"

namespace kox {
namespace {

// Seconds within which a renewed identity counts as fresh (another thread
// just logged in).
constexpr int64_t kFreshIdentitySeconds = 5;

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
  if (CheckinState() != KOX_CHECKIN_DONE) return false;
  return (status == KOX_PERMISSION_DENIED && !had_identity) ||
         status == KOX_SID_EXPIRED || status == KOX_INVALID_SESSION_IDENTITY;
}

// True on a thread while it runs a login for a refused identity: the
// login's own request, when refused, must not start another login (that
// would nest without end).
thread_local bool t_logging_in = false;

// Runs the login for a refused identity; its status.
int Relogin(int status) {
  if (t_logging_in) return KOX_LOGIN_FAILED;
  std::scoped_lock lock(ClientLock(ClientLockId::kLogin));
  if (!LoginNeeded(status)) return KOX_OK;
  struct Mark {
    Mark() { t_logging_in = true; }
    ~Mark() { t_logging_in = false; }
  } mark;
  return Client().role == KOX_ROLE_CONTROLLER ? ControllerLogin()
                                              : ProbeLogin();
}

constexpr WrongReplyTexts kRequestReplyTexts = {
    {"koxSessionRequest: received wrong message type %s (from:%s, cmd:%s, "
     "seq(got:%d,expected:%d))",
     ReplyFacts::kTypeInDetail},
    {"koxSessionRequest: received wrong sequence got:%d , expected:%d",
     ReplyFacts::kSequence},
    {"koxSessionRequest: reply without status (seq %d)", ReplyFacts::kSequence},
};

struct RequestHeader {
  const char* cmd;
  // The request's own time-out goes out as "tout": the session's may have
  // been set meanwhile by a request of another thread.
  int timeout;
};

PDS* BuildRequestHeader(const void* context, KoxSession* s, int seq) {
  const auto* r = static_cast<const RequestHeader*>(context);
  PDS* h = buildReqHead(
      r->cmd,
      RequestHeaderFields{seq, s->conn.local_text(), r->timeout,
                          s->bus_address()});
  if (h != nullptr && !PutCharset(h)) {
    pdsDelete(h);
    return nullptr;
  }
  return h;
}

std::size_t RequestHeaderBytes(const void* context, KoxSession* s, int seq,
                               char* out) {
  const auto* r = static_cast<const RequestHeader*>(context);
  return RequestHeadBytes(
      r->cmd,
      RequestHeaderFields{seq, s->conn.local_text(), r->timeout,
                          s->bus_address()},
      out, kHeadBytesSize);
}

// Connects the session again under TLS, once for every thread whose
// request went out on the connection of `generation`. True when the
// connection is up.
bool ReconnectOnce(KoxSession* s, uint32_t generation) {
  return s->ReconnectWithTls(
      generation, "koxSessionRequest: reconnecting to host=%s/%d using SSL",
      "koxSessionRequest: reconnect to host=%s/%d FAILED: %s");
}

// The result of a request whose reconnect failed: an error like every
// other request's when a close took the connection, else 22.
int ReconnectFailed(KoxSession* s) {
  return s->Closed() ? KOX_COMM_ERROR : KOX_SSL_REQUIRED;
}

}  // namespace

int SessionRequest(KoxSession* s, const char* cmd, PDS* args, PDS** out,
                   int timeout) {
  if (out != nullptr) *out = nullptr;
  if (s == nullptr) return KOX_ERROR;
  s->StartRequest(timeout);
  const RequestHeader header{cmd, timeout};
  bool retry_left = true;
  for (;;) {
    const bool had_identity = HoldsIdentity();
    Exchange x;
    x.texts = &kRequestReplyTexts;
    x.cmd = cmd;
    x.seconds = timeout;
    x.build_bytes = &RequestHeaderBytes;
    x.may_reconnect = retry_left && SslMode() <= 1;
    const ExchangeResult result =
        RunExchange(s, &x, &BuildRequestHeader, &header, args);
    switch (result) {
      case ExchangeResult::kSendFailed:
      case ExchangeResult::kNoReply:
        if (x.replaced && x.may_reconnect) {
          // The connection this request went out on was made again under
          // TLS, or is about to be (its peer answered another request in
          // flight with 22 and may close it first): sent again on the new
          // one, made here when no other thread made it yet. A request
          // that timed out is never replaced.
          retry_left = false;
          if (ReconnectOnce(s, x.generation)) continue;
          return ReconnectFailed(s);
        }
        return result == ExchangeResult::kSendFailed ? x.send_status
                                                     : KOX_COMM_ERROR;
      case ExchangeResult::kBrokenReply:
        return KOX_COMM_ERROR;
      case ExchangeResult::kReplied:
        break;
    }
    MessagePtr reply(x.reply);
    const int status = x.status;

    if (status == KOX_SSL_REQUIRED && x.may_reconnect) {
      retry_left = false;
      reply.reset();
      if (ReconnectOnce(s, x.generation)) continue;
      return ReconnectFailed(s);
    }

    if (IdentityRefused(status, had_identity)) {
      std::string prid = WithClientText(&KoxClient::prid, [](const char* t) {
        return std::string(t != nullptr ? t : "<unknown>");
      });
      koxLog(2, "koxSessionRequest - get SID for the probe %s", prid.c_str());
      if (retry_left) {
        int login = Relogin(status);
        if (login == KOX_OK || login == KOX_COMM_ERROR) {
          retry_left = false;
          continue;
        }
      }
    }

    if (out != nullptr) {
      *out = reply->data;
      reply->data = nullptr;
    }
    return status;
  }
}

}  // namespace kox
