// Replies of command handlers and the plain frame writers.
#include <cstring>

#include "frame/frame.h"
#include "kox/frame.h"
#include "kox/pds.h"
#include "kox/request.h"
#include "kox/status.h"
#include "request/request.h"
#include "session/session.h"
#include "sock/sock.h"

namespace kox {
namespace {

constexpr int kNoReply = -1;

int Reply(KoxSession* s, KoxMessage* request, int status, int seq, PDS* data) {
  SessionLock lock(s, kLockWriter);
  PDS* header = buildReplyHead(s, status, seq);
  if (header == nullptr) return kNoReply;
  if (request != nullptr && HasFlags(s, KOX_SESS_DATAGRAM)) {
    // The reply goes back to whoever sent the request.
    static_assert(sizeof request->peer_address == sizeof s->target_address);
    std::memcpy(&s->target_address, request->peer_address,
                sizeof s->target_address);
    std::memcpy(s->target_text, request->peer_text, sizeof s->target_text);
  }
  int rc = SendFrame(s, header, data);
  dumpSentReply(s, status, header, data);
  pdsDelete(header);
  return rc;
}

}  // namespace
}  // namespace kox

extern "C" {

KOX_API int koxSendReply(KoxMessage* message, int status, PDS* data) {
  if (message == nullptr || message->session == nullptr) return -1;
  return kox::StatusGuard([&]() -> int {
    return kox::Reply(message->session, message, status, message->seq, data);
  });
}

KOX_API int koxSendReply2(KoxSession* session, int status, PDS* data) {
  if (session == nullptr) return -1;
  return kox::StatusGuard(
      [&]() -> int { return kox::Reply(session, nullptr, status, 0, data); });
}

KOX_API int koxSessionSendWithHeader(KoxSession* session, const char* cmd,
                                     PDS* header, PDS* data) {
  if (session == nullptr) return KOX_ERROR;
  return kox::StatusGuard([&]() -> int {
    kox::SessionLock lock(session, kox::kLockWriter);
    int rc = kox::SendFrame(session, header, data);
    kox::dumpSentRequest(session, cmd, header, data);
    return rc;
  });
}

KOX_API int koxSessionSendRaw(KoxSession* session, const void* bytes,
                              size_t length) {
  if (session == nullptr || (bytes == nullptr && length != 0)) {
    return KOX_COMM_ERROR;
  }
  return kox::SockWrite(session, bytes, length) == static_cast<long>(length)
             ? KOX_OK
             : KOX_COMM_ERROR;
}

}  // extern "C"
