// The exported calls of the session family (kox/session.h) and of the
// socket and frame calls that work on a session (kox/sock.h, kox/frame.h).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "frame/frame.h"
#include "kox/internal/c_boundary.h"
#include "kox/log.h"
#include "kox/sock.h"
#include "kox/status.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "session/session.h"
#include "sock/sock.h"

namespace kox {
namespace {

// Length of one wait step, used by WaitInSteps and by the grace close loop. For example, a 5000 ms
// wait runs as steps of 2000, 2000 and then whatever is left before the deadline.
constexpr int kMessageWaitMs = 2000;

// The list's lock field holds the CriticalSection that koxSessionNewList allocated. It is cast
// back here so scoped_lock can take it.
plat::CriticalSection* ListLock(KoxSessionList* list) {
  return static_cast<plat::CriticalSection*>(list->lock);
}

// The list's head, which the lock guards against other writers but which
// the wait reads without it.
std::atomic_ref<KoxSession*> HeadOf(KoxSessionList* list) {
  return std::atomic_ref<KoxSession*>(list->head);
}

// SessionWait behind the guard, for the exported calls that wait.
int GuardedWait(const char* function, KoxSession* first, int milliseconds,
                KoxSession** out) noexcept {
  return CBoundary<int>(function, KOX_WAIT_FAILED, KOX_WAIT_FAILED,
                        [&] { return SessionWait(first, milliseconds, out); });
}

// GuardedWait in steps of at most kMessageWaitMs until something happens
// or the clock has passed the last millisecond of `milliseconds` from now;
// 0 or less polls once.
int WaitInSteps(const char* function, KoxSession* session,
                int64_t milliseconds, KoxSession** out) noexcept {
  // The deadline is fixed once, before the first step, and each step's length comes from the time
  // left to it. So the total wait does not grow with the number of steps.
  const int64_t deadline = WaitDeadlineMs(plat::MonotonicMs(), milliseconds);
  int rc;
  do {
    rc = GuardedWait(function, session,
                     WaitStepMs(deadline, plat::MonotonicMs(), kMessageWaitMs),
                     out);
  } while (rc == KOX_WAIT_NOTHING && plat::MonotonicMs() <= deadline);
  return rc;
}

}  // namespace

void ListAdd(KoxSessionList* list, KoxSession* session) {
  // A null list or session is ignored silently, since this call has no way to report an error.
  if (list == nullptr || session == nullptr) return;
  std::scoped_lock lock(*ListLock(list));
  // The new session's link is set before the head names it, and the head
  // is published with release order: a wait that reads the head (ListHead)
  // without the lock sees either the old chain or the new one, whole.
  session->SetNext(HeadOf(list).load(std::memory_order_relaxed));
  HeadOf(list).store(session, std::memory_order_release);
}

// Under the list lock the session is unlinked either as the head or after its predecessor, and its
// own link is cleared. A session that is not in the list, including one already removed, gives
// KOX_NOT_FOUND.
int ListRemove(KoxSessionList* list, KoxSession* session) {
  if (list == nullptr || session == nullptr) return KOX_INVALID_ARGUMENT;
  std::scoped_lock lock(*ListLock(list));
  KoxSession* head = HeadOf(list).load(std::memory_order_relaxed);
  if (head == session) {
    // The head is moved with a release store, as in ListAdd, so a wait reading the head without
    // the lock sees a whole chain.
    HeadOf(list).store(session->next(), std::memory_order_release);
    session->SetNext(nullptr);
    return KOX_OK;
  }
  // The walk tests s->next() rather than s, because the predecessor's link is what has to be
  // rewritten in this singly linked chain.
  for (KoxSession* s = head; s != nullptr; s = s->next()) {
    if (s->next() == session) {
      s->SetNext(session->next());
      session->SetNext(nullptr);
      return KOX_OK;
    }
  }
  return KOX_NOT_FOUND;
}

// Takes no lock: the acquire load pairs with the release stores made under the lock by ListAdd,
// ListRemove and koxSessionFreeList.
KoxSession* ListHead(KoxSessionList* list) {
  return HeadOf(list).load(std::memory_order_acquire);
}

KoxMessage* GetMessage(KoxSession* session) {
  if (session == nullptr) return nullptr;
  // A null result means no message was queued. Only an actual message is dumped, and the caller
  // then owns it.
  KoxMessage* m = session->TakeMessage(/*disarm=*/true);
  if (m != nullptr) DumpMessage(m);
  return m;
}

KoxSession* TakeNewConnection(KoxSession* session) {
  if (session == nullptr) return nullptr;
  return session->TakeNewConnection();
}

}  // namespace kox

using kox::HasFlags;

extern "C" {

KoxSession* koxSessionNew(void) {
  return kox::PointerBoundary<KoxSession>("koxSessionNew",
                                          [] { return kox::SessionNew(); });
}

void koxSessionFree(KoxSession* session) {
  kox::VoidBoundary("koxSessionFree", [&] { kox::FreeSession(session); });
}

// calloc zeroes the list, so its head starts null and the list is empty. If either allocation
// fails, both are released (free and delete accept null) and null is returned.
KoxSessionList* koxSessionNewList(void) {
  auto* list =
      static_cast<KoxSessionList*>(std::calloc(1, sizeof(KoxSessionList)));
  auto* lock = new (std::nothrow) kox::plat::CriticalSection();
  if (list == nullptr || lock == nullptr) {
    koxLog(0, "koxSessionNewList: malloc failed");
    std::free(list);
    delete lock;
    return nullptr;
  }
  list->lock = lock;
  return list;
}

void koxSessionAddList(KoxSessionList* list, KoxSession* session) {
  kox::ListAdd(list, session);
}

int koxSessionRemoveList(KoxSessionList* list, KoxSession* session) {
  return kox::ListRemove(list, session);
}

// Takes the caller's pointer by address so it can be nulled at the end. Every session still linked
// is unlinked and freed while the list lock is held.
void koxSessionFreeList(KoxSessionList** list) {
  if (list == nullptr || *list == nullptr) return;
  KoxSessionList* l = *list;
  {
    std::scoped_lock lock(*kox::ListLock(l));
    // Each pass pops the current head, clears its link and frees it, until the head is null.
    while (KoxSession* s = kox::ListHead(l)) {
      kox::HeadOf(l).store(s->next(), std::memory_order_release);
      s->SetNext(nullptr);
      kox::VoidBoundary("koxSessionFreeList", [&] { kox::FreeSession(s); });
    }
  }
  // The lock is deleted only after the braces above have ended the scoped_lock, so it is never
  // destroyed while held.
  delete kox::ListLock(l);
  std::free(l);
  *list = nullptr;
}

KoxMessage* koxSessionGetMsg(KoxSession* session) {
  return kox::GetMessage(session);
}

KoxSession* koxSessionGetNewCon(KoxSession* session) {
  return kox::TakeNewConnection(session);
}

void* koxSessionGetData(KoxSession* session) {
  return session != nullptr ? session->user_data() : nullptr;
}

// Returns 0 in every case, including a null session, which is left untouched.
int koxSessionSetData(KoxSession* session, void* data) {
  if (session != nullptr) session->SetUserData(data);
  return 0;
}

// A null session reads as option 0.
int koxSessionGetOption(KoxSession* session) {
  return session != nullptr ? session->option() : 0;
}

void koxSessionSetOption(KoxSession* session, int option) {
  if (session != nullptr) session->SetOption(option);
}

int koxSessionGetLastError(KoxSession* session) {
  return session != nullptr ? session->conn.last_error() : 0;
}

// Gives 1 only for a non-null session whose flags include KOX_SESS_ESTABLISHED; otherwise 0.
int koxSessionIsConnected(KoxSession* session) {
  return session != nullptr && HasFlags(session, KOX_SESS_ESTABLISHED) ? 1 : 0;
}

// Only KOX_SESSION_OPTION_RAW is accepted. Any nonzero `on` counts as on, and the session flag and
// the receive side's raw mode are set together so they agree.
int koxSessionSet(KoxSession* session, int option, int on) {
  if (session == nullptr || option != KOX_SESSION_OPTION_RAW) {
    return KOX_INVALID_ARGUMENT;
  }
  if (on) {
    kox::SetFlags(session, KOX_SESS_RAW);
  } else {
    kox::ClearFlags(session, KOX_SESS_RAW);
  }
  session->rx.SetRaw(on != 0);
  return KOX_OK;
}

int koxSessionWait(KoxSession* first, int milliseconds, KoxSession** out) {
  return kox::GuardedWait("koxSessionWait", first, milliseconds, out);
}

// Seconds become milliseconds in 64 bits, so large values do not overflow int: 3000000 s gives
// 3000000000 ms. *message is cleared first, so every non-message return leaves it null.
int koxSessionWaitMsg(KoxSession* session, int seconds, KoxMessage** message) {
  if (message != nullptr) *message = nullptr;
  KoxSession* got = nullptr;
  const int rc = kox::WaitInSteps("koxSessionWaitMsg", session,
                                  int64_t{seconds} * 1000, &got);
  switch (rc) {
    case KOX_WAIT_NOTHING:
      return KOX_WAIT_NOTHING;
    case KOX_WAIT_NEW_CONNECTION:
      koxLog(0,
             "koxSessionWaitMsg: got unexpected new connection -- session is "
             "not a client session?");
      return KOX_WAIT_NEW_CONNECTION;
    case KOX_WAIT_MESSAGE: {
      // The message is taken from whichever session woke. It is handed out only if that session is
      // the one asked for and there is somewhere to put it; otherwise it is freed and
      // KOX_WAIT_ERROR returned.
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
             got != nullptr ? got->conn.last_error() : 0);
      return KOX_WAIT_ERROR;
    default:
      koxLog(0, "koxSessionWaitMsg: unknown ret from sessionwait: %d", rc);
      // An unrecognised code is passed through unchanged, whereas koxSessionWaitReply maps it to
      // KOX_WAIT_ERROR.
      return rc;
  }
}

// Unlike koxSessionWaitMsg, the timeout here is in milliseconds. On success *status and *data are
// filled from the reply.
int koxSessionWaitReply(KoxSession* session, int milliseconds, int* status,
                        PDS** data) {
  KoxSession* got = nullptr;
  const int rc =
      kox::WaitInSteps("koxSessionWaitReply", session, milliseconds, &got);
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
          // The data pointer is cleared in the message so that it leaves with the caller rather
          // than staying with the message freed below.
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
             got != nullptr ? got->conn.last_error() : 0);
      return KOX_WAIT_ERROR;
    default:
      koxLog(0, "koxSessionWaitReply: unknown ret from sessionwait: %d", rc);
      return KOX_WAIT_ERROR;
  }
}

// Shuts down the sending side, then waits in 2000 ms steps with no overall deadline. Each empty
// step prints "- "; any message is dumped and freed. The loop ends at the first result that is
// neither, and the session is then freed, so the caller must not use it again.
void koxSessionGraceClose(KoxSession* session) {
  if (session == nullptr) return;
  koxLog(1, "graceclose");
  if (session->conn.socket() >= 0) {
    kox::plat::Shutdown(session->conn.socket(), kox::plat::kShutdownSend);
  }
  KoxSession* got = nullptr;
  int rc;
  for (;;) {
    rc = kox::GuardedWait("koxSessionGraceClose", session, kox::kMessageWaitMs,
                          &got);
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
  // After the loop, rc is never KOX_WAIT_NOTHING or KOX_WAIT_MESSAGE.
  if (rc == KOX_WAIT_ERROR) {
    koxLog(2, "got error on client session: %d",
           got != nullptr ? got->conn.last_error() : 0);
  } else {
    koxLog(0, "unknown ret from sessionwait: %d", rc);
  }
  koxSessionFree(session);
}

// --- socket calls on a session -------------------------------------------

int sockServer(KoxSession* session, const char* host, int port) {
  if (session == nullptr) return -1;
  // A -2 result is reported as -1, after the connection's last error is set to kNetNoBuffers so
  // callers can tell why.
  int rc = kox::CBoundary<int>("sockServer", -2, -1, [&] {
    return session->conn.Listen(host, port);
  });
  if (rc == -2) {
    session->conn.SetLastError(kox::plat::kNetNoBuffers);
    rc = -1;
  }
  return rc;
}

int sockGetFreePortStartingFrom(int family, int start, int strict) {
  return kox::CBoundary<int>("sockGetFreePortStartingFrom", -1, -1, [&] {
    return kox::SockGetFreePort(family, start, strict != 0);
  });
}

// Returns -2 for a null session and 1 when the receive buffer has no room, in which case nothing
// is read. Otherwise it returns the read's result, and only a positive count is committed to the
// buffer.
long sockRead(KoxSession* session) {
  if (session == nullptr) return -2;
  const int room = session->rx.Room();
  if (room <= 0) return 1;
  long n = kox::CBoundary<long>("sockRead", -1, -1, [&] {
    return session->conn.Read(session->rx.WriteAt(), room);
  });
  if (n > 0) session->rx.Commit(n);
  return n;
}

long sockWrite(KoxSession* session, const void* bytes, size_t count) {
  // A null buffer is allowed only with a count of 0. The write uses the session's timeout.
  if (session == nullptr || (bytes == nullptr && count != 0)) return -1;
  return session->conn.Write(bytes, count, session->timeout());
}

// Returns 3 for a null session and 0 otherwise. The close is abortive only when `flags` has
// KOX_SESS_ABORTIVE.
int sockClose(KoxSession* session, uint32_t flags) {
  if (session == nullptr) return 3;
  kox::VoidBoundary("sockClose", [&] {
    session->CloseConnection((flags & KOX_SESS_ABORTIVE) != 0);
  });
  return 0;
}

// Returns 3 for a null session and 0 otherwise.
int koxSessionSetDatagram(KoxSession* session, int value) {
  if (session == nullptr) return 3;
  session->conn.SetDatagram(value);
  return 0;
}

// --- frame calls on a session --------------------------------------------

int koxISend(KoxSession* session, PDS* header, PDS* data) {
  // The write turn must be had, within the session's timeout, before the frame goes out. A null
  // session or header, or a turn not obtained, gives KOX_COMM_ERROR.
  return kox::StatusBoundary("koxISend", [&] {
    if (session == nullptr || header == nullptr) return int{KOX_COMM_ERROR};
    KoxSession::WriteTurn turn(session,
                               KoxSession::TurnDeadlineMs(session->timeout()));
    if (!turn) return int{KOX_COMM_ERROR};
    turn.Unlock();
    return kox::SendFrame(session, header, data);
  });
}

PDS* koxSessionSendCreateHeader(KoxSession* session, const char* cmd) {
  return kox::PointerBoundary<PDS>("koxSessionSendCreateHeader", [&] {
    return kox::SessionRequestHeader(session, cmd, nullptr);
  });
}

// Returns -1 for a null session; otherwise the result of parsing what has been queued.
int sockParse(KoxSession* session) {
  if (session == nullptr) return -1;
  return session->ParseQueued();
}

// Returns 3 unless the message's session is parsing in raw mode, and 1 when an out-pointer is null
// or the "raw" field cannot be read. Otherwise it returns 0 with the bytes and length filled in.
int koxMsgGetRaw(KoxMessage* message, void** bytes, size_t* length) {
  if (message == nullptr || message->session == nullptr ||
      message->session->rx.parse_state() != kox::kParseRaw) {
    return 3;
  }
  if (bytes == nullptr || length == nullptr) return 1;
  return pdsGet_VOID(message->data, "raw", bytes, length) == 0 ? 0 : 1;
}

}  // extern "C"
