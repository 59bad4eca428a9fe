// The exported calls of the request family (kox/request.h).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/client.h"
#include "kox/internal/c_boundary.h"
#include "kox/log.h"
#include "kox/request.h"
#include "kox/status.h"
#include "platform/time.h"
#include "request/request.h"
#include "session/session.h"

using kox::PointerBoundary;
using kox::StatusBoundary;

extern "C" {

int koxSessionSend(KoxSession* session, const char* cmd, PDS* args) {
  return StatusBoundary("koxSessionSend",
                        [&] { return kox::SendRequest(session, cmd, args); });
}

// Passes a null session on to kox::SessionRequest; the calls below that use the session themselves
// return KOX_ERROR for one before the boundary.
int koxSessionRequest(KoxSession* session, const char* cmd, PDS* args,
                      PDS** out, int timeout) {
  return StatusBoundary("koxSessionRequest", [&] {
    return kox::SessionRequest(session, cmd, args, out, timeout);
  });
}

int koxSessionARequest(KoxSession* session, const char* cmd, PDS* args,
                       int timeout) {
  // Checked before the boundary because the lambda below may call
  // session->DisarmThreadReplyDeadlines().
  if (session == nullptr) return KOX_ERROR;
  // Disarming follows only a successful send: when kox::SendRequest fails, the deadlines this
  // thread armed before stay as they were, whatever the time-out.
  return StatusBoundary("koxSessionARequest", [&] {
    // The request's own deadline, armed for its number before the frame
    // goes out: the reply, which a wait on another thread may take at
    // once, disarms it.
    const int rc = kox::SendRequest(session, cmd, args, timeout);
    // Without a time-out it awaits its reply without a deadline, as an
    // asynchronous connect without one does: what this thread armed before
    // is disarmed.
    if (rc == KOX_OK && timeout <= 0) session->DisarmThreadReplyDeadlines();
    return rc;
  });
}

int koxSessionConnect(KoxSession* session, const char* host, int port,
                      int timeout) {
  if (session == nullptr) return KOX_ERROR;
  return StatusBoundary("koxSessionConnect", [&] {
    // kox::SessionConnect reports success as 0, and every other value becomes KOX_ERROR; the final
    // false differs from the true that koxSessionAConnect passes.
    return kox::SessionConnect(session, host, port, timeout, false) == 0
               ? KOX_OK
               : KOX_ERROR;
  });
}

int koxSessionAConnect(KoxSession* session, const char* host, int port,
                       int timeout) {
  if (session == nullptr) return KOX_ERROR;
  return StatusBoundary("koxSessionAConnect", [&] {
    // Read before the connect starts, so the time kox::SessionConnect spends counts against the
    // deadline armed below rather than extending it.
    const int64_t start = kox::plat::MonotonicMs();
    if (kox::SessionConnect(session, host, port, timeout, true) != 0) {
      return KOX_ERROR;
    }
    // Without a time-out it awaits its end without a deadline: what this
    // thread armed before is disarmed.
    if (timeout > 0) {
      // Reached only after a successful connect: a failed one returns KOX_ERROR before any
      // deadline of this thread is armed or disarmed.
      session->ArmReplyDeadline(start, timeout);
    } else {
      session->DisarmThreadReplyDeadlines();
    }
    return KOX_OK;
  });
}

int koxRequest(const char* host, int port, const char* cmd, PDS* args,
               PDS** out, int timeout) {
  return StatusBoundary("koxRequest", [&] {
    // The same call as koxRequestWithAddress, with a null address.
    return kox::RequestWithAddress(nullptr, host, port, cmd, args, out,
                                   timeout);
  });
}

int koxRequestWithAddress(const char* address, const char* host, int port,
                          const char* cmd, PDS* args, PDS** out, int timeout) {
  return StatusBoundary("koxRequestWithAddress", [&] {
    return kox::RequestWithAddress(address, host, port, cmd, args, out,
                                   timeout);
  });
}

int koxNamedRequest(const char* address, const char* cmd, PDS* args, PDS** out,
                    int timeout) {
  return StatusBoundary("koxNamedRequest", [&] {
    return kox::NamedRequest(address, cmd, args, out, timeout);
  });
}

KoxSession* koxNamedSession(const char* address) {
  return PointerBoundary<KoxSession>(
      "koxNamedSession", [&] { return kox::NamedSession(address); });
}

KoxSession* koxSession(const char* host, int port) {
  return PointerBoundary<KoxSession>("koxSession", [&] {
    // A non-null host gives a session connected to host and port; a null host gives one listening
    // on port instead.
    if (host != nullptr) return kox::ConnectedSession(host, port);
    return kox::ListeningSession(port);
  });
}

int koxSessionServer(KoxSession* session, int port) {
  if (session == nullptr) return KOX_ERROR;
  return StatusBoundary("koxSessionServer", [&] {
    // The null host is the only difference from koxSessionServerStrict, which passes the caller's
    // host to kox::SessionListen; any nonzero result becomes KOX_ERROR.
    return kox::SessionListen(session, nullptr, port) == 0 ? KOX_OK : KOX_ERROR;
  });
}

int koxSessionServerStrict(KoxSession* session, const char* host, int port) {
  if (session == nullptr) return KOX_ERROR;
  return StatusBoundary("koxSessionServerStrict", [&] {
    return kox::SessionListen(session, host, port) == 0 ? KOX_OK : KOX_ERROR;
  });
}

KoxSession* koxSessionController(void) {
  return PointerBoundary<KoxSession>("koxSessionController", [] {
    // The string lives until the lambda returns, so the c_str() pointer stays valid for the whole
    // kox::ServiceSession call; the port comes from the global g_contport.
    const std::string host = kox::RobotAddress();
    return kox::ServiceSession(host.c_str(), ::g_contport);
  });
}

KoxSession* koxSessionSpooler(void) {
  return PointerBoundary<KoxSession>("koxSessionSpooler",
                                     [] { return kox::SpoolerSession(); });
}

int koxSendReply(KoxMessage* message, int status, PDS* data) {
  // A null message, or one not tied to a session, returns -1 rather than a KOX_ code, as
  // koxSendReply2 does for a null session.
  if (message == nullptr || message->session == nullptr) return -1;
  return StatusBoundary("koxSendReply", [&] {
    return kox::ReplyToRequest(message, status, data);
  });
}

int koxSendReply2(KoxSession* session, int status, PDS* data) {
  if (session == nullptr) return -1;
  return StatusBoundary("koxSendReply2", [&] {
    // Replies on the session itself: no message is passed, and 0 fills the argument after the
    // status.
    return kox::Reply(session, nullptr, status, 0, data);
  });
}

int koxSessionSendWithHeader(KoxSession* session, const char* cmd, PDS* header,
                             PDS* data) {
  if (session == nullptr) return KOX_ERROR;
  return StatusBoundary("koxSessionSendWithHeader", [&] {
    return kox::SendWithHeader(session, cmd, header, data);
  });
}

int koxSessionSendRaw(KoxSession* session, const void* bytes, size_t length) {
  // Null bytes pass only with a length of zero; either check failing returns KOX_COMM_ERROR, not
  // KOX_INVALID_ARGUMENT.
  if (session == nullptr || (bytes == nullptr && length != 0)) {
    return KOX_COMM_ERROR;
  }
  // Called without a boundary, so kox::SendRaw's result reaches the caller unchanged.
  return kox::SendRaw(session, bytes, length);
}

void koxLogSession(KoxSession* session, const char* path) {
  if (session == nullptr) return;
  // A null path is allowed: DumpSink then writes each line of the dump to the open log instead of
  // a file.
  kox::VoidBoundary("koxLogSession", [&] { kox::LogSession(session, path); });
}

// Releases with std::free, for which a null pointer does nothing.
void koxFree(void* pointer) { std::free(pointer); }

int koxIp2Numeric(const char* host, char* out, int size) {
  // A size of zero or below is refused before the cast to std::size_t, where -1 would become the
  // largest size_t value.
  if (host == nullptr || out == nullptr || size <= 0) {
    return KOX_INVALID_ARGUMENT;
  }
  return StatusBoundary("koxIp2Numeric", [&] {
    return kox::Ip2Numeric(host, out, static_cast<std::size_t>(size));
  });
}

int koxIpEqual(const char* first, const char* second) {
  // Either address null counts as not equal: 0, the same value kox::IpEqual gives for two
  // addresses that differ.
  if (first == nullptr || second == nullptr) return 0;
  return kox::CBoundary<int>("koxIpEqual", 0, 0,
                             [&] { return kox::IpEqual(first, second); });
}

int koxGetNameToIp(const char* name, char* ip, int size, int* port) {
  // Only the size is checked here; kox::GetNameToIp itself returns KOX_INVALID_ARGUMENT for a null
  // name, ip or port.
  if (size <= 0) return KOX_INVALID_ARGUMENT;
  return StatusBoundary("koxGetNameToIp", [&] {
    return kox::GetNameToIp(name, ip, static_cast<std::size_t>(size), port);
  });
}

int koxGetIpToName(const char* ip, int port, char* name, int size) {
  // The null checks sit here because kox::GetIpToName does none of its own before building its
  // request.
  if (ip == nullptr || name == nullptr || size <= 0) {
    return KOX_INVALID_ARGUMENT;
  }
  return StatusBoundary("koxGetIpToName", [&] {
    return kox::GetIpToName(ip, port, name, static_cast<std::size_t>(size));
  });
}

int koxRegisterProbe(const char* name, int port) {
  // kox::RegisterProbe gives the controller kRegisterSeconds (20) as its time-out, while
  // koxUnRegisterProbe's request uses kLookupSeconds.
  if (name == nullptr) return KOX_INVALID_ARGUMENT;
  return StatusBoundary("koxRegisterProbe",
                        [&] { return kox::RegisterProbe(name, port); });
}

int koxUnRegisterProbe(const char* name) {
  if (name == nullptr) return KOX_INVALID_ARGUMENT;
  return StatusBoundary("koxUnRegisterProbe",
                        [&] { return kox::UnRegisterProbe(name); });
}

}  // extern "C"
