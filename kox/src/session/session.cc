// Creation and release of sessions, session lists, the per-session lock and
// the small accessors.
#include "session/session.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/log.h"
#include "kox/status.h"
#include "platform/time.h"
#include "session/hooks.h"
#include "sock/sock.h"
#include "status/status.h"

namespace kox {
namespace {

// Guards the first cross-thread use of every session: the reader and
// writer ids and the creation of the session mutex.
std::mutex g_cross_thread_mu;

// The calling thread's id, asked of the system once per thread.
uint32_t ThisThread() {
  thread_local const auto id = static_cast<uint32_t>(plat::CurrentThreadId());
  return id;
}

plat::CriticalSection* ListLock(KoxSessionList* list) {
  return static_cast<plat::CriticalSection*>(list->lock);
}

void FreeMessages(KoxMessage* m) {
  while (m != nullptr) {
    KoxMessage* next = m->next;
    koxMsgFree(m);
    m = next;
  }
}

}  // namespace

KoxSession* NewSessionRecord() {
  auto* s = new (std::nothrow) KoxSession();
  if (s == nullptr) return nullptr;
  std::unique_ptr<plat::NetEvent> event = plat::NetEvent::Create();
  if (event == nullptr) {
    delete s;
    return nullptr;
  }
  s->event = event.release();
  s->ring_ptr = s->ring;
  s->ring_size = kRingSize;
  s->trace_level = ClientState().socket_log_level;
  s->number = ClientState().session_counter.fetch_add(1) + 1;
  s->parse_state = kParseLine;
  return s;
}

KoxSession* SessionNew() {
  KoxClient& client = Client();
  if (client.initialised == 0) {
    koxLog(0, "koxInit() not called");
    return nullptr;
  }
  SessionHookTable& hooks = SessionHooks();
  if (client.checkin_state == KOX_CHECKIN_NONE &&
      hooks.client.probe_checkin != nullptr) {
    int rc = hooks.client.probe_checkin();
    if (rc == KOX_SSL_REQUIRED) {
      hooks.tls.client_setup(2, nullptr);
      rc = hooks.client.probe_checkin();
    }
    if (rc != 0) {
      koxLog(0, "koxSessionNew - _probeCheckin failed - %s", StatusText(rc));
    }
  }
  return NewSessionRecord();
}

void FreeSession(KoxSession* s) {
  if (s == nullptr) return;
  SockClose(s, s->flags.load());
  bool locked = sessLock(s, kLockExisting);
  if (SessionHooks().dispatch.clear_callbacks != nullptr) {
    SessionHooks().dispatch.clear_callbacks(s);
  }
  FreeMessages(s->queue);
  s->queue = nullptr;
  std::free(s->bus_address);
  s->bus_address = nullptr;
  koxMsgFree(s->in_progress);
  s->in_progress = nullptr;
  // An accepted connection nobody took belongs to no one else.
  KoxSession* untaken = s->new_connection;
  s->new_connection = nullptr;
  sessUnlock(s, locked);
  delete s->mutex_cell.exchange(nullptr);
  FreeSession(untaken);
  delete s;
}

bool sessLock(KoxSession* s, int side) {
  if (s == nullptr) return false;
  SessionMutexCell* cell = s->mutex_cell.load(std::memory_order_acquire);
  if (cell == nullptr) {
    if (side == kLockExisting) return false;
    const uint32_t me = ThisThread();
    std::lock_guard guard(g_cross_thread_mu);
    cell = s->mutex_cell.load(std::memory_order_acquire);
    if (cell == nullptr) {
      uint32_t& mine =
          side == kLockReader ? s->reader_thread : s->writer_thread;
      uint32_t other =
          side == kLockReader ? s->writer_thread : s->reader_thread;
      if (mine == 0) mine = me;
      // Locking starts as soon as a second thread uses the session: the
      // other side ran on another thread, or this side did (a third thread
      // joining a session whose two sides shared one thread so far, or two
      // senders).
      bool cross = (other != 0 && other != me) || mine != me;
      if (!cross) return false;
      koxLog(3, "koxSession:%p:%d:%s:%s - needs cross-thread locking",
             static_cast<void*>(s), s->socket, s->peer_text, s->target_text);
      cell = new (std::nothrow) SessionMutexCell();
      if (cell == nullptr) return false;
      s->mutex_cell.store(cell, std::memory_order_release);
    }
  }
  cell->mutex.lock();
  return true;
}

void sessUnlock(KoxSession* s, bool locked) {
  if (!locked || s == nullptr) return;
  SessionMutexCell* cell = s->mutex_cell.load(std::memory_order_acquire);
  if (cell != nullptr) cell->mutex.unlock();
}

KoxMessage* TakeMessage(KoxSession* s) {
  SessionLock lock(s, kLockExisting);
  KoxMessage* m = s->queue;
  if (m != nullptr) {
    s->queue = m->next;
    m->next = nullptr;
  }
  return m;
}

}  // namespace kox

using kox::HasFlags;

extern "C" {

KoxSession* koxSessionNew(void) {
  try {
    return kox::SessionNew();
  } catch (...) {
    return nullptr;
  }
}

void koxSessionFree(KoxSession* session) { kox::FreeSession(session); }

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
  if (list == nullptr || session == nullptr) return;
  std::scoped_lock lock(*kox::ListLock(list));
  session->next = list->head;
  list->head = session;
}

int koxSessionRemoveList(KoxSessionList* list, KoxSession* session) {
  if (list == nullptr || session == nullptr) return KOX_INVALID_ARGUMENT;
  std::scoped_lock lock(*kox::ListLock(list));
  for (KoxSession** link = &list->head; *link != nullptr;
       link = &(*link)->next) {
    if (*link == session) {
      *link = session->next;
      session->next = nullptr;
      return KOX_OK;
    }
  }
  return KOX_NOT_FOUND;
}

void koxSessionFreeList(KoxSessionList** list) {
  if (list == nullptr || *list == nullptr) return;
  KoxSessionList* l = *list;
  {
    std::scoped_lock lock(*kox::ListLock(l));
    while (KoxSession* s = l->head) {
      l->head = s->next;
      s->next = nullptr;
      kox::FreeSession(s);
    }
  }
  delete kox::ListLock(l);
  std::free(l);
  *list = nullptr;
}

KoxMessage* koxSessionGetMsg(KoxSession* session) {
  if (session == nullptr) return nullptr;
  KoxMessage* m = kox::TakeMessage(session);
  if (m != nullptr) {
    session->reply_awaited = 0;
    kox::DumpMessage(m);
  }
  return m;
}

KoxSession* koxSessionGetNewCon(KoxSession* session) {
  if (session == nullptr) return nullptr;
  KoxSession* n = session->new_connection;
  session->new_connection = nullptr;
  return n;
}

void* koxSessionGetData(KoxSession* session) {
  return session != nullptr ? session->user_data : nullptr;
}

int koxSessionSetData(KoxSession* session, void* data) {
  if (session != nullptr) session->user_data = data;
  return 0;
}

int koxSessionGetOption(KoxSession* session) {
  return session != nullptr ? session->option : 0;
}

void koxSessionSetOption(KoxSession* session, int option) {
  if (session != nullptr) session->option = option;
}

int koxSessionGetLastError(KoxSession* session) {
  return session != nullptr ? session->last_error.load() : 0;
}

int koxSessionIsConnected(KoxSession* session) {
  return session != nullptr && HasFlags(session, KOX_SESS_ESTABLISHED) ? 1 : 0;
}

int koxSessionSet(KoxSession* session, int option, int on) {
  if (session == nullptr || option != KOX_SESSION_OPTION_RAW) {
    return KOX_INVALID_ARGUMENT;
  }
  if (on) {
    kox::SetFlags(session, KOX_SESS_RAW);
    session->parse_state = kox::kParseRaw;
  } else {
    kox::ClearFlags(session, KOX_SESS_RAW);
    session->parse_state = kox::kParseLine;
  }
  return KOX_OK;
}

}  // extern "C"
