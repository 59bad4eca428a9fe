// Creation and release of sessions, the session mutex, the read and write
// turns, reply deadlines, the frame writer and the session-level parts of
// connect, listen, accept, close and reconnect.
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

// The frame writer's default give-up time.
constexpr int64_t kDefaultWriteSeconds = 60;

// A request header for `cmd` with the session's next sequence number
// (through `seq`), taken by a caller that holds the session mutex.
PDS* RequestHeaderHeld(KoxSession* s, const char* cmd, int* seq) {
  const int number = s->next_seq();
  PDS* h = buildReqHead(cmd, RequestHeaderFields{number, s->conn.local_text(),
                                                 s->timeout(),
                                                 s->bus_address()});
  if (h == nullptr) return nullptr;
  s->TakeSequence();
  if (seq != nullptr) *seq = number;
  return h;
}

// Writes the request header `header` (with "charset" added) and `args`,
// and traces it.
int WriteRequest(KoxSession* s, const char* cmd, PDS* header, PDS* args) {
  int rc = SendFrame(s, header, args);
  dumpSentRequest(s->conn.target_text(), cmd, header, args);
  return rc;
}

// koxSessionSend for a caller that has the connection alone (a close, a
// session being freed): no turn to wait for.
int SendRequestAlone(KoxSession* s, const char* cmd, PDS* args) {
  UniquePds header(SessionRequestHeader(s, cmd, nullptr));
  if (header == nullptr || !PutCharset(header.get())) {
    return KOX_OUT_OF_RESOURCES;
  }
  return WriteRequest(s, cmd, header.get(), args);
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
      kox::SendRequestAlone(this, "_close", nullptr);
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
    // The release of the last reply owed wakes a connection whose peer
    // ended its side and waits for it.
    reply_route_ = std::make_shared<kox::ReplyRoute>(
        this, [](KoxSession* s) { s->conn.NoneOwed(); });
    conn.WaitForOwedReplies(
        std::shared_ptr<kox::OwedReplies>(reply_route_, &reply_route_->owed()));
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
  std::lock_guard lock(mu_);
  timeout_.store(seconds, std::memory_order_relaxed);
  // The request waits for its own reply: the deadlines its thread armed go.
  if (!deadlines_.empty()) DisarmThreadDeadlines(kox::ThisThread());
}

// The deadlines are changed under the mutex; the earliest is published as
// one atomic value for the event wait, which reads it without the mutex
// (it carries no other data with it: relaxed order suffices). A change
// wakes a wait on the session, which waits no longer than until an armed
// deadline has passed.
void KoxSession::PublishDeadline() {
  const int64_t earliest = deadlines_.earliest();
  if (reply_deadline_.exchange(earliest, std::memory_order_relaxed) !=
      earliest) {
    WakeEventWait();
  }
}

void KoxSession::DisarmThreadDeadlines(uint32_t thread) {
  deadlines_.DropThread(thread);
  PublishDeadline();
}

void KoxSession::DisarmThreadReplyDeadlines() {
  std::lock_guard lock(mu_);
  DisarmThreadDeadlines(kox::ThisThread());
}

void KoxSession::ArmReplyDeadline(int64_t start_ms, int seconds) {
  const uint32_t me = kox::ThisThread();
  std::lock_guard lock(mu_);
  deadlines_.ArmUnnumbered(me, start_ms + int64_t{seconds} * 1000);
  PublishDeadline();
}

void KoxSession::ArmRequestDeadline(int seq, int64_t start_ms, int seconds) {
  deadlines_.ArmRequest(seq, kox::ThisThread(),
                        start_ms + int64_t{seconds} * 1000);
  PublishDeadline();
}

bool KoxSession::DropRequestDeadline(int seq) {
  if (!deadlines_.DropRequest(seq)) return false;
  PublishDeadline();
  return true;
}

void KoxSession::AnswerRequestsInFlight() {
  const kox::MessageOrigin origin = kox::OriginOf(this);
  // Without memory for an answer its deadline stays, without the number
  // the new connection gives again.
  deadlines_.TakeRequests([&](int32_t seq) {
    KoxMessage* m = kox::ReplyInNameOf(origin, seq, KOX_SSL_REQUIRED);
    if (m == nullptr) return false;
    Queue(m);
    return true;
  });
  PublishDeadline();
}

void KoxSession::EnterEventWait() {
  turns_.EnterWatch();
  NoteQueueTaken();
}

bool KoxSession::WaitsOnEventAlone() {
  if (!turns_.busy()) return false;
  // The reader's socket notification (or its own wake) is no reason to
  // wake: the thread that has the connection wakes the wait when it is
  // done.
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
    if (earlier_queued_ > 0) --earlier_queued_;
    if (disarm && !deadlines_.empty()) DisarmThreadDeadlines(kox::ThisThread());
  }
  return m;
}

void KoxSession::Queue(KoxMessage* m) {
  rx.queue().Push(m);
  queued_.fetch_add(1, std::memory_order_relaxed);
}

int KoxSession::ReadAndParse(int milliseconds) {
  std::unique_lock lock(mu_);
  if (!turns_.TryTakeRead()) return 0;
  return ReadAndParseHeld(lock, milliseconds);
}

int KoxSession::ReadAndParseHeld(std::unique_lock<std::mutex>& lock,
                                 int milliseconds) {
  // Output that waits for room goes out as the socket drains: each read
  // sends what the socket takes now, unless a writer is at it (no writer
  // starts while the mutex is held).
  if (!turns_.writing()) conn.FlushOutput();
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
      // A close or a reconnect that cut the read short takes the
      // connection itself: no error of the connection's.
      if (!turns_.claimed()) {
        conn.MarkInError("socket disconnected");
        broken = true;
      }
      break;
    }
    rx.Commit(n);
  }
  lock.lock();
  NoteThread(kox::kLockReader);
  while (KoxMessage* m = done.Pop()) Route(m);
  // The peer may close the plain connection once it asked for TLS: the
  // exchanges it leaves without replies connect again, and the event wait
  // sleeps meanwhile rather than report the end.
  if (broken) WishReconnectForAwaiters();
  DropUnawaitedLateAnswers();
  turns_.GiveUpRead();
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
    turns_.Notify();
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
  return Issued(seq) && !BeyondMarks(seq) &&
         sync_marks_[static_cast<uint32_t>(seq) % kSyncMarks];
}

bool KoxSession::BeyondMarks(int32_t seq) const {
  const uint32_t back =
      static_cast<uint32_t>(next_seq_) - static_cast<uint32_t>(seq);
  return back > kSyncMarks;
}

namespace {

// Gives a claimed connection up at the end of a scope, also when an
// exception (memory running out) leaves it: a claim never outlives its
// owner.
class ReleaseAtEnd {
 public:
  ReleaseAtEnd(std::unique_lock<std::mutex>& lock, kox::ConnectionTurns& turns)
      : lock_(lock), turns_(turns) {}
  ~ReleaseAtEnd() {
    if (!lock_.owns_lock()) lock_.lock();
    turns_.Release();
  }
  ReleaseAtEnd(const ReleaseAtEnd&) = delete;
  ReleaseAtEnd& operator=(const ReleaseAtEnd&) = delete;

 private:
  std::unique_lock<std::mutex>& lock_;
  kox::ConnectionTurns& turns_;
};

}  // namespace

bool KoxSession::ReconnectWithTls(uint32_t generation, const char* reconnecting,
                                  const char* failed) {
  std::unique_lock lock(mu_);
  bool cut_write = false;
  if (!turns_.ClaimForReconnect(lock, generation, &cut_write)) {
    // Another thread made the connection again since this thread's request
    // went out (it is sent again on that one), or a close took it.
    return !turns_.closed() && conn.HasFlags(KOX_SESS_ESTABLISHED) &&
           !conn.HasFlags(KOX_SESS_ERROR);
  }
  ReleaseAtEnd release(lock, turns_);
  koxLog(2, reconnecting, conn.numeric_host(), conn.port());
  // The exchanges still waiting went out on the old connection (the claim
  // made the next generation): their replies will not come on the new
  // one, whose numbers start again. The asynchronous requests in flight
  // are answered in their name.
  awaited_.clear();
  late_.Clear();
  AnswerRequestsInFlight();
  // Bytes and numbers of the old connection mean nothing on the new one;
  // its whole messages stay for the wait, but no exchange of the new
  // connection takes them.
  rx.ResetStream(conn.HasFlags(KOX_SESS_RAW));
  earlier_queued_ = queued_.load(std::memory_order_relaxed);
  next_seq_ = 0;
  last_seq_ = 0;
  issued_ = 0;
  turns_.Notify();
  // A close that came while the claim waited takes the connection next.
  if (turns_.closing()) return false;
  // The connect is made without the mutex: the claim keeps every other
  // reader and writer off the connection, and a close cuts it short.
  lock.unlock();
  if (conn.ReconnectWithTls() == 0) return true;
  koxLog(0, failed, conn.numeric_host(), conn.port(),
         kox::StatusText(KOX_ERROR));
  return false;
}

void KoxSession::CloseConnection(bool abortive) {
  std::unique_lock lock(mu_);
  bool cut_write = false;
  turns_.ClaimForClose(lock, &cut_write);
  ReleaseAtEnd release(lock, turns_);
  lock.unlock();
  // The session's own state says whether the close is graceful; the
  // caller only asks for an abortive one. A write cut short may have left
  // half a frame: no announcement can follow it.
  const uint32_t close_flags =
      (conn.flags() & ~uint32_t{KOX_SESS_ABORTIVE}) |
      (abortive ? uint32_t{KOX_SESS_ABORTIVE} : 0u);
  if (!cut_write && conn.ClosesGracefully(close_flags)) {
    kox::SendRequestAlone(this, "_close", nullptr);
  }
  conn.Close(close_flags);
}

void KoxSession::NoteConnecting() {
  std::lock_guard lock(mu_);
  turns_.Reopen();
  conn.AllowConnect();
}

KoxSession::WriteTurn::WriteTurn(KoxSession* session, int64_t deadline_ms)
    : session_(session), lock_(session->mu_) {
  switch (session->turns_.TakeWrite(lock_, deadline_ms)) {
    case kox::ConnectionTurns::TurnWait::kTaken:
      taken_ = true;
      session->NoteThread(kox::kLockWriter);
      break;
    case kox::ConnectionTurns::TurnWait::kClosing:
      closing_ = true;
      break;
    case kox::ConnectionTurns::TurnWait::kTimedOut:
      koxLog(2, "koxISend: no turn to write within its time-out");
      break;
  }
  if (!taken_) lock_.unlock();
}

KoxSession::WriteTurn::~WriteTurn() {
  if (!taken_) return;
  if (!lock_.owns_lock()) lock_.lock();
  session_->turns_.GiveUpWrite();
}

int64_t KoxSession::TurnDeadlineMs(int64_t seconds) {
  return kox::plat::MonotonicMs() +
         (seconds > 0 ? seconds : kox::kDefaultWriteSeconds) * 1000;
}

void KoxSession::FlushOutput() {
  if (conn.OutputDueInMs() < 0) return;
  std::lock_guard lock(mu_);
  // A writer sends what waits before its own frame; an owner has the
  // connection alone.
  if (turns_.writing() || turns_.claimed()) return;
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
  return RequestHeaderHeld(s, cmd, seq);
}

int SendRequest(KoxSession* s, const char* cmd, PDS* args,
                int deadline_seconds) {
  if (s == nullptr) return KOX_ERROR;
  const int64_t start_ms = deadline_seconds > 0 ? plat::MonotonicMs() : 0;
  KoxSession::WriteTurn turn(s, KoxSession::TurnDeadlineMs(s->timeout()));
  if (!turn) return KOX_COMM_ERROR;
  int seq = 0;
  UniquePds header(RequestHeaderHeld(s, cmd, &seq));
  if (header == nullptr || !PutCharset(header.get())) {
    return KOX_OUT_OF_RESOURCES;
  }
  // Armed before the frame goes out, so that the reply, which another
  // thread may read at once, finds it.
  if (deadline_seconds > 0) {
    s->ArmRequestDeadline(seq, start_ms, deadline_seconds);
  }
  turn.Unlock();
  const int rc = WriteRequest(s, cmd, header.get(), args);
  if (rc != KOX_OK && deadline_seconds > 0) {
    SessionLock lock(s, kLockExisting);
    s->DropRequestDeadline(seq);
  }
  return rc;
}

int SessionConnect(KoxSession* s, const char* host, int port, int timeout,
                   bool async) {
  if (s == nullptr) return -1;
  s->NoteConnecting();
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
