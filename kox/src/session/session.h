// The session record and the session core: the modules above (requests,
// posts, configuration items, the dispatcher, login, TLS) reach a session
// only through the functions here and in session/exchange.h.
//
// KoxSession is opaque to callers of the library. Its state has one owner
// per part, and each part is a class whose data is private, so that only
// its owner's members change it:
//   conn      the connection (socket, event, addresses, connect state,
//             flags, TLS state): the socket layer (sock/sock.h);
//   rx        the receiver (ring, parse state, queue of received
//             messages): the frame layer (frame/frame.h), driven by the
//             session core, which queues under the session mutex;
//   dispatch  the command-dispatch state: the dispatcher (its members are
//             defined in dispatch/state.cc);
//   the rest  option, user data, sequence numbers, bus address, time-out,
//             reply deadline, the mutex and the exchange bookkeeping:
//             this module.
//
// Threads: a session is driven by one waiting thread (koxSessionWait) or
// by the threads exchanging on it (session/exchange.h). Who may use the
// connection now is one record's to say (session/turns.h): one writer and
// one reader at a time, each in its turn, and a close or a reconnect
// before both, with the session mutex held only for the bookkeeping around
// them. The reader routes each message it completes: a reply to a
// synchronous exchange in flight to that exchange, a late answer to one
// that gave up to the exchanges' drop, anything else to the queue the
// event wait and koxSessionGetMsg take from.
#ifndef KOX_SRC_SESSION_SESSION_H_
#define KOX_SRC_SESSION_SESSION_H_

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "frame/frame.h"
#include "kox/frame.h"
#include "kox/pds.h"
#include "kox/session.h"
#include "session/deadlines.h"
#include "session/turns.h"
#include "sock/sock.h"

struct KoxCallback;
struct KoxStdCallbackInfo;

// Event callback of a session (the dispatcher's): session, user data, event
// code, message or NULL.
using KoxSessionEventCallback = int (*)(KoxSession*, void*, int, KoxMessage*);
// Accept callback of a listening session, called with each connection it
// accepts before the connection is kept: 0 rejects (the new session is
// freed); NULL, as the library leaves it, accepts every connection.
using KoxSessionAcceptCallback = int (*)(KoxSession*);

namespace kox {

// Sides of the session lock.
inline constexpr int kLockExisting = 0;  // only take the lock
inline constexpr int kLockReader = 1;    // the parser completing a message
inline constexpr int kLockWriter = 2;    // a sender

// The command-dispatch state of a session: its command records and probe
// description (its own, or borrowed from the listener that accepted it),
// its counters, its event and accept callbacks and the access level it
// proved last. The dispatcher owns it: the members that change it are
// defined by the dispatch module (dispatch/state.cc) and nothing else
// changes it; other modules read it through the accessors. Used by the
// thread that dispatches the session.
class DispatchState {
 public:
  DispatchState() = default;
  DispatchState(const DispatchState&) = delete;
  DispatchState& operator=(const DispatchState&) = delete;

  // The command records, in the order they are looked up.
  KoxCallback* callbacks() const { return callbacks_; }
  const KoxStdCallbackInfo* std_info() const { return std_info_; }
  int32_t started() const { return started_; }
  int32_t restarted() const { return restarted_; }
  int32_t messages() const { return messages_; }
  int32_t connections() const { return connections_; }
  KoxSessionEventCallback event_callback() const { return event_callback_; }
  KoxSessionAcceptCallback accept_callback() const { return accept_callback_; }
  int32_t verified_level() const { return verified_level_; }
  int64_t verified_at() const { return verified_at_; }

  // Adds a record after the others; the session owns its records once it
  // has made the first one itself.
  void AppendRecord(KoxCallback* record);
  // Puts a record first; the session owns its records from now on.
  void AttachRecord(KoxCallback* record);
  // Unlinks the record of `name` (the caller's now); NULL when none.
  KoxCallback* DetachRecord(const char* name);
  // Keeps the session's own copy of the probe description (malloc'ed).
  void KeepInfo(KoxStdCallbackInfo* owned);
  // Releases the records and the description the session owns and
  // forgets borrowed ones.
  void Release();
  void SetEventCallback(KoxSessionEventCallback callback);
  void MarkStarted(int32_t when);
  void MarkRestarted(int32_t when);
  void CountMessage();
  // The access level the session proved at `when` (seconds).
  void NoteVerified(int32_t level, int64_t when);
  // A connection the listener accepted: counts it at the listener, then
  // borrows the listener's records and description and takes its
  // counters.
  void AdoptFrom(DispatchState& listener);
  // Hands the records and the description this session owns to `other`
  // when `other` borrows the same ones (this session is about to go).
  void HandOverTo(DispatchState& other);

 private:
  KoxCallback* callbacks_ = nullptr;
  bool callbacks_owned_ = false;
  int32_t started_ = 0;
  int32_t restarted_ = 0;
  int32_t messages_ = 0;
  int32_t connections_ = 0;
  KoxStdCallbackInfo* std_info_ = nullptr;
  bool info_owned_ = false;
  KoxSessionEventCallback event_callback_ = nullptr;
  int32_t verified_level_ = 0;
  int64_t verified_at_ = 0;
  KoxSessionAcceptCallback accept_callback_ = nullptr;
};

}  // namespace kox

// A session: three parts with owners of their own, each a class with
// private data (`conn`, `rx`, `dispatch`), and the session's own part
// below, private to this module: only KoxSession's members, defined in
// session/*.cc, change it; other modules read it through the accessors
// and change it through these members.
struct KoxSession {
 public:
  KoxSession() : turns_(conn) {}
  // Releases the session as koxSessionFree does: a graceful close
  // announced with "_close", the socket and event, the callbacks (the
  // hook), the receiver, the bus address, and an accepted connection it
  // still holds untaken.
  ~KoxSession();
  KoxSession(const KoxSession&) = delete;
  KoxSession& operator=(const KoxSession&) = delete;

  kox::Connection conn;          // the socket layer's (sock/sock.h)
  kox::Receiver rx;              // the frame layer's (frame/frame.h)
  kox::DispatchState dispatch;   // the dispatcher's (above)

  // Readies a new record: the connection's event and log level, and the
  // next session number. False when no event can be made.
  bool Open();

  // --- the session's own part, read ---------------------------------------
  KoxSession* next() const { return next_; }  // next of a chain or list
  int32_t option() const { return option_; }  // the caller's option word
  int32_t number() const { return number_; }  // 1, 2, 3 ... by creation
  void* user_data() const { return user_data_; }
  // Seconds sent as "tout" and the write give-up time of the session's
  // sends that have no time-out of their own.
  int64_t timeout() const { return timeout_.load(std::memory_order_relaxed); }
  const char* bus_address() const { return bus_address_; }  // "addr"
  // The number the next request takes and the one the last request took.
  int32_t next_seq() const { return next_seq_; }
  int32_t last_seq() const { return last_seq_; }
  // Messages queued and not yet taken.
  int32_t queued() const { return queued_.load(std::memory_order_relaxed); }
  // The accepted connection nobody took yet (a listener's).
  KoxSession* new_connection() const { return new_connection_; }
  bool reply_deadline_armed() const {
    return reply_deadline_.load(std::memory_order_relaxed) != kNoReplyDeadline;
  }
  // True once two threads parsed and sent on the session.
  bool cross_thread() const { return cross_thread_; }

  // --- the session's own part, changed ------------------------------------
  void SetOption(int32_t option) { option_ = option; }
  void SetUserData(void* data) { user_data_ = data; }
  // The bus address sent as "addr" (a copy; NULL: none). False when the
  // copy cannot be made (the address stays as it was).
  bool SetBusAddress(const char* address);

  // --- reply deadlines ----------------------------------------------------
  // Each asynchronous request with a time-out arms a reply deadline of its
  // own, for its sequence number; an asynchronous connect arms one without
  // a number. The event wait reports the session (KOX_WAIT_DEADLINE) once
  // the earliest armed deadline has passed. A deadline stays armed until
  // the reply to its request comes (the reader routes it), whatever other
  // threads do, or until the thread that armed it disarms it: a
  // synchronous request it makes (StartRequest) or a message it takes
  // (TakeMessage) disarms every deadline that thread armed, as a session
  // used by one thread always did. A reconnect answers the asynchronous
  // requests still in flight on the old connection in their name.
  //
  // A synchronous request begins on the calling thread: `seconds` go out
  // as "tout" from now on and bound the writes that no call bounds with
  // its own time-out, and the deadlines this thread armed are disarmed.
  void StartRequest(int seconds);
  // Arms the calling thread's deadline without a number (an asynchronous
  // connect begun at `start_ms`, plat::MonotonicMs) for `seconds` (above
  // 0), in place of the one it armed before.
  void ArmReplyDeadline(int64_t start_ms, int seconds);
  // Disarms the deadlines the calling thread armed: the one way a thread
  // disarms (a synchronous request and a taken message run it too).
  void DisarmThreadReplyDeadlines();
  // True when an armed reply deadline lies before `now_ms` (the event
  // wait; plat::MonotonicMs).
  bool ReplyOverdue(int64_t now_ms) const {
    // "None" lies after every time.
    return reply_deadline_.load(std::memory_order_relaxed) < now_ms;
  }
  // Milliseconds from `now_ms` until an armed reply deadline is overdue (0
  // when it is); -1 when none is armed.
  int64_t ReplyOverdueInMs(int64_t now_ms) const {
    const int64_t deadline = reply_deadline_.load(std::memory_order_relaxed);
    if (deadline == kNoReplyDeadline) return -1;
    return deadline < now_ms ? 0 : deadline - now_ms + 1;
  }

  // The session mutex, for a short hold of the bookkeeping (a sequence
  // number for a header a caller sends itself); never across a read or a
  // write (see SessionLock and WriteTurn below).
  void Lock(int side);
  void Unlock();

  // Takes the next sequence number for a header about to be built; the
  // caller holds the session mutex. The numbers run on through the whole
  // 32-bit range and wrap from the largest to the smallest. `synchronous`
  // marks a number whose reply an exchange awaits (a late reply to it is
  // dropped); the replies to the others go to the queue.
  int TakeSequence(bool synchronous = false);

  // --- the write turn -----------------------------------------------------
  // The write turn of the connection as a scope (session/turns.h): waits
  // for it until the clock (plat::MonotonicMs) has passed `deadline_ms`,
  // holding the session mutex only while it waits, and gives it up at the
  // end of the scope. When taken, the session mutex is held from then on
  // for the frame's bookkeeping (its sequence number, the exchange that
  // awaits the reply, a reply deadline) until Unlock, before the write.
  // Not taken (false) when the time ran out or a close claims the
  // connection: nothing may be written then.
  class WriteTurn {
   public:
    WriteTurn(KoxSession* session, int64_t deadline_ms);
    ~WriteTurn();
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;
    explicit operator bool() const { return taken_; }
    // The wait ended because a close claims the connection.
    bool closing() const { return closing_; }
    // Gives up the session mutex; the turn stays.
    void Unlock() {
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    KoxSession* session_;
    std::unique_lock<std::mutex> lock_;
    bool taken_ = false;
    bool closing_ = false;
  };
  // The last millisecond a wait for the write turn may take when the write
  // gives up after `seconds` without progress (0 or less: 60).
  static int64_t TurnDeadlineMs(int64_t seconds);

  // Registers an asynchronous request's reply deadline for `seq`, begun at
  // `start_ms`, for `seconds` (the caller holds the write turn and the
  // session mutex, before the frame goes out: the reply cannot come
  // first) / removes it (its frame could not be sent, or its reply came):
  // true when one was armed.
  void ArmRequestDeadline(int seq, int64_t start_ms, int seconds);
  bool DropRequestDeadline(int seq);

  // A synchronous exchange in flight, registered (Await) under the mutex
  // before its frame goes out, on the connection of `generation`: a
  // reconnect since replaced it. The reader hands it its reply. Whether it
  // connects again under TLS when its reply is a 22 (kMay), and whether it
  // is on its way to that reconnect (kOnItsWay: counted in the phase
  // "reconnect wanted", docs/design.md). Lives on the exchanging thread's
  // stack.
  struct Awaiter {
    enum class Reconnect : uint8_t { kNever, kMay, kOnItsWay };
    int32_t seq = 0;
    uint32_t generation = 0;
    KoxMessage* reply = nullptr;  // routed here, owned until taken
    Reconnect reconnect = Reconnect::kNever;
  };
  // Registers the exchange for sequence number `seq` / removes it (under
  // the mutex); a reply routed to it and not taken is freed.
  void Await(Awaiter* awaiter, int seq);
  void StopAwaiting(Awaiter* awaiter);
  // The connection's generation: counts the reconnects (under the mutex).
  uint32_t generation() const { return turns_.generation(); }
  // ConnectionTurns::Superseded under the mutex: a request that went out
  // on the connection of `generation` and failed for the connection's sake
  // goes out again after the reconnect.
  bool Superseded(uint32_t generation);
  // The frame of `awaiter`'s exchange could not be sent: stops awaiting
  // it, and true when it goes out again after a reconnect (Superseded),
  // for which the exchange is then on its way.
  bool SendFailed(Awaiter* awaiter);
  // An exchange on its way to a reconnect (its 22, or the connection's
  // end after an ask for TLS) does not make one after all (`awaiter`'s,
  // when it counted).
  void DropReconnect(Awaiter* awaiter);
  // What an exchange does with a late answer to an earlier request (it
  // logs and frees it); called without the session mutex held.
  using StaleReplyFn = void (*)(const void* context, KoxMessage* stale,
                                int seq);
  // Waits until the clock (plat::MonotonicMs) has passed `deadline_ms` (at
  // least one read is tried) for the reply the reader routes to
  // `awaiter`, which the caller registered (Await) before sending: a
  // koxSessionWait result (2 with the message, 0 timed out, 3 error or a
  // close), or kAwaitReplaced when a reconnect replaced the connection
  // before the reply came. Unregisters `awaiter`. `start_ms` is the
  // clock's reading the caller took just before, from which the first
  // wait counts without reading it again.
  // A reply to a number of an exchange that no longer awaits it (a late
  // answer to a request that gave up, or a second answer) goes to the
  // `drop_stale` (with `context`) of an exchange still waiting, whichever
  // side of its number it lies, and that wait goes on. On a session that
  // no thread ever took queued messages from, the queued messages of the
  // same connection go to the first exchange that looks, but for replies
  // to other numbers the session issued (an asynchronous call's), which
  // stay queued for the wait: anything else (no reply, a number the
  // session never issued) is that exchange's broken reply.
  static constexpr int kAwaitReplaced = -2;
  int AwaitReply(Awaiter* awaiter, int64_t start_ms, int64_t deadline_ms,
                 KoxMessage** out, StaleReplyFn drop_stale,
                 const void* context);

  // Makes the connection again asking for TLS, unless it was made again
  // since `generation` (another thread's reconnect) or a close claimed it:
  // claims the connection (session/turns.h: the read and the write under
  // way are cut short, and the next generation replaces every exchange in
  // flight), answers the asynchronous requests in flight in their name
  // with 22, and forgets what the old connection had received but whole
  // messages (buffered bytes, the message in progress, sequence numbers).
  // A close meanwhile cuts the connect and its handshake short. `reconnecting`
  // and `failed` are log formats given the numeric host (%s) and port (%d);
  // `failed` also a status text (%s). True when the connection is up.
  bool ReconnectWithTls(uint32_t generation, const char* reconnecting,
                        const char* failed);
  // sockClose: claims the connection (a read or a write under way on
  // another thread is cut short, as is a reconnect's connect and
  // handshake, and every exchange still waiting ends with an error at
  // once), closes it (announced with "_close" when the
  // session's state makes the close graceful and no write was cut short;
  // `abortive` asks for an abortive one) and wakes a wait on the session,
  // which then reports it without a socket.
  void CloseConnection(bool abortive);
  // The caller connects the session again after a close.
  void NoteConnecting();
  // A close claimed the connection and the caller has not connected it
  // since.
  bool Closed() const { return turns_.closed(); }

  // The event wait on the session: entered before the wait looks at the
  // session's state and left after the system wait. Entering marks the
  // session as one whose queue a thread takes from. While the connection
  // is another thread's (ConnectionBusy) the wait sleeps on the session's
  // event alone (WaitsOnEventAlone), which a wake sets.
  void EnterEventWait();
  void LeaveEventWait() { turns_.LeaveWatch(); }
  // True when the connection is another thread's: the wait must not
  // watch the socket, and the event is cleared of what the socket set.
  // Called after EnterEventWait.
  bool WaitsOnEventAlone();
  // True when a wake came since EnterEventWait: the wait must not sleep.
  bool WokenSinceEntered() const { return turns_.WokenSinceEntered(); }
  // True while a read runs on another thread, a close or a reconnect
  // claims the connection, or a reconnect is wanted: its socket and error
  // state are not the wait's to report on.
  bool ConnectionBusy() const { return turns_.busy(); }
  // True while a close or a reconnect claims the connection.
  bool ConnectionClaimed() const { return turns_.claimed(); }

  // Takes the oldest queued message (NULL when none) without tracing it.
  // With `disarm`, taking one also disarms the reply deadlines the calling
  // thread armed, under the same hold of the mutex. Never waits for a
  // write.
  KoxMessage* TakeMessage(bool disarm = false);
  // Reads what the connection has and parses it, as the one reader: waits
  // at most `milliseconds` for bytes when the ring holds no complete
  // message, reads until the socket would block or a message completes,
  // and queues what completed. The number of messages queued, or -1 when
  // the session went into error. Returns 0 at once when another thread
  // reads or a close or a reconnect claims the connection.
  int ReadAndParse(int milliseconds);
  // Parses one message from the ring as the exported sockParse does: 1 a
  // message was completed and queued, 0 more bytes are needed, -1 the
  // session was marked in error.
  int ParseQueued();
  // Sends what the connection's output queue holds, as much as the socket
  // takes now (Connection::FlushOutput), unless a writer or an owner has
  // the connection; nothing when nothing waits. The event wait runs it
  // when the output's time is up; every read (ReadAndParse) sends what
  // waits, too.
  void FlushOutput();

  // A listener's accepted connection: kept until taken (a previous one
  // nobody took is freed), and taken (NULL when none).
  void KeepNewConnection(KoxSession* accepted);
  KoxSession* TakeNewConnection();

  // The event wait's mark: the session's event fired and it has not run
  // since.
  bool signalled() const { return signalled_; }
  void Signal() { signalled_ = true; }
  // Clears the mark; true when it was set.
  bool TakeSignal();

  // The link of a chain or list (the list calls of this module).
  void SetNext(KoxSession* next) { next_ = next; }

  // The route the replies to this session's requests take once a request
  // outlives its dispatch (frame/frame.h), made on first use by the thread
  // that dispatches the session; the session forgets it when freed, so a
  // late reply fails instead of touching a freed session. May throw
  // std::bad_alloc.
  std::shared_ptr<kox::ReplyRoute> RouteForReplies();

  // Test hook: the sequence number the next request takes (the session
  // counts as having issued none yet).
  void SetNextSequenceForTest(int32_t seq) {
    next_seq_ = seq;
    issued_ = 0;
  }

 private:
  // Records the thread on `side` and says once when two threads share the
  // session. Runs under the session mutex.
  void NoteThread(int side);
  // ReadAndParse for a caller that holds the session mutex through `lock`
  // and the read turn: the mutex is given up while the thread reads and
  // parses and is held again on return, with what completed routed and the
  // read turn given up.
  int ReadAndParseHeld(std::unique_lock<std::mutex>& lock, int milliseconds);
  // Hands a completed message to the exchange that awaits its number, to
  // the late answers, or to the queue (under the mutex).
  void Route(KoxMessage* m);
  // Queues a message for the event wait and koxSessionGetMsg (under the
  // mutex).
  void Queue(KoxMessage* m);
  // Drops the late answers when no exchange is in flight to drop them
  // (under the mutex).
  void DropUnawaitedLateAnswers();
  // The exchange of `awaiter` is on its way to a reconnect, when it may
  // make one: a reconnect is wanted (under the mutex).
  void WishReconnect(Awaiter* awaiter);
  // The connection ended after its peer asked for TLS: every exchange in
  // flight that may connect again is on its way to a reconnect (under the
  // mutex, before the read turn is given up).
  void WishReconnectForAwaiters();
  // True when this session issued `seq`: one of the last issued_ numbers
  // before next_seq_. Under the mutex.
  bool Issued(int32_t seq) const;
  // True when `seq` is a number this session issued recently for a
  // synchronous exchange. Under the mutex.
  bool IssuedSynchronously(int32_t seq) const;
  // True when `seq` lies more numbers back than the synchronous marks
  // reach. Under the mutex.
  bool BeyondMarks(int32_t seq) const;
  // Wakes the event wait on the session: its state changed.
  void WakeEventWait() { turns_.Wake(); }

  // The earliest armed deadline into reply_deadline_, waking the event
  // wait when it moved (under the mutex).
  void PublishDeadline();
  // Removes the deadlines `thread` armed (under the mutex).
  void DisarmThreadDeadlines(uint32_t thread);
  // Answers the asynchronous requests in flight in their name with 22 and
  // removes their deadlines: their connection is made again (under the
  // mutex, within the reconnect's claim).
  void AnswerRequestsInFlight();

  KoxSession* next_ = nullptr;
  int32_t option_ = 0;
  int32_t number_ = 0;
  void* user_data_ = nullptr;
  int32_t next_seq_ = 0;
  int32_t last_seq_ = 0;
  // How many numbers before next_seq_ this session issued, at most half
  // the number range: of the wrapping numbers, "issued" means less than
  // half the range before the next one.
  uint32_t issued_ = 0;
  char* bus_address_ = nullptr;           // owned
  std::atomic<int64_t> timeout_{0};       // seconds
  // The earliest armed reply deadline (plat::MonotonicMs),
  // kNoReplyDeadline while none is armed: one value that the event wait
  // reads without the mutex.
  static constexpr int64_t kNoReplyDeadline = kox::DeadlineTable::kNone;
  std::atomic<int64_t> reply_deadline_{kNoReplyDeadline};
  kox::DeadlineTable deadlines_;  // under the mutex
  bool signalled_ = false;
  KoxSession* new_connection_ = nullptr;  // owned until taken
  std::shared_ptr<kox::ReplyRoute> reply_route_;  // made on first use

  // The session mutex guards the queue, the sequence numbers, the
  // exchanges in flight, the deadlines and the connection's turns; it is
  // never held across a read or a write.
  std::mutex mu_;
  // Who may use the connection now (session/turns.h).
  kox::ConnectionTurns turns_;
  std::vector<Awaiter*> awaited_;            // exchanges in flight
  // Late answers to exchanges that no longer await them, for an exchange
  // in flight to log and drop.
  kox::MessageQueue late_;
  // Which of the last kSyncMarks numbers were issued for synchronous
  // exchanges (bit seq % kSyncMarks).
  static constexpr uint32_t kSyncMarks = 4096;
  std::bitset<kSyncMarks> sync_marks_;
  std::atomic<int32_t> queued_{0};           // messages in rx.queue()
  // Messages at the head of the queue that came on an earlier connection
  // (or were answered in its name): no exchange of the new one takes them.
  int32_t earlier_queued_ = 0;
  // Whether any thread ever took from the queue (the event wait,
  // koxSessionGetMsg): until then, an exchange takes what is queued, as a
  // session used by one thread always did.
  std::atomic<bool> queue_taken_{false};
  // Notes that a thread takes from the queue; written once, so that the
  // line every wait and take shares stays unwritten after.
  void NoteQueueTaken() {
    if (!queue_taken_.load(std::memory_order_relaxed)) {
      queue_taken_.store(true, std::memory_order_relaxed);
    }
  }
  // Threads seen parsing and sending, for the one "cross-thread" log line.
  uint32_t reader_thread_ = 0;
  uint32_t writer_thread_ = 0;
  bool cross_thread_ = false;
};

namespace kox {

// Flag helpers on a session's connection.
inline bool HasFlags(const KoxSession* s, uint32_t bits) {
  return s->conn.HasFlags(bits);
}
inline bool HasAnyFlag(const KoxSession* s, uint32_t bits) {
  return s->conn.HasAnyFlag(bits);
}
inline void SetFlags(KoxSession* s, uint32_t bits) { s->conn.SetFlags(bits); }
inline void ClearFlags(KoxSession* s, uint32_t bits) {
  s->conn.ClearFlags(bits);
}

// A new session record as koxSessionNew makes it, without the start-up
// check and the check-in: no socket, a new unsignalled event, an empty
// ring, the next session number. NULL when memory or an event is short.
KoxSession* NewSessionRecord();

// koxSessionNew: the start-up check, the probe check-in while the process
// has none, then NewSessionRecord.
KoxSession* SessionNew();

// Releases a session as koxSessionFree does (see ~KoxSession); nothing
// for NULL.
void FreeSession(KoxSession* session);

// Owns a session until the end of its scope, also when an exception
// (memory running out) leaves it.
struct FreeSessionDeleter {
  void operator()(KoxSession* session) const { FreeSession(session); }
};
using UniqueSession = std::unique_ptr<KoxSession, FreeSessionDeleter>;

// The waits for a message or a reply count on plat::MonotonicMs and end
// once the clock has passed their last millisecond, so that the whole time
// has passed. The last millisecond of a wait of `ms` that begins at
// `now_ms`; for 0 or less one before it: the wait polls once.
inline int64_t WaitDeadlineMs(int64_t now_ms, int64_t ms) {
  return ms > 0 ? now_ms + ms : now_ms - 1;
}
// The next step of such a wait at `now_ms`: until the clock has passed
// `deadline_ms`, at most `step_ms`; 0 once it has.
inline int WaitStepMs(int64_t deadline_ms, int64_t now_ms, int step_ms) {
  const int64_t left = deadline_ms + 1 - now_ms;
  return left > 0 ? static_cast<int>(left < step_ms ? left : step_ms) : 0;
}

// koxSessionWait.
int SessionWait(KoxSession* first, int milliseconds, KoxSession** out);

// Runs one signalled session; a koxSessionWait result (0, 1, 2, 3 or 7).
int sessRun(KoxSession* session);

// Connects the session (Connection::Connect). 0 or -1.
int SessionConnect(KoxSession* session, const char* host, int port, int timeout,
                   bool async);

// Listens on host:port (NULL: any), with the TLS server set-up. 0 or -1.
int SessionListen(KoxSession* session, const char* host, int port);

// Accepts one pending connection into a new session, which becomes the
// listener's new connection (a previous one nobody took is freed). 0
// accepted or nothing pending, -1 failed.
int sockAccept(KoxSession* listener);

// The session mutex as a scope, for a short hold of the bookkeeping (never
// across a read or a write: see KoxSession::WriteTurn). `side` is
// kLockReader, kLockWriter or kLockExisting; the first time the reader and
// the writer are different threads one log line says so.
class SessionLock {
 public:
  SessionLock(KoxSession* session, int side) : session_(session) {
    if (session_ != nullptr) session_->Lock(side);
  }
  ~SessionLock() {
    if (session_ != nullptr) session_->Unlock();
  }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  KoxSession* session_;
};

// koxSessionGetMsg: the oldest queued message, traced, with the reply
// deadline disarmed; NULL when none.
KoxMessage* GetMessage(KoxSession* session);

// koxSessionGetNewCon: the connection the listener accepted last, now the
// caller's; NULL when none.
KoxSession* TakeNewConnection(KoxSession* session);

// koxSessionAddList and koxSessionRemoveList (0, 3 a NULL argument, 4 not
// in the list), under the list's lock. Adding may run on any thread while
// a wait walks the list: the new session's link is set before the head
// is published, so the wait sees the old chain or the new one. Removing a
// session (and freeing it) while a wait may be using it stays the
// caller's to serialise with that wait.
void ListAdd(KoxSessionList* list, KoxSession* session);
int ListRemove(KoxSessionList* list, KoxSession* session);
// The list's head as a wait reads it without the list's lock: the chain
// as the last ListAdd or ListRemove published it.
KoxSession* ListHead(KoxSessionList* list);

// The write limit of a frame that no call of its own bounds: the session's
// time-out.
inline constexpr int64_t kSessionWriteLimit = -1;

// Writes one frame of the header and the data (NULL: none) as koxISend:
// 0, or 2 on any failure. The write gives up after `write_seconds` without
// progress (0: 60; kSessionWriteLimit: the session's time-out), so that an
// exchange's send is bounded by its own time-out, not by another thread's.
// The caller holds the write turn (KoxSession::WriteTurn), not the session
// mutex, or has the connection alone (a close, a session being freed).
int SendFrame(KoxSession* session, PDS* header, PDS* data,
              int64_t write_seconds = kSessionWriteLimit);
// SendFrame of a header given as its bytes, sent as they are (no routing
// trail is added).
int SendFrameBytes(KoxSession* session, const char* header,
                   std::size_t header_length, PDS* data,
                   int64_t write_seconds = kSessionWriteLimit);

// A request header for `cmd` with the session's next sequence number
// (through `seq` when given); NULL when out of memory.
PDS* SessionRequestHeader(KoxSession* session, const char* cmd, int* seq);

// Sends the request `cmd` with `args` (NULL: none) in the write turn, with
// "charset", and traces it: koxSessionSend. With `deadline_seconds` above
// 0 the request's own reply deadline is armed (koxSessionARequest), for
// its number, before the frame goes out; a frame that cannot be sent
// disarms it again.
int SendRequest(KoxSession* session, const char* cmd, PDS* args,
                int deadline_seconds = 0);

// The hooks of the session core: the one table where upper modules plug
// into it. Installed at start-up (koxInit) before other threads use
// sessions; not locked. Tests put the defaults back with
// ResetSessionHooks().
struct SessionHookTable {
  // The probe check-in a new session runs while the process has not
  // checked in; a status. Default: nullptr (none).
  int (*probe_checkin)();
  // Releases the callback records and the probe description a session
  // owns (run when the session is freed). Default: nullptr.
  int (*clear_callbacks)(KoxSession* session);
};
SessionHookTable& SessionHooks();
void ResetSessionHooks();

}  // namespace kox

#endif  // KOX_SRC_SESSION_SESSION_H_
