// The send-and-await step shared by requests, posts and item posts.
#include "session/exchange.h"

#include <algorithm>
#include <mutex>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/log.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "platform/time.h"
#include "session/session.h"

namespace {

// Milliseconds a thread waits for the reader before it looks again.
constexpr int kReplyWaitStepMs = 2000;

// True when the reply carries a "seq" at all: the parser records -1 for a
// missing one as for the number -1 itself. The look leaves the header's
// last error as the parser left it: the reader routes messages that
// another thread then reads.
bool Numbered(const KoxMessage* m) {
  if (m->seq != -1) return true;
  if (m->header == nullptr) return false;
  const int32_t last_error = m->header->last_error;
  int32_t value = 0;
  const bool numbered = pdsGet_INT(m->header, "seq", &value) == 0;
  m->header->last_error = last_error;
  return numbered;
}

bool IsNumberedReply(const KoxMessage* m) {
  return m->mtype[0] == '2' && Numbered(m);
}

}  // namespace

void KoxSession::Route(KoxMessage* m) {
  m->session = this;
  if (m->mtype[0] == '2' && m->status == KOX_SSL_REQUIRED) {
    turns_.NoteTlsAsked();
  }
  if (IsNumberedReply(m)) {
    for (Awaiter* a : awaited_) {
      if (a->seq != m->seq) continue;
      if (a->reply != nullptr) {
        late_.Push(m);  // a second answer
        return;
      }
      a->reply = m;
      if (m->status == KOX_SSL_REQUIRED) {
        // This exchange connects again under TLS: the plain connection's
        // end that may come first is no session's end.
        WishReconnect(a);
      }
      return;
    }
    // A late answer to a synchronous exchange that gave up, or a second
    // one: it answers nobody.
    if (IssuedSynchronously(m->seq)) {
      late_.Push(m);
      return;
    }
    // An asynchronous request's reply came: its deadline goes. On a
    // session no thread takes from, a reply to a number issued longer ago
    // than the marks reach, that no asynchronous request awaits, is a late
    // answer too.
    if (!DropRequestDeadline(m->seq) && BeyondMarks(m->seq) &&
        Issued(m->seq) && !queue_taken_.load(std::memory_order_relaxed)) {
      late_.Push(m);
      return;
    }
  }
  // An asynchronous call's reply, a request of the peer, or anything else
  // that answers no synchronous exchange.
  Queue(m);
}

void KoxSession::WishReconnect(Awaiter* a) {
  // An exchange of an earlier connection finds its reconnect made.
  if (a->reconnect == Awaiter::Reconnect::kMay &&
      turns_.WantReconnect(a->generation)) {
    a->reconnect = Awaiter::Reconnect::kOnItsWay;
  }
}

void KoxSession::WishReconnectForAwaiters() {
  if (!turns_.tls_asked()) return;
  for (Awaiter* a : awaited_) {
    if (a->reply == nullptr) WishReconnect(a);
  }
}

void KoxSession::DropUnawaitedLateAnswers() {
  if (!awaited_.empty() || late_.empty()) return;
  // No exchange waits to log them with its own line.
  while (KoxMessage* m = late_.Pop()) {
    koxLog(2, "koxSessionWait: late reply dropped (seq %d)", m->seq);
    koxMsgFree(m);
  }
}

bool KoxSession::Superseded(uint32_t generation) {
  std::lock_guard lock(mu_);
  return turns_.Superseded(generation);
}

bool KoxSession::SendFailed(Awaiter* a) {
  std::lock_guard lock(mu_);
  StopAwaiting(a);
  if (!turns_.Superseded(a->generation)) return false;
  // On its way to a reconnect: the connection's end is no session's end.
  WishReconnect(a);
  return true;
}

void KoxSession::DropReconnect(Awaiter* a) {
  if (a->reconnect != Awaiter::Reconnect::kOnItsWay) return;
  std::lock_guard lock(mu_);
  turns_.DropReconnect(a->generation);
}

void KoxSession::Await(Awaiter* a, int seq) {
  a->seq = seq;
  a->generation = turns_.generation();
  awaited_.push_back(a);
}

void KoxSession::StopAwaiting(Awaiter* a) {
  auto it = std::find(awaited_.begin(), awaited_.end(), a);
  if (it != awaited_.end()) awaited_.erase(it);
  if (a->reply != nullptr) {
    // Came after the exchange gave up: a late answer.
    late_.Push(a->reply);
    a->reply = nullptr;
  }
  DropUnawaitedLateAnswers();
}

int KoxSession::AwaitReply(Awaiter* a, int64_t start_ms, int64_t deadline_ms,
                           KoxMessage** out, StaleReplyFn drop_stale,
                           const void* context) {
  *out = nullptr;
  bool waited = false;
  std::unique_lock lock(mu_);
  for (;;) {
    // Late answers that came before this exchange's reply are no answer to
    // it: logged with its line and dropped, and the wait goes on.
    if (KoxMessage* late = late_.Pop()) {
      lock.unlock();
      kox::DumpMessage(late);
      drop_stale(context, late, a->seq);
      lock.lock();
      continue;
    }
    KoxMessage* m = a->reply;
    a->reply = nullptr;
    // A reconnect since the frame went out replaced the exchange.
    const bool replaced = a->generation != turns_.generation();
    if (m == nullptr && !replaced &&
        !queue_taken_.load(std::memory_order_relaxed)) {
      // Nobody takes from the queue yet: what is there answers no
      // exchange. A reply to another number this session issued is an
      // asynchronous call's, and stays for the wait or koxSessionGetMsg
      // that the caller makes later, as does what came on an earlier
      // connection; anything else is this exchange's broken reply.
      int32_t position = 0;
      m = rx.queue().Take([this, &position](const KoxMessage* queued) {
        return position++ >= earlier_queued_ &&
               !(IsNumberedReply(queued) && Issued(queued->seq));
      });
      if (m != nullptr) queued_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (m != nullptr) {
      StopAwaiting(a);
      lock.unlock();
      kox::DumpMessage(m);
      *out = m;
      return KOX_WAIT_MESSAGE;
    }
    if (replaced) {
      StopAwaiting(a);
      return kAwaitReplaced;
    }
    // A close ends every exchange at once.
    if (turns_.closing() || conn.socket() < 0 ||
        conn.HasFlags(KOX_SESS_ERROR)) {
      StopAwaiting(a);
      // Ended by a connection whose peer asked for TLS: on its way to a
      // reconnect.
      if (turns_.Superseded(a->generation)) WishReconnect(a);
      lock.unlock();
      koxLog(0, "koxSessionWaitMsg: got error on client session: %d",
             conn.last_error());
      return KOX_WAIT_ERROR;
    }
    // The clock is read only when the queue did not have the reply after
    // a read or a wait: the wait ends once it has passed the deadline.
    const int64_t now_ms = waited ? kox::plat::MonotonicMs() : start_ms;
    if (waited && now_ms > deadline_ms) {
      StopAwaiting(a);
      return KOX_WAIT_NOTHING;
    }
    // No longer than until the deadline has passed: a reply that comes in
    // pieces wakes the reader early, and the time left is counted again.
    const int step = kox::WaitStepMs(deadline_ms, now_ms, kReplyWaitStepMs);
    if (turns_.TryTakeRead()) {
      ReadAndParseHeld(lock, step);
    } else {
      // Another thread reads for everyone, or a close or a reconnect has
      // the connection; it wakes this one when it is done.
      turns_.WaitForChange(lock, step);
    }
    waited = true;
  }
}

namespace kox {
namespace {

void LogRefusedReply(const ReplyLine& line, const KoxMessage* m,
                     int expected) {
  switch (line.facts) {
    case ReplyFacts::kType:
      koxLog(2, line.format, m->mtype);
      break;
    case ReplyFacts::kTypeInDetail:
      koxLog(2, line.format, m->mtype, m->peer_text,
             m->cmd != nullptr ? m->cmd : "", m->seq, expected);
      break;
    case ReplyFacts::kSequence:
      koxLog(2, line.format, m->seq, expected);
      break;
  }
}

// A reply that nobody awaits any more (a late answer to a request that
// timed out, or a peer that answered twice): no answer to this one, which
// may still come in the time left. Logged with the caller's wrong-sequence
// line and dropped.
void DropStaleReply(const void* context, KoxMessage* m, int seq) {
  const auto* texts = static_cast<const WrongReplyTexts*>(context);
  LogRefusedReply(texts->wrong_sequence, m, seq);
  koxMsgFree(m);
}

}  // namespace

ExchangeResult RunExchange(KoxSession* s, Exchange* x, HeaderBuilder build,
                           const void* context, PDS* data) {
  int seq;
  int64_t sent_ms;
  int64_t deadline_ms;
  KoxSession::Awaiter awaiter;
  if (x->may_reconnect)
    awaiter.reconnect = KoxSession::Awaiter::Reconnect::kMay;
  {
    // The wait for the turn to write counts against this exchange's own
    // time-out, as its write does.
    KoxSession::WriteTurn turn(s, KoxSession::TurnDeadlineMs(x->seconds));
    if (!turn) {
      x->send_status = KOX_COMM_ERROR;
      return ExchangeResult::kSendFailed;
    }
    x->generation = s->generation();
    seq = s->next_seq();
    char bytes[kHeadBytesSize];
    const std::size_t length =
        x->build_bytes == nullptr || DumpsOn() ||
                ClientState().show_routing != 0
            ? 0
            : x->build_bytes(context, s, seq, bytes);
    UniquePds header(length == 0 ? build(context, s, seq) : nullptr);
    if (length == 0 && header == nullptr) {
      x->send_status = KOX_OUT_OF_RESOURCES;
      return ExchangeResult::kSendFailed;
    }
    // Registered before the sequence is taken: when memory runs out here
    // the session is as it was.
    s->Await(&awaiter, seq);
    s->TakeSequence(/*synchronous=*/true);
    turn.Unlock();
    // Bounded by this exchange's own time-out.
    const int64_t write_seconds = x->seconds > 0 ? x->seconds : 0;
    int rc = length != 0
                 ? SendFrameBytes(s, bytes, length, data, write_seconds)
                 : SendFrame(s, header.get(), data, write_seconds);
    // Without dumps the trace line needs no header.
    dumpSentRequest(s->conn.target_text(), x->cmd, header.get(), data);
    header.reset();
    if (rc != KOX_OK) {
      x->send_status = rc;
      // The connection may have been cut short for a reconnect, or its
      // peer closed it after asking for TLS.
      x->replaced = s->SendFailed(&awaiter);
      if (!x->replaced) s->DropReconnect(&awaiter);
      return ExchangeResult::kSendFailed;
    }
    // The whole wait counts from the moment the frame went out; it ends
    // once the clock has passed its last millisecond.
    sent_ms = plat::MonotonicMs();
    deadline_ms = WaitDeadlineMs(sent_ms, int64_t{x->seconds} * 1000);
  }
  KoxMessage* m = nullptr;
  const int waited = s->AwaitReply(&awaiter, sent_ms, deadline_ms, &m,
                                   &DropStaleReply, x->texts);
  ExchangeResult result = ExchangeResult::kReplied;
  const ReplyLine* refused = nullptr;
  if (waited != KOX_WAIT_MESSAGE || m == nullptr) {
    koxMsgFree(m);
    m = nullptr;
    // A request that timed out is never sent again; one whose connection
    // was made again, or failed while a reconnect was wanted, is.
    x->replaced = waited == KoxSession::kAwaitReplaced ||
                  (waited == KOX_WAIT_ERROR && s->Superseded(x->generation));
    result = ExchangeResult::kNoReply;
  } else if (m->mtype[0] != '2') {
    refused = &x->texts->wrong_type;
  } else if (m->seq != seq) {
    refused = &x->texts->wrong_sequence;
  } else if (!ReplyStatus(m, &x->status)) {
    // A reply without a whole-number status answers nothing: it must not
    // pass for any outcome the caller could act on.
    refused = &x->texts->no_status;
  }
  if (refused != nullptr) {
    LogRefusedReply(*refused, m, seq);
    koxMsgFree(m);
    m = nullptr;
    result = ExchangeResult::kBrokenReply;
  }
  if (!(result == ExchangeResult::kReplied && x->status == KOX_SSL_REQUIRED) &&
      !(result == ExchangeResult::kNoReply && x->replaced)) {
    // When it was on its way to a reconnect, none follows from it.
    s->DropReconnect(&awaiter);
  }
  x->reply = m;
  return result;
}

}  // namespace kox
