// The event wait that drives every session, running one session, and the
// message waits and graceful close built on the wait.
#include <cstdio>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/log.h"
#include "kox/status.h"
#include "kox/timer.h"
#include "platform/time.h"
#include "session/hooks.h"
#include "session/session.h"
#include "sock/sock.h"

namespace kox {
namespace {

constexpr int kBatchSize = plat::kMaxWaitEvents;
constexpr int kMessageWaitMs = 2000;

// Runs the first marked session of the chain; 0 when none is marked.
int RunMarked(KoxSession* first, KoxSession** out) {
  for (KoxSession* s = first; s != nullptr; s = s->next) {
    if (s->signalled != 0) {
      s->signalled = 0;
      int rc = sessRun(s);
      if (rc != 0 && out != nullptr) *out = s;
      return rc;
    }
  }
  return 0;
}

int RunConnected(KoxSession* s) {
  for (;;) {
    if (RingRoom(s) > 0) {
      long n = SockRead(s);
      if (n == 0) break;
      if (n == -2) {
        sockCloseErr(s, "socket disconnected");
        break;
      }
    }
    int parsed = sockParseMsg(s);
    if (parsed == 0) continue;
    if (parsed == 1) {
      while (sockParseMsg(s) == 1) {
      }
      break;
    }
    sockCloseErr(s, "resource err");
    break;
  }
  if (s->queue != nullptr) return KOX_WAIT_MESSAGE;
  return HasFlags(s, KOX_SESS_ERROR) ? KOX_WAIT_ERROR : KOX_WAIT_NOTHING;
}

int RunPendingConnect(KoxSession* s) {
  sockCompleteConnect(s);
  if (s->last_error != 0) {
    koxLog(5, "sessRun: sockCompleteConnect returned error code %d",
           s->last_error.load());
    return s->last_error == plat::kNetTimedOut ? KOX_WAIT_NOTHING
                                               : KOX_WAIT_ERROR;
  }
  SessionHookTable& hooks = SessionHooks();
  if (HasFlags(s, KOX_SESS_CONNECTED) && hooks.tls.use_tls() != 0) {
    return KOX_WAIT_CONNECTED;
  }
  KoxTimer timer;
  koxTimerStart(&timer);
  const char* used = "SSL";
  int rc = hooks.tls.connect(s, s->connect_timeout);
  if (rc == 7) {
    plat::Shutdown(s->socket, plat::kShutdownBoth);
    plat::EventSelect(s->socket, s->event, 0);
    plat::CloseSocket(s->socket);
    s->event->Reset();
    s->socket = -1;
    s->flags = s->connect_flags;
    s->created = s->last_activity = 0;
    koxLog(ClientState().socket_log_level,
           "sessRun: SSL is most likely not supported by peer %s. Trying "
           "again with QuaRLO.",
           s->target_text);
    SetFlags(s, KOX_SESS_TLS_REFUSED);
    s->last_error = 0;
    if (sockConnect(s, s->numeric_host, s->port, s->connect_timeout, false) !=
        0) {
      koxLog(0, "sessRun: sockConnect returned error code %d",
             s->last_error.load());
      return KOX_WAIT_ERROR;
    }
    used = "QuaRLO";
  } else if (rc != 0) {
    // The peer expects TLS and the handshake failed: the connection is of
    // no use.
    koxLog(0, "sessRun - SSL connect to %s failed (%d)", s->target_text, rc);
    sockCloseErr(s, "SSL connect failed");
    return KOX_WAIT_ERROR;
  }
  koxLog(3, "sessRun - connected to %s using %s (%ld ms)", s->target_text, used,
         static_cast<long>(koxTimerDiff(&timer)));
  return KOX_WAIT_CONNECTED;
}

}  // namespace

int sessRun(KoxSession* s) {
  if (HasFlags(s, KOX_SESS_CONNECTED)) return RunConnected(s);
  if (HasFlags(s, KOX_SESS_LISTENING)) {
    sockAccept(s);
    if (s->new_connection != nullptr) return KOX_WAIT_NEW_CONNECTION;
    return HasFlags(s, KOX_SESS_ERROR) ? KOX_WAIT_ERROR : KOX_WAIT_NOTHING;
  }
  if (HasFlags(s, KOX_SESS_CONNECTING)) return RunPendingConnect(s);
  return HasFlags(s, KOX_SESS_ERROR) ? KOX_WAIT_ERROR : KOX_WAIT_NOTHING;
}

int SessionWait(KoxSession* first, int ms, KoxSession** out) {
  int count = 0;
  for (KoxSession* s = first; s != nullptr; s = s->next) {
    if (s->signalled != 0) return RunMarked(s, out);
    ++count;
  }
  if (count == 0) {
    plat::SleepMs(ms);
    return KOX_WAIT_NOTHING;
  }
  const int per_batch = ms / (count / kBatchSize + 1);
  KoxSession* next = first;
  while (next != nullptr) {
    KoxSession* batch[kBatchSize];
    plat::NetEvent* events[kBatchSize];
    int n = 0;
    const int64_t now = plat::Now();
    for (; next != nullptr && n < kBatchSize; next = next->next) {
      KoxSession* s = next;
      if (!HasFlags(s, KOX_SESS_LISTENING)) {
        int rc = KOX_WAIT_NOTHING;
        if (s->socket < 0 || HasFlags(s, KOX_SESS_ERROR)) {
          rc = KOX_WAIT_ERROR;
        } else if (s->queue != nullptr) {
          rc = KOX_WAIT_MESSAGE;
        } else if (s->reply_awaited != 0 && s->reply_deadline < now) {
          rc = KOX_WAIT_DEADLINE;
        }
        if (rc != KOX_WAIT_NOTHING) {
          if (out != nullptr) *out = s;
          return rc;
        }
      }
      if (s->event == nullptr) continue;  // a closed listener
      batch[n] = s;
      events[n] = s->event;
      ++n;
    }
    if (n == 0) continue;
    bool signalled[kBatchSize];
    int w = plat::WaitForEvents(events, n, per_batch, signalled);
    if (w == plat::kWaitTimeout) continue;
    if (w < 0 || w >= n) {
      koxLog(2, "koxSessionWait: unknown event %d %d", w, plat::NetLastError());
      return KOX_WAIT_FAILED;
    }
    for (int i = w; i < n; ++i) {
      if (i == w || signalled[i]) batch[i]->signalled = 1;
    }
    // This batch had something to do: the walk ends here.
    break;
  }
  return RunMarked(first, out);
}

}  // namespace kox

extern "C" {

int koxSessionWait(KoxSession* first, int milliseconds, KoxSession** out) {
  return kox::SessionWait(first, milliseconds, out);
}

int koxSessionWaitMsg(KoxSession* session, int seconds, KoxMessage** message) {
  if (message != nullptr) *message = nullptr;
  const int64_t deadline = kox::plat::Now() + seconds;
  const int wait = seconds > 0 ? kox::kMessageWaitMs : 0;
  KoxSession* got = nullptr;
  int rc;
  do {
    rc = kox::SessionWait(session, wait, &got);
  } while (rc == KOX_WAIT_NOTHING && kox::plat::Now() < deadline);
  switch (rc) {
    case KOX_WAIT_NOTHING:
      return KOX_WAIT_NOTHING;
    case KOX_WAIT_NEW_CONNECTION:
      koxLog(0,
             "koxSessionWaitMsg: got unexpected new connection -- session is "
             "not a client session?");
      return KOX_WAIT_NEW_CONNECTION;
    case KOX_WAIT_MESSAGE: {
      KoxMessage* m = koxSessionGetMsg(got);
      if (got != session || m == nullptr || message == nullptr) {
        if (got != session) {
          koxLog(0, "koxSessionWaitMsg: got message on other session");
        }
        koxMsgFree(m);
        return KOX_WAIT_ERROR;
      }
      *message = m;
      return KOX_WAIT_MESSAGE;
    }
    case KOX_WAIT_ERROR:
      koxLog(0, "koxSessionWaitMsg: got error on client session: %d",
             got != nullptr ? got->last_error.load() : 0);
      return KOX_WAIT_ERROR;
    default:
      koxLog(0, "koxSessionWaitMsg: unknown ret from sessionwait: %d", rc);
      return rc;
  }
}

int koxSessionWaitReply(KoxSession* session, int milliseconds, int* status,
                        PDS** data) {
  const int64_t deadline = kox::plat::Now() + milliseconds / 1000;
  KoxSession* got = nullptr;
  int rc;
  do {
    rc = kox::SessionWait(session, kox::kMessageWaitMs, &got);
  } while (rc == KOX_WAIT_NOTHING && kox::plat::Now() < deadline);
  switch (rc) {
    case KOX_WAIT_NOTHING:
      return KOX_WAIT_NOTHING;
    case KOX_WAIT_MESSAGE: {
      KoxMessage* m = koxSessionGetMsg(got);
      if (got != session) {
        koxLog(0, "koxSessionWaitReply: got message on other session");
      } else if (m != nullptr && m->mtype[0] == '2') {
        if (status != nullptr) *status = m->status;
        if (data != nullptr) {
          *data = m->data;
          m->data = nullptr;
        }
        koxMsgFree(m);
        return KOX_WAIT_MESSAGE;
      } else if (m != nullptr) {
        koxLog(2, "koxSessionWaitReply: expect reply msg, got %s", m->mtype);
      }
      koxMsgFree(m);
      return KOX_WAIT_ERROR;
    }
    case KOX_WAIT_ERROR:
      koxLog(0, "koxSessionWaitReply: got error on client session: %d",
             got != nullptr ? got->last_error.load() : 0);
      return KOX_WAIT_ERROR;
    default:
      koxLog(0, "koxSessionWaitReply: unknown ret from sessionwait: %d", rc);
      return KOX_WAIT_ERROR;
  }
}

void koxSessionGraceClose(KoxSession* session) {
  if (session == nullptr) return;
  koxLog(1, "graceclose");
  if (session->socket >= 0) {
    kox::plat::Shutdown(session->socket, kox::plat::kShutdownSend);
  }
  KoxSession* got = nullptr;
  int rc;
  for (;;) {
    rc = kox::SessionWait(session, kox::kMessageWaitMs, &got);
    if (rc == KOX_WAIT_NOTHING) {
      std::printf("- ");
      std::fflush(stdout);
      continue;
    }
    if (rc != KOX_WAIT_MESSAGE) break;
    KoxMessage* m = koxSessionGetMsg(got);
    koxLog(0, "waitclose: got unexpected msg");
    kox::DumpMessage(m);
    koxMsgFree(m);
  }
  if (rc == KOX_WAIT_ERROR) {
    koxLog(2, "got error on client session: %d",
           got != nullptr ? got->last_error.load() : 0);
  } else {
    koxLog(0, "unknown ret from sessionwait: %d", rc);
  }
  koxSessionFree(session);
}

}  // extern "C"
