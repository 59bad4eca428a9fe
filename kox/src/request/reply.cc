// Replies of command handlers and the plain frame writers.

#include <memory>
#include <mutex>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/frame.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "kox/request.h"
#include "kox/status.h"
#include "request/request.h"
#include "session/session.h"
#include "sock/sock.h"

namespace kox {
namespace {

constexpr int kNoReply = -1;

}  // namespace

int Reply(KoxSession* s, KoxMessage* request, int status, int seq, PDS* data) {
  KoxSession::WriteTurn turn(s, KoxSession::TurnDeadlineMs(s->timeout()));
  if (!turn) return KOX_COMM_ERROR;
  turn.Unlock();
  // Mostly the header goes out as bytes written in place: the PDS is built
  // only for what needs it (a dump of it, a routing trail, a validator).
  char bytes[kHeadBytesSize];
  const std::size_t length =
      DumpsOn() || ClientState().show_routing != 0
          ? 0
          : ReplyHeadBytes(status, seq, bytes, sizeof bytes);
  if (length != 0) {
    if (request != nullptr && HasFlags(s, KOX_SESS_DATAGRAM)) {
      s->conn.SetTarget(request->peer_address, request->peer_text);
    }
    int rc = SendFrameBytes(s, bytes, length, data);
    // Without dumps the trace line needs no header.
    dumpSentReply(s->conn.target_text(), status, nullptr, data);
    return rc;
  }
  PDS* header = buildReplyHead(status, seq);
  if (header == nullptr) return kNoReply;
  if (request != nullptr && HasFlags(s, KOX_SESS_DATAGRAM)) {
    // The reply goes back to whoever sent the request.
    s->conn.SetTarget(request->peer_address, request->peer_text);
  }
  int rc = SendFrame(s, header, data);
  dumpSentReply(s->conn.target_text(), status, header, data);
  pdsDelete(header);
  return rc;
}

int ReplyToRequest(KoxMessage* request, int status, PDS* data) {
  if (std::shared_ptr<ReplyRoute> route = RouteOf(request)) {
    // The request came through the dispatcher: its session may have gone
    // since, and its descriptor number may be another client's by now.
    std::lock_guard lock(route->mutex());
    if (route->session() == nullptr) {
      koxLog(2, "koxSendReply: the request's connection is closed");
      return KOX_COMM_ERROR;
    }
    return Reply(route->session(), request, status, request->seq, data);
  }
  return Reply(request->session, request, status, request->seq, data);
}

int SendWithHeader(KoxSession* s, const char* cmd, PDS* header, PDS* data) {
  KoxSession::WriteTurn turn(s, KoxSession::TurnDeadlineMs(s->timeout()));
  if (!turn) return KOX_COMM_ERROR;
  turn.Unlock();
  int rc = SendFrame(s, header, data);
  dumpSentRequest(s->conn.target_text(), cmd, header, data);
  return rc;
}

int SendRaw(KoxSession* s, const void* bytes, std::size_t length) {
  KoxSession::WriteTurn turn(s, KoxSession::TurnDeadlineMs(s->timeout()));
  if (!turn) return KOX_COMM_ERROR;
  turn.Unlock();
  return s->conn.Write(bytes, length, s->timeout()) ==
                 static_cast<long>(length)
             ? KOX_OK
             : KOX_COMM_ERROR;
}

}  // namespace kox
