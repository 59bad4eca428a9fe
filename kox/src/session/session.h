// The session record and the session core: the modules above (requests,
// posts, configuration items, the dispatcher, login, TLS) reach a session
// only through the functions here and in session/exchange.h.
//
// KoxSession is opaque to callers of the library. Its state has one owner
// per part:
//   conn      the connection (socket, event, addresses, connect state,
//             flags, TLS state): the socket layer (sock/sock.h);
//   rx        the receiver (ring, parse state, queue of received
//             messages): the frame layer (frame/frame.h), driven by the
//             session core, which queues under the session mutex;
//   dispatch  the command-dispatch state: the dispatcher;
//   the rest  sequence numbers, bus address, reply deadline, the mutex and
//             the exchange bookkeeping: this module.
//
// Threads: a session is driven by one waiting thread (koxSessionWait) or
// by the threads exchanging on it (session/exchange.h). Senders on any
// thread are serialised by the session mutex; one thread at a time reads
// and parses (the reader role), the others wait for it.
#ifndef KOX_SRC_SESSION_SESSION_H_
#define KOX_SRC_SESSION_SESSION_H_

#include <memory>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "frame/frame.h"
#include "kox/frame.h"
#include "kox/pds.h"
#include "kox/session.h"
#include "sock/sock.h"

struct KoxCallback;
struct KoxStdCallbackInfo;

// Event callback of a session (the dispatcher's): session, user data, event
// code, message or NULL.
using KoxSessionEventCallback = int (*)(KoxSession*, void*, int, KoxMessage*);
// Accept callback of a listening session, called with each connection it
// accepts before the connection is kept: 0 rejects (the new session is
// freed). The command dispatcher sets it on the sessions it serves; NULL
// accepts every connection.
using KoxSessionAcceptCallback = int (*)(KoxSession*);

namespace kox {

// Sides of the session lock.
inline constexpr int kLockExisting = 0;  // only take the lock
inline constexpr int kLockReader = 1;    // the parser completing a message
inline constexpr int kLockWriter = 2;    // a sender

// The command-dispatch state of a session. The dispatcher owns it.
struct DispatchState {
  KoxCallback* callbacks = nullptr;
  int32_t callbacks_owned = 0;
  int32_t started = 0;
  int32_t restarted = 0;
  int32_t messages = 0;
  int32_t connections = 0;
  KoxStdCallbackInfo* std_info = nullptr;
  int32_t info_owned = 0;
  KoxSessionEventCallback event_callback = nullptr;
  int32_t verified_level = 0;
  int64_t verified_at = 0;
  KoxSessionAcceptCallback accept_callback = nullptr;
};

}  // namespace kox

struct KoxSession {
  KoxSession* next = nullptr;  // next session of a chain or list
  kox::Connection conn;
  kox::Receiver rx;
  kox::DispatchState dispatch;

  int32_t option = 0;  // caller's option word
  int32_t number = 0;  // 1, 2, 3 ... in creation order
  void* user_data = nullptr;
  int32_t next_seq = 0;
  int32_t last_seq = 0;
  char* bus_address = nullptr;           // owned; sent as "addr"
  int64_t timeout = 0;                   // seconds; sent as "tout"
  int64_t reply_awaited = 0;             // 0: no reply deadline armed
  int64_t reply_deadline = 0;            // seconds
  int32_t signalled = 0;                 // set by the wait, cleared when run
  KoxSession* new_connection = nullptr;  // accepted, not yet taken

  // The session mutex guards the queue, the sequence numbers, the
  // exchanges in flight and every frame written.
  std::recursive_mutex mu;
  std::condition_variable_any reader_done;  // the reader role was given up
  bool reading = false;                     // a thread holds the reader role
  std::vector<int32_t> awaited;             // sequence numbers in flight
  std::atomic<int32_t> queued{0};           // messages in rx.queue
  // Threads seen parsing and sending, for the one "cross-thread" log line.
  uint32_t reader_thread = 0;
  uint32_t writer_thread = 0;
  bool cross_thread = false;
};

namespace kox {

// Flag helpers on a session's connection.
inline bool HasFlags(const KoxSession* s, uint32_t bits) {
  return HasFlags(&s->conn, bits);
}
inline bool HasAnyFlag(const KoxSession* s, uint32_t bits) {
  return HasAnyFlag(&s->conn, bits);
}
inline void SetFlags(KoxSession* s, uint32_t bits) { SetFlags(&s->conn, bits); }
inline void ClearFlags(KoxSession* s, uint32_t bits) {
  ClearFlags(&s->conn, bits);
}

// A new session record as koxSessionNew makes it, without the start-up
// check and the check-in: no socket, a new unsignalled event, an empty
// ring, the next session number. NULL when memory or an event is short.
KoxSession* NewSessionRecord();

// koxSessionNew: the start-up check, the probe check-in while the process
// has none, then NewSessionRecord.
KoxSession* SessionNew();

// Releases a session as koxSessionFree does (an accepted connection the
// session still holds untaken is released with it).
void FreeSession(KoxSession* session);

// Owns a session until the end of its scope, also when an exception
// (memory running out) leaves it.
struct FreeSessionDeleter {
  void operator()(KoxSession* session) const { FreeSession(session); }
};
using UniqueSession = std::unique_ptr<KoxSession, FreeSessionDeleter>;

// koxSessionWait.
int SessionWait(KoxSession* first, int milliseconds, KoxSession** out);

// Runs one signalled session; a koxSessionWait result (0, 1, 2, 3 or 7).
int sessRun(KoxSession* session);

// Connects the session (sockConnect on its connection). 0 or -1.
int SessionConnect(KoxSession* session, const char* host, int port, int timeout,
                   bool async);

// Listens on host:port (NULL: any), with the TLS server set-up. 0 or -1.
int SessionListen(KoxSession* session, const char* host, int port);

// Accepts one pending connection into a new session, which becomes the
// listener's new connection (a previous one nobody took is freed). 0
// accepted or nothing pending, -1 failed.
int sockAccept(KoxSession* listener);

// Makes the session's connection again to the same host and port, asking
// for TLS, and forgets everything received on the old one (buffered
// bytes, queued messages, sequence numbers). True when connected.
bool ReconnectWithTls(KoxSession* session);

// The per-session lock. `side` is kLockReader, kLockWriter or
// kLockExisting; the first time the reader and the writer are different
// threads one log line says so. Always takes the session mutex and returns
// true; pass the result to sessUnlock.
bool sessLock(KoxSession* session, int side);
void sessUnlock(KoxSession* session, bool locked);

// sessLock/sessUnlock as a scope.
class SessionLock {
 public:
  SessionLock(KoxSession* session, int side)
      : session_(session), locked_(sessLock(session, side)) {}
  ~SessionLock() { sessUnlock(session_, locked_); }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  KoxSession* session_;
  bool locked_;
};

// Takes the oldest queued message (NULL when none) without tracing it.
KoxMessage* TakeMessage(KoxSession* session);

// koxSessionGetMsg: the oldest queued message, traced, with the reply
// deadline disarmed; NULL when none.
KoxMessage* GetMessage(KoxSession* session);

// koxSessionGetNewCon: the connection the listener accepted last, now the
// caller's; NULL when none.
KoxSession* TakeNewConnection(KoxSession* session);

// koxSessionAddList and koxSessionRemoveList (0, 3 a NULL argument, 4 not
// in the list), under the list's lock.
void ListAdd(KoxSessionList* list, KoxSession* session);
int ListRemove(KoxSessionList* list, KoxSession* session);

// Reads what the session's connection has and parses it, as the one
// reader: waits at most `milliseconds` for bytes when the ring holds no
// complete message, reads until the socket would block or a message
// completes, and queues what completed. The number of messages queued, or
// -1 when the session went into error. Returns 0 at once when another
// thread holds the reader role.
int ReadAndParse(KoxSession* session, int milliseconds);

// Parses one message from the session's ring as the exported sockParse
// does: 1 a message was completed and queued, 0 more bytes are needed, -1
// the session was marked in error.
int ParseQueued(KoxSession* session);

// Takes the next sequence number for a header about to be built (under the
// session mutex).
int TakeSequence(KoxSession* session);

// Writes one frame of the header and the data (NULL: none) as koxISend:
// 0, or 2 on any failure. The caller holds the session mutex when other
// threads use the session.
int SendFrame(KoxSession* session, PDS* header, PDS* data);

// A request header for `cmd` with the session's next sequence number
// (through `seq` when given); NULL when out of memory.
PDS* SessionRequestHeader(KoxSession* session, const char* cmd, int* seq);

// Sends the request `cmd` with `args` (NULL: none) under the session
// mutex, with "charset", and traces it: koxSessionSend.
int SendRequest(KoxSession* session, const char* cmd, PDS* args);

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
