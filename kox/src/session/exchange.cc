// The send-and-await step shared by requests, posts and item posts.
#include "session/exchange.h"

#include <algorithm>
#include <chrono>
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
// missing one as for the number -1 itself.
bool Numbered(const KoxMessage* m) {
  int32_t value = 0;
  return m->seq != -1 ||
         (m->header != nullptr && pdsGet_INT(m->header, "seq", &value) == 0);
}

}  // namespace

KoxMessage* KoxSession::TakeReplyFor(int seq) {
  return rx.queue().Take([&](const KoxMessage* m) {
    if (m->seq == seq) return true;
    return std::find(awaited_.begin(), awaited_.end(), m->seq) ==
           awaited_.end();
  });
}

void KoxSession::Await(int seq) { awaited_.push_back(seq); }

void KoxSession::StopAwaiting(int seq) {
  auto it = std::find(awaited_.begin(), awaited_.end(), seq);
  if (it != awaited_.end()) awaited_.erase(it);
}

int KoxSession::AwaitReply(int seq, int64_t start_ms, int64_t deadline_ms,
                           KoxMessage** out, StaleReplyFn drop_stale,
                           const void* context) {
  *out = nullptr;
  bool waited = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (KoxMessage* m = TakeReplyFor(seq)) {
      queued_.fetch_sub(1, std::memory_order_relaxed);
      DisarmReplyDeadline();
      // A reply to another number this session issued, which no exchange
      // in flight awaits (TakeReplyFor): a late answer to a request that
      // gave up, or a second answer. It answers nobody, whichever side of
      // `seq` its number lies.
      const bool stale = m->seq != seq && m->mtype[0] == '2' &&
                         Issued(m->seq) && Numbered(m);
      if (!stale) StopAwaiting(seq);
      lock.unlock();
      kox::DumpMessage(m);
      if (stale) {
        // Still awaited: the reply may come in the time left. A peer that
        // keeps sending such replies ends the wait no later, as the reads
        // between them look at the clock.
        drop_stale(context, m, seq);
        lock.lock();
        continue;
      }
      *out = m;
      return KOX_WAIT_MESSAGE;
    }
    if (conn.socket() < 0 || conn.HasFlags(KOX_SESS_ERROR)) {
      StopAwaiting(seq);
      lock.unlock();
      koxLog(0, "koxSessionWaitMsg: got error on client session: %d",
             conn.last_error());
      return KOX_WAIT_ERROR;
    }
    // The clock is read only when the queue did not have the reply after
    // a read or a wait: the wait ends once it has passed the deadline.
    const int64_t now_ms = waited ? kox::plat::MonotonicMs() : start_ms;
    if (waited && now_ms > deadline_ms) {
      StopAwaiting(seq);
      return KOX_WAIT_NOTHING;
    }
    // No longer than until the deadline has passed: a reply that comes in
    // pieces wakes the reader early, and the time left is counted again.
    const int step = kox::WaitStepMs(deadline_ms, now_ms, kReplyWaitStepMs);
    if (reading_) {
      // Another thread reads for everyone; it wakes us when it is done.
      ++reader_waiters_;
      reader_done_.wait_for(lock, std::chrono::milliseconds(step));
      --reader_waiters_;
    } else {
      ReadAndParseHeld(lock, step);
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
  {
    SessionLock lock(s, kLockWriter);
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
    s->Await(seq);
    s->TakeSequence();
    int rc = length != 0 ? SendFrameBytes(s, bytes, length, data)
                         : SendFrame(s, header.get(), data);
    // Without dumps the trace line needs no header.
    dumpSentRequest(s->conn.target_text(), x->cmd, header.get(), data);
    header.reset();
    if (rc != KOX_OK) {
      s->StopAwaiting(seq);
      x->send_status = rc;
      return ExchangeResult::kSendFailed;
    }
    // The whole wait counts from the moment the frame went out; it ends
    // once the clock has passed its last millisecond.
    sent_ms = plat::MonotonicMs();
    deadline_ms = WaitDeadlineMs(sent_ms, int64_t{x->seconds} * 1000);
  }
  KoxMessage* m = nullptr;
  if (s->AwaitReply(seq, sent_ms, deadline_ms, &m, &DropStaleReply,
                    x->texts) !=
          KOX_WAIT_MESSAGE ||
      m == nullptr) {
    koxMsgFree(m);
    return ExchangeResult::kNoReply;
  }
  const ReplyLine* refused = nullptr;
  if (m->mtype[0] != '2') {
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
    return ExchangeResult::kBrokenReply;
  }
  x->reply = m;
  return ExchangeResult::kReplied;
}

}  // namespace kox
