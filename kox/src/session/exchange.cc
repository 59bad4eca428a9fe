// The send-and-await step shared by requests, posts and item posts.
#include "session/exchange.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "kox/log.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "platform/time.h"
#include "session/session.h"

namespace kox {
namespace {

constexpr int kReplyWaitStepMs = 2000;

void Unregister(KoxSession* s, int seq) {
  auto it = std::find(s->awaited.begin(), s->awaited.end(), seq);
  if (it != s->awaited.end()) s->awaited.erase(it);
}

// The message this exchange takes: its own reply, or one that answers no
// exchange in flight (which it then reports as wrong).
KoxMessage* TakeFor(KoxSession* s, int seq) {
  return s->rx.queue.Take([&](const KoxMessage* m) {
    if (m->seq == seq) return true;
    return std::find(s->awaited.begin(), s->awaited.end(), m->seq) ==
           s->awaited.end();
  });
}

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

}  // namespace

int AwaitReply(KoxSession* s, int seq, int seconds, KoxMessage** out) {
  *out = nullptr;
  const int64_t deadline = plat::Now() + seconds;
  const int step = seconds > 0 ? kReplyWaitStepMs : 0;
  bool timed_out = false;
  std::unique_lock lock(s->mu);
  for (;;) {
    if (KoxMessage* m = TakeFor(s, seq)) {
      s->queued.fetch_sub(1, std::memory_order_relaxed);
      Unregister(s, seq);
      s->reply_awaited = 0;
      lock.unlock();
      DumpMessage(m);
      *out = m;
      return KOX_WAIT_MESSAGE;
    }
    if (s->conn.socket < 0 || HasFlags(s, KOX_SESS_ERROR)) {
      Unregister(s, seq);
      lock.unlock();
      koxLog(0, "koxSessionWaitMsg: got error on client session: %d",
             s->conn.last_error.load());
      return KOX_WAIT_ERROR;
    }
    if (timed_out) {
      Unregister(s, seq);
      return KOX_WAIT_NOTHING;
    }
    if (s->reading) {
      // Another thread reads for everyone; it wakes us when it is done.
      s->reader_done.wait_for(lock, std::chrono::milliseconds(step));
    } else {
      lock.unlock();
      ReadAndParse(s, step);
      lock.lock();
    }
    timed_out = plat::Now() >= deadline;
  }
}

ExchangeResult RunExchange(KoxSession* s, Exchange* x, HeaderBuilder build,
                           const void* context, PDS* data) {
  int seq;
  {
    SessionLock lock(s, kLockWriter);
    seq = s->next_seq;
    UniquePds header(build(context, s, seq));
    if (header == nullptr) {
      x->send_status = KOX_OUT_OF_RESOURCES;
      return ExchangeResult::kSendFailed;
    }
    // Registered before the sequence is taken: when memory runs out here
    // the session is as it was.
    s->awaited.push_back(seq);
    TakeSequence(s);
    int rc = SendFrame(s, header.get(), data);
    dumpSentRequest(s->conn.target_text, x->cmd, header.get(), data);
    header.reset();
    if (rc != KOX_OK) {
      Unregister(s, seq);
      x->send_status = rc;
      return ExchangeResult::kSendFailed;
    }
  }
  KoxMessage* m = nullptr;
  if (AwaitReply(s, seq, x->seconds, &m) != KOX_WAIT_MESSAGE || m == nullptr) {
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
