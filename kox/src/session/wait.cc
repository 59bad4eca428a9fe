// The event wait that drives every session and running one session.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "kox/log.h"
#include "kox/status.h"
#include "platform/time.h"
#include "session/session.h"
#include "sock/transport.h"

namespace kox {
namespace {

constexpr int kBatchSize = plat::kMaxWaitEvents;
// Milliseconds one batch of sessions waits at a time while several batches
// share a wait: an event of a later batch is seen within a few turns, not
// after the earlier batches' whole shares of the time.
constexpr int kTurnMs = 20;

// Runs the first marked session of the chain; 0 when none is marked.
int RunMarked(KoxSession* first, KoxSession** out) {
  for (KoxSession* s = first; s != nullptr; s = s->next()) {
    if (s->TakeSignal()) {
      int rc = sessRun(s);
      if (rc != 0 && out != nullptr) *out = s;
      return rc;
    }
  }
  return 0;
}

// After a wait cut short for a reply deadline, which has passed by now:
// the session whose reply is overdue (KOX_WAIT_DEADLINE), else nothing.
int OverdueReply(KoxSession* first, KoxSession** out) {
  const int64_t now = plat::MonotonicMs();
  for (KoxSession* s = first; s != nullptr; s = s->next()) {
    if (!HasFlags(s, KOX_SESS_LISTENING) && s->ReplyOverdue(now)) {
      if (out != nullptr) *out = s;
      return KOX_WAIT_DEADLINE;
    }
  }
  return KOX_WAIT_NOTHING;
}

int RunConnected(KoxSession* s) {
  s->ReadAndParse(0);
  if (s->queued() != 0) return KOX_WAIT_MESSAGE;
  // While another thread has the connection (a reconnect is wanted or
  // under way), its error is not the session's end: look again once that
  // thread is done.
  return HasFlags(s, KOX_SESS_ERROR) && !s->ConnectionBusy() ? KOX_WAIT_ERROR
                                                             : KOX_WAIT_NOTHING;
}

// The event wait's step of a connect begun asynchronously: the socket
// layer runs it, TLS and its fallback included.
int RunPendingConnect(KoxSession* session) {
  switch (session->conn.CompleteConnect()) {
    case ConnectProgress::kPending:
      return KOX_WAIT_NOTHING;
    case ConnectProgress::kConnected:
      return KOX_WAIT_CONNECTED;
    case ConnectProgress::kFailed:
      break;
  }
  return KOX_WAIT_ERROR;
}

enum class BatchOutcome {
  kQuiet,   // nothing happened within the time
  kFired,   // sessions of the batch are marked
  kReport,  // a result to return at once
  kWoken,   // a wake came before the wait slept: look again
};

// Takes the batch of at most kBatchSize sessions that starts at `*next`,
// moves `*next` past it and waits at most `ms` (negative: no limit) on
// their events, no longer than until an armed reply deadline has passed
// (then `*cut` is set). A session with something to report without
// waiting (no socket, error, queued message, overdue reply) ends it with
// that result in `*rc` (and the session in `*out`), as does a failed wait
// (KOX_WAIT_FAILED). A fired event marks its session and every later one
// of the batch that is signalled too. A session whose connection is
// another thread's (a read, a close or a reconnect under way, or a
// reconnect wanted) is waited on by its event alone, which that thread
// sets when it is done (as arming a deadline does), and its socket and
// error state are not looked at meanwhile; a wake that came since the wait
// entered ends it at once.
BatchOutcome WaitBatch(KoxSession** next, int ms, KoxSession** out, int* rc,
                       bool* cut) {
  KoxSession* batch[kBatchSize];
  plat::NetEvent* events[kBatchSize] = {};
  bool alone[kBatchSize] = {};
  int n = 0;
  // Every session of the batch is entered before its state is looked at:
  // a change after the look wakes the wait.
  const auto leave = [&] {
    for (int i = 0; i < n; ++i) batch[i]->LeaveEventWait();
  };
  // The clock is read once, and only when a session awaits a reply.
  int64_t now = 0;
  bool now_read = false;
  for (; *next != nullptr && n < kBatchSize; *next = (*next)->next()) {
    KoxSession* s = *next;
    s->EnterEventWait();
    batch[n++] = s;
    int result = KOX_WAIT_NOTHING;
    const bool busy = s->ConnectionBusy();
    if (!busy && s->conn.socket() < 0) {
      // A connection closed or never made, or a listener after its close:
      // nothing can wake a wait on it, so a wait without a limit would
      // never end, and one looping on it would spin.
      result = KOX_WAIT_ERROR;
    } else if (!HasFlags(s, KOX_SESS_LISTENING)) {
      if (!busy && HasFlags(s, KOX_SESS_ERROR)) {
        result = KOX_WAIT_ERROR;
      } else if (s->queued() != 0) {
        result = KOX_WAIT_MESSAGE;
      } else if (s->reply_deadline_armed()) {
        if (!now_read) {
          now = plat::MonotonicMs();
          now_read = true;
        }
        const int64_t due = s->ReplyOverdueInMs(now);
        if (due == 0) {
          result = KOX_WAIT_DEADLINE;
        } else if (due > 0 && (ms < 0 || ms > due)) {
          ms = static_cast<int>(std::min<int64_t>(due, INT_MAX));
          *cut = true;
        }
      }
    }
    if (result != KOX_WAIT_NOTHING) {
      leave();
      if (out != nullptr) *out = s;
      *rc = result;
      return BatchOutcome::kReport;
    }
  }
  bool woken = false;
  for (int i = 0; i < n; ++i) {
    alone[i] = batch[i]->WaitsOnEventAlone();
    events[i] = batch[i]->conn.event();
    woken = woken || batch[i]->WokenSinceEntered();
  }
  bool signalled[kBatchSize];
  int w = plat::WaitForEvents(events, n, woken ? 0 : ms, signalled, alone);
  leave();
  if (w == plat::kWaitTimeout) {
    return woken ? BatchOutcome::kWoken : BatchOutcome::kQuiet;
  }
  if (w < 0 || w >= n) {
    koxLog(2, "koxSessionWait: unknown event %d %d", w, plat::NetLastError());
    *rc = KOX_WAIT_FAILED;
    return BatchOutcome::kReport;
  }
  for (int i = w; i < n; ++i) {
    if (i == w || signalled[i]) batch[i]->Signal();
  }
  return BatchOutcome::kFired;
}

// What one pass of the wait found: a result, or kLookAgain when something
// woke it but came to nothing (another thread read the bytes, a deadline
// was armed or disarmed, a part of a message came).
constexpr int kLookAgain = -100;

int WaitPass(KoxSession* first, int ms, KoxSession** out) {
  int count = 0;
  for (KoxSession* s = first; s != nullptr; s = s->next()) {
    if (s->signalled()) {
      const int rc = RunMarked(s, out);
      return rc != KOX_WAIT_NOTHING ? rc : kLookAgain;
    }
    ++count;
    // A connection in its server handshake is run when its time is up,
    // even if its peer never sends again; the wait ends by then. Not while
    // another thread has the connection (a reconnect moves its state).
    const int left = s->ConnectionBusy()
                         ? -1
                         : Transport().accept_seconds_left(&s->conn);
    if (left == 0) {
      s->Signal();
      const int rc = RunMarked(s, out);
      return rc != KOX_WAIT_NOTHING ? rc : kLookAgain;
    }
    if (left > 0 && (ms < 0 || ms > left * 1000)) ms = left * 1000;
    // A listener paused for want of descriptors tries again when its pause
    // is up.
    const int paused = s->conn.AcceptPauseLeftMs();
    if (paused > 0 && (ms < 0 || ms > paused)) ms = paused;
    // A connection whose peer ended its side stops waiting for the replies
    // it is owed when its time is up: the read then finds the end.
    int64_t owed_due = s->conn.OwedDueInMs();
    if (owed_due >= 0 && s->ConnectionBusy()) owed_due = -1;
    if (owed_due == 0) {
      s->Signal();
      const int rc = RunMarked(s, out);
      return rc != KOX_WAIT_NOTHING ? rc : kLookAgain;
    }
    if (owed_due > 0 && (ms < 0 || ms > owed_due)) {
      ms = static_cast<int>(std::min<int64_t>(owed_due, INT_MAX));
    }
    // Output waiting to go out gives up when its time is up.
    const int64_t out_due = s->conn.OutputDueInMs();
    if (out_due == 0) s->FlushOutput();
    if (out_due > 0 && (ms < 0 || ms > out_due)) {
      ms = static_cast<int>(std::min<int64_t>(out_due, INT_MAX));
    }
  }
  if (count == 0) {
    plat::SleepMs(ms);
    return KOX_WAIT_NOTHING;
  }
  // Each batch formed has its share of the time; no limit stays no limit
  // for every batch. One batch waits it at once. Several take turns, so
  // that none waits while a later one has something to do: first every
  // batch is looked at without waiting, then each waits at most kTurnMs at
  // a time until its share is used (for ever without a limit).
  const int batches = (count + kBatchSize - 1) / kBatchSize;
  const int per_batch = ms < 0 ? -1 : ms / batches;
  const bool turns = batches > 1;
  int turn = turns ? 0 : per_batch;
  int waited = 0;
  // An asynchronous call's reply deadline is reported when it passes, not
  // at the end of a longer wait.
  bool cut_for_deadline = false;
  for (;;) {
    KoxSession* next = first;
    while (next != nullptr) {
      int rc = KOX_WAIT_NOTHING;
      switch (WaitBatch(&next, turn, out, &rc, &cut_for_deadline)) {
        case BatchOutcome::kReport:
          return rc;
        case BatchOutcome::kFired:
          // This batch had something to do: the walk ends here.
          rc = RunMarked(first, out);
          if (rc != KOX_WAIT_NOTHING) return rc;
          if (cut_for_deadline) rc = OverdueReply(first, out);
          return rc != KOX_WAIT_NOTHING ? rc : kLookAgain;
        case BatchOutcome::kWoken:
          return kLookAgain;
        case BatchOutcome::kQuiet:
          break;
      }
    }
    if (cut_for_deadline) {
      const int rc = OverdueReply(first, out);
      if (rc != KOX_WAIT_NOTHING) return rc;
      // Disarmed or moved meanwhile: a wait without a limit goes on.
      if (ms < 0) return kLookAgain;
      return KOX_WAIT_NOTHING;
    }
    if (per_batch < 0) {
      turn = turns ? kTurnMs : per_batch;  // no limit
      continue;
    }
    waited += turn;
    if (waited >= per_batch) return KOX_WAIT_NOTHING;
    turn = std::min(kTurnMs, per_batch - waited);
  }
}

}  // namespace

int sessRun(KoxSession* s) {
  // A close or a reconnect under way on another thread: the wait looks
  // again when it is done.
  if (s->ConnectionClaimed()) return KOX_WAIT_NOTHING;
  // Closed, perhaps by another thread while the wait slept.
  if (s->conn.socket() < 0) return KOX_WAIT_ERROR;
  if (HasFlags(s, KOX_SESS_CONNECTED)) return RunConnected(s);
  if (HasFlags(s, KOX_SESS_LISTENING)) {
    sockAccept(s);
    if (s->new_connection() != nullptr) return KOX_WAIT_NEW_CONNECTION;
    return HasFlags(s, KOX_SESS_ERROR) ? KOX_WAIT_ERROR : KOX_WAIT_NOTHING;
  }
  if (HasFlags(s, KOX_SESS_CONNECTING)) return RunPendingConnect(s);
  return HasFlags(s, KOX_SESS_ERROR) ? KOX_WAIT_ERROR : KOX_WAIT_NOTHING;
}

int SessionWait(KoxSession* first, int ms, KoxSession** out) {
  // Woken for nothing to report, a wait waits on for the time it has
  // left: a wait without a limit never ends with nothing.
  const int64_t deadline =
      ms > 0 ? WaitDeadlineMs(plat::MonotonicMs(), ms) : 0;
  for (;;) {
    const int rc = WaitPass(first, ms, out);
    if (rc != kLookAgain) return rc;
    if (ms == 0) return KOX_WAIT_NOTHING;
    if (ms > 0) {
      ms = WaitStepMs(deadline, plat::MonotonicMs(), INT_MAX);
      if (ms == 0) return KOX_WAIT_NOTHING;
    }
  }
}

}  // namespace kox
