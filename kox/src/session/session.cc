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

// The calling thread's id, asked of the system once per thread (a plain
// thread-local word: every lock of a session reads it).
constinit thread_local uint32_t t_thread_id = 0;
uint32_t ThisThread() {
  if (t_thread_id == 0) {
    t_thread_id = static_cast<uint32_t>(plat::CurrentThreadId());
  }
  return t_thread_id;
}

constexpr SessionHookTable kDefaultHooks = {
    /*probe_checkin=*/nullptr,
    /*clear_callbacks=*/nullptr,
};
SessionHookTable g_hooks = kDefaultHooks;

MessageOrigin OriginOf(const KoxSession* s) {
  return MessageOrigin{s->conn.peer_address().bytes, s->conn.peer_text()};
}

}  // namespace

SessionHookTable& SessionHooks() { return g_hooks; }
void ResetSessionHooks() { g_hooks = kDefaultHooks; }

}  // namespace kox

using kox::ClientState;
using kox::g_hooks;

bool KoxSession::Open() {
  if (!conn.Open(ClientState().socket_log_level)) return false;
  number_ = ClientState().session_counter.fetch_add(1) + 1;
  return true;
}

KoxSession::~KoxSession() {
  // A reply to a kept request being written ends first; later ones fail.
  if (reply_route_ != nullptr) reply_route_->Forget();
  const uint32_t flags = conn.flags();
  // A graceful close announces itself to the peer first. Without memory
  // for the announcement the session is still closed and released.
  if (conn.ClosesGracefully(flags)) {
    try {
      kox::SendRequest(this, "_close", nullptr);
    } catch (const std::bad_alloc&) {
      koxLog(1, "koxSessionFree: no memory to announce the close");
    }
  }
  conn.Close(flags);
  KoxSession* untaken;
  {
    std::lock_guard lock(mu_);
    if (g_hooks.clear_callbacks != nullptr) g_hooks.clear_callbacks(this);
    rx.Reset(false);
    late_.Clear();
    std::free(bus_address_);
    bus_address_ = nullptr;
    // An accepted connection nobody took belongs to no one else.
    untaken = new_connection_;
    new_connection_ = nullptr;
  }
  delete untaken;
}

std::shared_ptr<kox::ReplyRoute> KoxSession::RouteForReplies() {
  if (reply_route_ == nullptr) {
    reply_route_ = std::make_shared<kox::ReplyRoute>(this);
  }
  return reply_route_;
}

bool KoxSession::SetBusAddress(const char* address) {
  char* copy = nullptr;
  if (address != nullptr) {
    const std::size_t n = std::strlen(address) + 1;
    copy = static_cast<char*>(std::malloc(n));
    if (copy == nullptr) return false;
    std::memcpy(copy, address, n);
  }
  std::free(bus_address_);
  bus_address_ = copy;
  return true;
}

void KoxSession::StartRequest(int seconds) {
  {
    std::lock_guard lock(mu_);
    timeout_ = seconds;
  }
  DisarmReplyDeadline();
}

// The deadline carries no other data with it: relaxed order suffices. A
// change wakes a wait on the session, which waits no longer than until an
// armed deadline has passed.
void KoxSession::DisarmReplyDeadline() {
  if (reply_deadline_.exchange(kNoReplyDeadline, std::memory_order_relaxed) !=
      kNoReplyDeadline) {
    WakeEventWait();
  }
}

KoxSession::ArmedDeadline KoxSession::ArmReplyDeadline(int64_t start_ms,
                                                       int seconds) {
  const int64_t armed =
      seconds > 0 ? start_ms + int64_t{seconds} * 1000 : kNoReplyDeadline;
  const int64_t replaced =
      reply_deadline_.exchange(armed, std::memory_order_relaxed);
  if (replaced != armed) WakeEventWait();
  return {armed, replaced};
}

void KoxSession::UndoReplyDeadline(const ArmedDeadline& armed) {
  int64_t expected = armed.armed;
  if (reply_deadline_.compare_exchange_strong(expected, armed.replaced,
                                              std::memory_order_relaxed) &&
      armed.armed != armed.replaced) {
    WakeEventWait();
  }
}

void KoxSession::WakeEventWait() {
  // The wait clears the mark when it enters and looks at it before it
  // sleeps; the event is set only while a wait is in (mostly none is, and
  // setting it costs a system call). Either the wait sees the change, or
  // the change sees the wait.
  wake_pending_.store(true, std::memory_order_seq_cst);
  if (event_waiters_.load(std::memory_order_seq_cst) > 0) {
    if (kox::plat::NetEvent* e = conn.event(); e != nullptr) e->Set();
  }
}

void KoxSession::EnterEventWait() {
  event_waiters_.fetch_add(1, std::memory_order_seq_cst);
  wake_pending_.store(false, std::memory_order_seq_cst);
  NoteQueueTaken();
}

bool KoxSession::WaitsOnEventAlone() {
  if (!reading_.load(std::memory_order_seq_cst)) return false;
  // The reader's socket notification (or its own wake) is no reason to
  // wake: the reader wakes the wait when it is done.
  if (kox::plat::NetEvent* e = conn.event(); e != nullptr) e->Reset();
  return true;
}

void KoxSession::NoteThread(int side) {
  if (side == kox::kLockExisting || cross_thread_) return;
  const uint32_t me = kox::ThisThread();
  uint32_t& mine = side == kox::kLockReader ? reader_thread_ : writer_thread_;
  uint32_t other = side == kox::kLockReader ? writer_thread_ : reader_thread_;
  if (mine == 0) mine = me;
  if ((other != 0 && other != me) || mine != me) {
    cross_thread_ = true;
    koxLog(3, "koxSession:%p:%d:%s:%s - needs cross-thread locking",
           static_cast<void*>(this), conn.socket(), conn.peer_text(),
           conn.target_text());
  }
}

void KoxSession::Lock(int side) {
  mu_.lock();
  NoteThread(side);
}

void KoxSession::Unlock() { mu_.unlock(); }

KoxMessage* KoxSession::TakeMessage(bool disarm) {
  NoteQueueTaken();
  std::lock_guard lock(mu_);
  KoxMessage* m = rx.queue().Pop();
  if (m != nullptr) {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    if (disarm) DisarmReplyDeadline();
  }
  return m;
}

int KoxSession::ReadAndParse(int milliseconds) {
  std::unique_lock lock(mu_);
  if (reading_) return 0;
  return ReadAndParseHeld(lock, milliseconds);
}

void KoxSession::TakeReaderRole(std::unique_lock<std::recursive_mutex>& lock) {
  while (reading_.load(std::memory_order_relaxed)) {
    ++reader_waiters_;
    reader_done_.wait(lock);
    --reader_waiters_;
  }
  reading_.store(true, std::memory_order_seq_cst);
}

void KoxSession::GiveUpReaderRole() {
  reading_.store(false, std::memory_order_seq_cst);
  // Mostly no thread waits: a wake-up of no one still costs the condition
  // variable's own lock.
  if (reader_waiters_ > 0) reader_done_.notify_all();
  WakeEventWait();
}

int KoxSession::ReadAndParseHeld(std::unique_lock<std::recursive_mutex>& lock,
                                 int milliseconds) {
  reading_.store(true, std::memory_order_seq_cst);
  // Output that waits for room goes out as the socket drains: each read
  // sends what the socket takes now.
  conn.FlushOutput();
  lock.unlock();
  const kox::MessageOrigin origin = kox::OriginOf(this);
  const bool raw = conn.HasFlags(KOX_SESS_RAW);
  kox::MessageQueue done;
  int count = 0;
  bool broken = false;
  bool waited = milliseconds <= 0;
  for (;;) {
    KoxMessage* m = nullptr;
    const char* reason = nullptr;
    int parsed;
    while ((parsed = rx.Parse(origin, raw, &m, &reason)) == 1) {
      done.Push(m);
      ++count;
    }
    if (parsed < 0) {
      conn.MarkInError(reason);
      conn.MarkInError("resource err");
      broken = true;
      break;
    }
    if (count > 0) break;
    const int room = rx.Room();
    long n;
    if (!waited) {
      // Only the socket can bring what this thread waits for.
      waited = true;
      n = conn.ReadWaiting(rx.WriteAt(), room, milliseconds);
    } else {
      n = conn.Read(rx.WriteAt(), room);
    }
    // A full ring reads nothing.
    if (room <= 0 || n == 0) break;
    if (n == -2) {
      conn.MarkInError("socket disconnected");
      broken = true;
      break;
    }
    rx.Commit(n);
  }
  lock.lock();
  NoteThread(kox::kLockReader);
  while (KoxMessage* m = done.Pop()) Route(m);
  DropUnawaitedLateAnswers();
  GiveUpReaderRole();
  return broken ? -1 : count;
}

int KoxSession::ParseQueued() {
  KoxMessage* m = nullptr;
  const char* reason = nullptr;
  int rc = rx.Parse(kox::OriginOf(this), conn.HasFlags(KOX_SESS_RAW), &m,
                    &reason);
  if (rc < 0) {
    conn.MarkInError(reason);
  } else if (rc == 1) {
    std::lock_guard lock(mu_);
    NoteThread(kox::kLockReader);
    Route(m);
    DropUnawaitedLateAnswers();
  }
  return rc;
}

int KoxSession::TakeSequence(bool synchronous) {
  const int seq = next_seq_;
  last_seq_ = seq;
  next_seq_ = static_cast<int32_t>(static_cast<uint32_t>(seq) + 1u);
  if (issued_ < uint32_t{INT32_MAX}) ++issued_;
  sync_marks_[static_cast<uint32_t>(seq) % kSyncMarks] = synchronous;
  return seq;
}

bool KoxSession::Issued(int32_t seq) const {
  // 1 for the number issued last; 0, or more than issued_, for one this
  // session has not issued (or issued more than half the range ago).
  const uint32_t back =
      static_cast<uint32_t>(next_seq_) - static_cast<uint32_t>(seq);
  return back - 1u < issued_;
}

bool KoxSession::IssuedSynchronously(int32_t seq) const {
  const uint32_t back =
      static_cast<uint32_t>(next_seq_) - static_cast<uint32_t>(seq);
  return Issued(seq) && back <= kSyncMarks &&
         sync_marks_[static_cast<uint32_t>(seq) % kSyncMarks];
}

// The session mutex and the reader role, held together: no other thread
// reads or writes the connection meanwhile.
class KoxSession::ConnectionHold {
 public:
  explicit ConnectionHold(KoxSession* s) : session_(s), lock_(s->mu_) {
    s->TakeReaderRole(lock_);
  }
  ~ConnectionHold() { session_->GiveUpReaderRole(); }
  ConnectionHold(const ConnectionHold&) = delete;
  ConnectionHold& operator=(const ConnectionHold&) = delete;

 private:
  KoxSession* session_;
  std::unique_lock<std::recursive_mutex> lock_;
};

bool KoxSession::ReconnectWithTls(uint32_t generation, const char* reconnecting,
                                  const char* failed) {
  ConnectionHold hold(this);
  if (generation != generation_) {
    // Another thread made the connection again since this thread's request
    // went out: it is sent again on that one.
    return conn.HasFlags(KOX_SESS_ESTABLISHED) &&
           !conn.HasFlags(KOX_SESS_ERROR);
  }
  koxLog(2, reconnecting, conn.numeric_host(), conn.port());
  ++generation_;
  tls_demanded_ = false;
  // The exchanges still waiting went out on the old connection: their
  // replies will not come on the new one, whose numbers start again.
  for (Awaiter* a : awaited_) a->replaced = true;
  awaited_.clear();
  late_.Clear();
  // Bytes, messages and numbers of the old connection mean nothing on the
  // new one.
  rx.Reset(conn.HasFlags(KOX_SESS_RAW));
  queued_.store(0, std::memory_order_relaxed);
  next_seq_ = 0;
  last_seq_ = 0;
  issued_ = 0;
  if (conn.ReconnectWithTls() == 0) return true;
  koxLog(0, failed, conn.numeric_host(), conn.port(),
         kox::StatusText(KOX_ERROR));
  return false;
}

void KoxSession::CloseConnection(bool abortive) {
  ConnectionHold hold(this);
  // The session's own state says whether the close is graceful; the
  // caller only asks for an abortive one.
  const uint32_t close_flags =
      (conn.flags() & ~uint32_t{KOX_SESS_ABORTIVE}) |
      (abortive ? uint32_t{KOX_SESS_ABORTIVE} : 0u);
  if (conn.ClosesGracefully(close_flags)) {
    kox::SendRequest(this, "_close", nullptr);
  }
  conn.Close(close_flags);
}

void KoxSession::FlushOutput() {
  if (conn.OutputDueInMs() < 0) return;
  std::lock_guard lock(mu_);
  conn.FlushOutput();
}

void KoxSession::KeepNewConnection(KoxSession* accepted) {
  if (KoxSession* previous = new_connection_; previous != nullptr) {
    koxLog(6,
           "sockAccept: koxs->newcon already set! new %p fd=%d prev %p fd=%d",
           static_cast<void*>(accepted), accepted->conn.socket(),
           static_cast<void*>(previous), previous->conn.socket());
    // Nobody took the previous connection and nothing else refers to it.
    new_connection_ = nullptr;
    delete previous;
  }
  new_connection_ = accepted;
}

KoxSession* KoxSession::TakeNewConnection() {
  KoxSession* n = new_connection_;
  new_connection_ = nullptr;
  return n;
}

bool KoxSession::TakeSignal() {
  const bool was = signalled_;
  signalled_ = false;
  return was;
}

namespace kox {

KoxSession* NewSessionRecord() {
  // Held until whole: opening the connection may throw std::bad_alloc.
  std::unique_ptr<KoxSession> s(new (std::nothrow) KoxSession());
  if (s == nullptr) return nullptr;
  if (!s->Open()) return nullptr;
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

void FreeSession(KoxSession* s) { delete s; }

int SendFrame(KoxSession* s, PDS* header, PDS* data, int64_t write_seconds) {
  if (s == nullptr || header == nullptr) return KOX_COMM_ERROR;
  if (ClientState().show_routing != 0) {
    char key[16];
    for (int n = 0; n < 100; ++n) {
      std::snprintf(key, sizeof key, "routing-%d", n);
      if (_pdsSearch(header, key, nullptr, nullptr, nullptr) == nullptr) {
        break;
      }
    }
    pdsPut_PCH(header, key, s->conn.local_text());
  }
  return SendFrameBytes(s, header->buffer, header->used, data, write_seconds);
}

int SendFrameBytes(KoxSession* s, const char* header, std::size_t header_length,
                   PDS* data, int64_t write_seconds) {
  if (s->conn.last_error() != 0) {
    koxLog(2, "koxISend: session has error flag set");
    return KOX_COMM_ERROR;
  }
  const std::size_t data_length = data != nullptr ? data->used : 0;
  const int64_t give_up =
      write_seconds == kSessionWriteLimit ? s->timeout() : write_seconds;
  char line[kFrameLineSize];
  const std::size_t line_length = FrameLine(line, header_length, data_length);
  const std::size_t total = line_length + header_length + data_length;
  long rc;
  if (total <= kSendStageSize) {
    // A small frame goes out as one piece (one TLS record, too).
    char stage[kSendStageSize];
    std::memcpy(stage, line, line_length);
    if (header_length != 0) {
      std::memcpy(stage + line_length, header, header_length);
    }
    if (data_length != 0) {
      std::memcpy(stage + line_length + header_length, data->buffer,
                  data_length);
    }
    rc = s->conn.Write(stage, total, give_up);
  } else {
    // A larger one as its pieces, uncopied: one gathering write.
    WritePiece pieces[3] = {
        {line, line_length},
        {header, header_length},
        {data != nullptr ? data->buffer : nullptr, data_length},
    };
    rc =
        s->conn.WritePieces(pieces, data_length != 0 ? 3 : 2, give_up);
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
  SessionLock lock(s, kLockExisting);
  const int number = s->next_seq();
  PDS* h = buildReqHead(cmd, RequestHeaderFields{number, s->conn.local_text(),
                                                 s->timeout(),
                                                 s->bus_address()});
  if (h == nullptr) return nullptr;
  s->TakeSequence();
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
  dumpSentRequest(s->conn.target_text(), cmd, header.get(), args);
  return rc;
}

int SessionConnect(KoxSession* s, const char* host, int port, int timeout,
                   bool async) {
  if (s == nullptr) return -1;
  return s->conn.Connect(host, port, timeout, async);
}

int SessionListen(KoxSession* s, const char* host, int port) {
  if (host == nullptr) {
    koxLog(3, "%s - port = %d", "koxSessionServer", port);
  } else {
    koxLog(3, "%s - host %s, port = %d", "koxSessionServerStrict", host, port);
  }
  Transport().server_setup();
  return s->conn.Listen(host, port);
}

int sockAccept(KoxSession* listener) {
  AcceptedSocket accepted;
  int rc = listener->conn.Accept(&accepted);
  if (rc <= 0) return rc;
  plat::SetNetLastError(0);
  KoxSession* session = SessionNew();
  if (session == nullptr) {
    const int error = plat::NetLastError();  // 0: no memory
    koxLog(2, "sockAccept: koxSessionNew failed");
    plat::CloseSocket(accepted.socket);
    // Mostly the new session's event found no descriptor left: the next
    // connections would be taken and dropped the same way.
    listener->conn.PauseAccepting("koxSessionNew", error);
    return -1;
  }
  session->conn.Adopt(accepted);
  if (listener->dispatch.accept_callback() != nullptr &&
      listener->dispatch.accept_callback()(session) == 0) {
    koxLog(2, "sockAccept: new session removed");
    FreeSession(session);
    return -1;
  }
  if (!session->conn.Activate(HasFlags(listener, KOX_SESS_DATAGRAM))) {
    FreeSession(session);
    return -1;
  }
  listener->KeepNewConnection(session);
  listener->conn.EndAcceptShortage();
  listener->conn.NoteActivity(session->conn.created());
  koxLog(6, "sockAccept: new session koxs=%p new=%p fd=%d %s<-%s",
         static_cast<void*>(listener), static_cast<void*>(session),
         session->conn.socket(), session->conn.local_text(),
         session->conn.peer_text());
  return 0;
}

}  // namespace kox
