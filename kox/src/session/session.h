// The session record and the session core shared by the bus client's
// modules (socket layer, frame parser, requests, dispatcher, TLS).
//
// KoxSession is opaque to callers of the library; its fields are laid out
// here in the order the record is documented, for the library's own
// modules. A session is driven by one waiting thread; `flags` and
// `last_error` may also be changed by a sending thread (a failed write), so
// they are atomic. Everything else belongs to the waiting thread, or is
// guarded by the session mutex (see SessionLock) where a sender touches it.
#ifndef KOX_SRC_SESSION_SESSION_H_
#define KOX_SRC_SESSION_SESSION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kox/frame.h"
#include "kox/pds.h"
#include "kox/session.h"
#include "platform/net.h"
#include "platform/sync.h"

struct KoxCallback;
struct KoxStdCallbackInfo;

namespace kox {

inline constexpr int kRingSize = 8192;
inline constexpr int kAddressTextSize = 128;

// Parse states of the receive ring.
inline constexpr int kParseLine = 2;
inline constexpr int kParseHeader = 3;
inline constexpr int kParseData = 4;
inline constexpr int kParseRaw = 5;

// Sides of the session lock.
inline constexpr int kLockExisting = 0;  // only take an existing mutex
inline constexpr int kLockReader = 1;    // the parser completing a message
inline constexpr int kLockWriter = 2;    // a sender

// TLS states of a session.
inline constexpr int kTlsPlain = 0;
inline constexpr int kTlsUp = 1;
inline constexpr int kTlsUndecided = 9;

// The heap cell holding a session's mutex once two threads use it.
struct SessionMutexCell {
  plat::Mutex mutex;
};

}  // namespace kox

// Event callback of a session (the dispatcher's): session, user data, event
// code, message or NULL.
using KoxSessionEventCallback = int (*)(KoxSession*, void*, int, KoxMessage*);
// Accept callback of a listening session, called by the socket layer with
// each connection it accepts before the connection is kept: 0 rejects (the
// new session is freed). The command dispatcher sets it on the sessions it
// serves; NULL accepts every connection.
using KoxSessionAcceptCallback = int (*)(KoxSession*);

struct KoxSession {
  KoxSession* next = nullptr;  // next session of a chain or list
  int32_t socket = -1;
  std::atomic<uint32_t> flags{0};  // KOX_SESS_*
  int32_t option = 0;              // caller's option word
  int32_t parse_state = kox::kParseLine;
  int32_t next_seq = 0;
  int32_t last_seq = 0;
  int64_t created = 0;        // seconds
  int64_t last_activity = 0;  // seconds
  int32_t local_port = 0;
  uint64_t expected = 0;  // bytes of the frame part still expected
  std::atomic<int32_t> last_error{0};
  int32_t ring_read = 0;
  int32_t ring_write = 0;
  int32_t ring_size = kox::kRingSize;
  char* ring_ptr = nullptr;  // points at `ring`
  char ring[kox::kRingSize] = {};
  kox::plat::NetEvent* event = nullptr;  // owned; manual reset
  int32_t signalled = 0;                 // set by the wait, cleared when run
  uint32_t reader_thread = 0;  // first thread that completed a message
  uint32_t writer_thread = 0;  // first thread that sent
  std::atomic<kox::SessionMutexCell*> mutex_cell{nullptr};
  int32_t trace_level = 0;  // log level base of this session's socket lines
  kox::plat::SocketAddress peer_address{};
  char peer_text[kox::kAddressTextSize] = {};
  kox::plat::SocketAddress target_address{};
  char target_text[kox::kAddressTextSize] = {};
  kox::plat::SocketAddress local_address{};
  char local_text[kox::kAddressTextSize] = {};
  int32_t datagram_value = 0;
  KoxMessage* in_progress = nullptr;  // message being parsed
  KoxMessage* queue = nullptr;        // received messages, oldest first
  // Command dispatch state.
  KoxCallback* callbacks = nullptr;
  int32_t callbacks_owned = 0;
  int32_t started = 0;
  int32_t restarted = 0;
  int32_t messages = 0;
  int32_t connections = 0;
  KoxStdCallbackInfo* std_info = nullptr;
  int32_t info_owned = 0;
  KoxSessionEventCallback event_callback = nullptr;
  int32_t number = 0;  // 1, 2, 3 ... in creation order
  int32_t verified_level = 0;
  int64_t verified_at = 0;
  char* bus_address = nullptr;           // owned; sent as "addr"
  int64_t reply_awaited = 0;             // 0: no reply deadline armed
  int64_t reply_deadline = 0;            // seconds
  int64_t timeout = 0;                   // seconds; sent as "tout"
  KoxSession* new_connection = nullptr;  // accepted, not yet taken
  KoxSessionAcceptCallback accept_callback = nullptr;
  void* user_data = nullptr;
  int32_t tls_mode = 0;
  int32_t tls_state = kox::kTlsPlain;
  void* tls_handle = nullptr;
  char numeric_host[kox::kAddressTextSize] = {};
  int32_t port = 0;
  int32_t connect_timeout = 0;
  uint32_t connect_flags = 0;  // flags when the last connect began
};

namespace kox {

// True when `session` has all of `bits` / any of `bits`.
inline bool HasFlags(const KoxSession* s, uint32_t bits) {
  return (s->flags.load(std::memory_order_relaxed) & bits) == bits;
}
inline bool HasAnyFlag(const KoxSession* s, uint32_t bits) {
  return (s->flags.load(std::memory_order_relaxed) & bits) != 0;
}
inline void SetFlags(KoxSession* s, uint32_t bits) {
  s->flags.fetch_or(bits, std::memory_order_relaxed);
}
inline void ClearFlags(KoxSession* s, uint32_t bits) {
  s->flags.fetch_and(~bits, std::memory_order_relaxed);
}

// A new session record as koxSessionNew makes it, without the start-up
// check and the check-in: no socket, a new unsignalled event, an empty
// ring, the next session number. NULL when memory or an event is short.
KoxSession* NewSessionRecord();

// koxSessionNew: the start-up check, the probe check-in while the process
// has none, then NewSessionRecord.
KoxSession* SessionNew();

// koxSessionWait.
int SessionWait(KoxSession* first, int milliseconds, KoxSession** out);

// Releases a session as koxSessionFree does (an accepted connection the
// session still holds untaken is released with it).
void FreeSession(KoxSession* session);

// Runs one signalled session; a koxSessionWait result (0, 1, 2, 3 or 7).
int sessRun(KoxSession* session);

// The per-session lock. `side` is kLockReader, kLockWriter or
// kLockExisting. The mutex is made (under a process-wide lock, with one
// log line) the first time the reader and the writer are different
// threads. Returns true when a mutex was taken; pass that to sessUnlock.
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

}  // namespace kox

#endif  // KOX_SRC_SESSION_SESSION_H_
