// Creation and release of sessions, the session mutex, the reader role,
// the frame writer and the session-level parts of connect, listen, accept
// and reconnect.
#include "session/session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "client/client.h"
#include "kox/log.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "platform/time.h"
#include "sock/transport.h"
#include "status/status.h"

namespace kox {
namespace {

// Frames up to this size are copied into one buffer and written at once.
constexpr std::size_t kSendStageSize = 8192;

// The calling thread's id, asked of the system once per thread.
uint32_t ThisThread() {
  thread_local const auto id = static_cast<uint32_t>(plat::CurrentThreadId());
  return id;
}

constexpr SessionHookTable kDefaultHooks = {
    /*probe_checkin=*/nullptr,
    /*clear_callbacks=*/nullptr,
};
SessionHookTable g_hooks = kDefaultHooks;

MessageOrigin OriginOf(const KoxSession* s) {
  return MessageOrigin{s->conn.peer_address.bytes, s->conn.peer_text};
}

// Records the thread on `side` and says once when two threads share the
// session. Runs under the session mutex.
void NoteThread(KoxSession* s, int side) {
  if (side == kLockExisting || s->cross_thread) return;
  const uint32_t me = ThisThread();
  uint32_t& mine = side == kLockReader ? s->reader_thread : s->writer_thread;
  uint32_t other = side == kLockReader ? s->writer_thread : s->reader_thread;
  if (mine == 0) mine = me;
  if ((other != 0 && other != me) || mine != me) {
    s->cross_thread = true;
    koxLog(3, "koxSession:%p:%d:%s:%s - needs cross-thread locking",
           static_cast<void*>(s), s->conn.socket, s->conn.peer_text,
           s->conn.target_text);
  }
}

}  // namespace

SessionHookTable& SessionHooks() { return g_hooks; }
void ResetSessionHooks() { g_hooks = kDefaultHooks; }

KoxSession* NewSessionRecord() {
  // Held until whole: opening the connection may throw std::bad_alloc.
  std::unique_ptr<KoxSession> s(new (std::nothrow) KoxSession());
  if (s == nullptr) return nullptr;
  if (!OpenConnection(&s->conn, ClientState().socket_log_level)) {
    return nullptr;
  }
  s->number = ClientState().session_counter.fetch_add(1) + 1;
  return s.release();
}

KoxSession* SessionNew() {
  KoxClient& client = Client();
  if (client.initialised == 0) {
    koxLog(0, "koxInit() not called");
    return nullptr;
  }
  if (CheckinState() == KOX_CHECKIN_NONE && g_hooks.probe_checkin != nullptr) {
    int rc = g_hooks.probe_checkin();
    if (rc == KOX_SSL_REQUIRED) {
      Transport().client_setup(2, nullptr);
      rc = g_hooks.probe_checkin();
    }
    if (rc != 0) {
      koxLog(0, "koxSessionNew - _probeCheckin failed - %s", StatusText(rc));
    }
  }
  return NewSessionRecord();
}

void FreeSession(KoxSession* s) {
  if (s == nullptr) return;
  const uint32_t flags = s->conn.flags.load();
  // A graceful close announces itself to the peer first. Without memory
  // for the announcement the session is still closed and released.
  if (ClosesGracefully(&s->conn, flags)) {
    try {
      SendRequest(s, "_close", nullptr);
    } catch (const std::bad_alloc&) {
      koxLog(1, "koxSessionFree: no memory to announce the close");
    }
  }
  SockClose(&s->conn, flags);
  KoxSession* untaken;
  {
    std::lock_guard lock(s->mu);
    if (g_hooks.clear_callbacks != nullptr) g_hooks.clear_callbacks(s);
    s->rx.Reset(false);
    std::free(s->bus_address);
    s->bus_address = nullptr;
    // An accepted connection nobody took belongs to no one else.
    untaken = s->new_connection;
    s->new_connection = nullptr;
  }
  FreeSession(untaken);
  delete s;
}

bool sessLock(KoxSession* s, int side) {
  if (s == nullptr) return false;
  s->mu.lock();
  NoteThread(s, side);
  return true;
}

void sessUnlock(KoxSession* s, bool locked) {
  if (locked && s != nullptr) s->mu.unlock();
}

KoxMessage* TakeMessage(KoxSession* s) {
  std::lock_guard lock(s->mu);
  KoxMessage* m = s->rx.queue.Pop();
  if (m != nullptr) s->queued.fetch_sub(1, std::memory_order_relaxed);
  return m;
}

int ReadAndParse(KoxSession* s, int milliseconds) {
  {
    std::lock_guard lock(s->mu);
    if (s->reading) return 0;
    s->reading = true;
  }
  const MessageOrigin origin = OriginOf(s);
  const bool raw = HasFlags(s, KOX_SESS_RAW);
  MessageQueue done;
  int count = 0;
  bool broken = false;
  bool waited = milliseconds <= 0;
  for (;;) {
    KoxMessage* m = nullptr;
    const char* reason = nullptr;
    int parsed;
    while ((parsed = sockParseMsg(&s->rx, origin, raw, &m, &reason)) == 1) {
      done.Push(m);
      ++count;
    }
    if (parsed < 0) {
      sockCloseErr(&s->conn, reason);
      sockCloseErr(&s->conn, "resource err");
      broken = true;
      break;
    }
    if (count > 0) break;
    if (!waited) {
      // Only the socket can bring what this thread waits for.
      waited = true;
      if (plat::WaitReadable(s->conn.socket, milliseconds) == 0) break;
    }
    const int room = s->rx.Room();
    if (room <= 0) break;
    long n = SockRead(&s->conn, s->rx.WriteAt(), room);
    if (n == 0) break;
    if (n == -2) {
      sockCloseErr(&s->conn, "socket disconnected");
      broken = true;
      break;
    }
    s->rx.Commit(n);
  }
  {
    std::lock_guard lock(s->mu);
    NoteThread(s, kLockReader);
    while (KoxMessage* m = done.Pop()) {
      m->session = s;
      s->rx.queue.Push(m);
    }
    s->queued.fetch_add(count, std::memory_order_relaxed);
    s->reading = false;
  }
  s->reader_done.notify_all();
  return broken ? -1 : count;
}

int ParseQueued(KoxSession* s) {
  KoxMessage* m = nullptr;
  const char* reason = nullptr;
  int rc =
      sockParseMsg(&s->rx, OriginOf(s), HasFlags(s, KOX_SESS_RAW), &m, &reason);
  if (rc < 0) {
    sockCloseErr(&s->conn, reason);
  } else if (rc == 1) {
    std::lock_guard lock(s->mu);
    NoteThread(s, kLockReader);
    m->session = s;
    s->rx.queue.Push(m);
    s->queued.fetch_add(1, std::memory_order_relaxed);
  }
  return rc;
}

int TakeSequence(KoxSession* s) {
  const int seq = s->next_seq;
  s->last_seq = seq;
  s->next_seq = seq + 1;
  return seq;
}

int SendFrame(KoxSession* s, PDS* header, PDS* data) {
  if (s == nullptr || header == nullptr) return KOX_COMM_ERROR;
  if (ClientState().show_routing != 0) {
    char key[16];
    for (int n = 0; n < 100; ++n) {
      std::snprintf(key, sizeof key, "routing-%d", n);
      if (_pdsSearch(header, key, nullptr, nullptr, nullptr) == nullptr) {
        break;
      }
    }
    pdsPut_PCH(header, key, s->conn.local_text);
  }
  if (s->conn.last_error != 0) {
    koxLog(2, "koxISend: session has error flag set");
    return KOX_COMM_ERROR;
  }
  const std::size_t header_length = header->used;
  const std::size_t data_length = data != nullptr ? data->used : 0;
  char line[kFrameLineSize];
  const std::size_t line_length = FrameLine(line, header_length, data_length);
  const std::size_t total = line_length + header_length + data_length;
  long rc;
  if (total <= kSendStageSize) {
    // A small frame goes out as one piece (one TLS record, too).
    char stage[kSendStageSize];
    std::memcpy(stage, line, line_length);
    if (header_length != 0) {
      std::memcpy(stage + line_length, header->buffer, header_length);
    }
    if (data_length != 0) {
      std::memcpy(stage + line_length + header_length, data->buffer,
                  data_length);
    }
    rc = SockWrite(&s->conn, stage, total, s->timeout);
  } else {
    // A larger one as its pieces, uncopied: one gathering write.
    WritePiece pieces[3] = {
        {line, line_length},
        {header->buffer, header_length},
        {data != nullptr ? data->buffer : nullptr, data_length},
    };
    rc =
        SockWritePieces(&s->conn, pieces, data_length != 0 ? 3 : 2, s->timeout);
  }
  if (rc != static_cast<long>(total)) {
    // The line names the kind of frame that failed: a header past the
    // stage, a frame past it, or one that fits it.
    const char* kind = line_length + header_length > kSendStageSize
                           ? "large header framing"
                       : total > kSendStageSize ? "full buffer"
                                                : "single buffer";
    koxLog(2, "koxISend: failed to write %ld bytes (rc=%ld) [%s]",
           static_cast<long>(total), rc, kind);
    return KOX_COMM_ERROR;
  }
  return KOX_OK;
}

PDS* SessionRequestHeader(KoxSession* s, const char* cmd, int* seq) {
  if (s == nullptr) return nullptr;
  std::lock_guard lock(s->mu);
  const int number = s->next_seq;
  PDS* h = buildReqHead(cmd, RequestHeaderFields{number, s->conn.local_text,
                                                 s->timeout, s->bus_address});
  if (h == nullptr) return nullptr;
  TakeSequence(s);
  if (seq != nullptr) *seq = number;
  return h;
}

int SendRequest(KoxSession* s, const char* cmd, PDS* args) {
  if (s == nullptr) return KOX_ERROR;
  SessionLock lock(s, kLockWriter);
  UniquePds header(SessionRequestHeader(s, cmd, nullptr));
  if (header == nullptr || !PutCharset(header.get())) {
    return KOX_OUT_OF_RESOURCES;
  }
  int rc = SendFrame(s, header.get(), args);
  dumpSentRequest(s->conn.target_text, cmd, header.get(), args);
  return rc;
}

int SessionConnect(KoxSession* s, const char* host, int port, int timeout,
                   bool async) {
  if (s == nullptr) return -1;
  return sockConnect(&s->conn, host, port, timeout, async);
}

int SessionListen(KoxSession* s, const char* host, int port) {
  if (host == nullptr) {
    koxLog(3, "%s - port = %d", "koxSessionServer", port);
  } else {
    koxLog(3, "%s - host %s, port = %d", "koxSessionServerStrict", host, port);
  }
  Transport().server_setup();
  return SockServer(&s->conn, host, port);
}

int sockAccept(KoxSession* listener) {
  AcceptedSocket accepted;
  int rc = AcceptSocket(&listener->conn, &accepted);
  if (rc <= 0) return rc;
  KoxSession* session = SessionNew();
  if (session == nullptr) {
    koxLog(2, "sockAccept: koxSessionNew failed");
    plat::CloseSocket(accepted.socket);
    return -1;
  }
  AdoptAccepted(&session->conn, accepted);
  if (listener->dispatch.accept_callback != nullptr &&
      listener->dispatch.accept_callback(session) == 0) {
    koxLog(2, "sockAccept: new session removed");
    FreeSession(session);
    return -1;
  }
  if (!ActivateAccepted(&session->conn,
                        HasFlags(listener, KOX_SESS_DATAGRAM))) {
    FreeSession(session);
    return -1;
  }
  if (KoxSession* previous = listener->new_connection; previous != nullptr) {
    koxLog(6,
           "sockAccept: koxs->newcon already set! new %p fd=%d prev %p fd=%d",
           static_cast<void*>(session), session->conn.socket,
           static_cast<void*>(previous), previous->conn.socket);
    // Nobody took the previous connection and nothing else refers to it.
    listener->new_connection = nullptr;
    FreeSession(previous);
  }
  listener->new_connection = session;
  NoteActivity(&listener->conn, session->conn.created);
  koxLog(6, "sockAccept: new session koxs=%p new=%p fd=%d %s<-%s",
         static_cast<void*>(listener), static_cast<void*>(session),
         session->conn.socket, session->conn.local_text,
         session->conn.peer_text);
  return 0;
}

bool ReconnectWithTls(KoxSession* s) {
  {
    // Bytes, messages and numbers of the old connection mean nothing on
    // the new one.
    std::lock_guard lock(s->mu);
    s->rx.Reset(HasFlags(s, KOX_SESS_RAW));
    s->queued.store(0, std::memory_order_relaxed);
    s->next_seq = 0;
    s->last_seq = 0;
  }
  return Reconnect(&s->conn, ReconnectMode::kTls) == 0;
}

}  // namespace kox
