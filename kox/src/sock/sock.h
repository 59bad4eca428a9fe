// The socket layer: a connection is a socket with its event, its addresses
// and its connect state. This module owns every field of a Connection: the
// data is private, and the modules above it (the session core, the TLS
// transport) read it through accessors and change it only through the
// members below.
//
// Stream reads and writes go through the transport table of
// sock/transport.h, where the TLS transport plugs in.
//
// Results follow the exported calls of kox/sock.h: 0 or a count for
// success, -1 (-2 for reads) for failure with the connection's last error
// set where a system call failed. The layer takes no lock: writers are
// serialised by the session mutex their callers hold, and one thread at a
// time reads.
#ifndef KOX_SRC_SOCK_SOCK_H_
#define KOX_SRC_SOCK_SOCK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "client/owed_replies.h"
#include "kox/session.h"
#include "platform/net.h"

namespace kox {

inline constexpr int kAddressTextSize = 128;

// Last error for a missing host, port or session.
inline constexpr int kSockInvalidArgument = 22;

// TLS states of a connection.
inline constexpr int kTlsPlain = 0;
inline constexpr int kTlsUp = 1;
inline constexpr int kTlsAccepting = 2;  // server handshake under way
inline constexpr int kTlsUndecided = 9;

// The TLS side of a connection: its mode, its state, the TLS link (an
// object of the TLS transport's own, NULL while plain), the first bytes
// the transport took off the socket to decide between plain and TLS, and
// when it took the first of them (the start of the time the connection
// has to show what it speaks and finish its handshake). The
// TLS transport moves it; the socket layer sets it only where a connection
// starts: an accepted connection starts undecided in the process's mode,
// and a reconnect the peer asked TLS for asks for it (mode 1).
class TlsState {
 public:
  // The most first bytes a connection holds: those of a frame line's start.
  static constexpr std::size_t kHeldSize = 3;

  int mode() const { return mode_; }
  // Atomic: an event wait looks at it while a reconnect on another thread
  // moves it.
  int state() const { return state_.load(std::memory_order_relaxed); }
  void* link() const { return link_; }
  // Bytes taken off the socket that the next reads hand on before the
  // socket's own (only the connection's reader uses them).
  const char* held() const { return held_; }
  std::size_t held_count() const { return held_count_; }
  // When the transport took the first bytes off the socket, in seconds of
  // its own clock; meaningful once it took some.
  int64_t first_bytes_at() const { return first_bytes_at_; }

  // An accepted connection: plain or TLS is decided at its first reads.
  void StartUndecided(int process_mode) {
    mode_ = process_mode;
    state_.store(kTlsUndecided, std::memory_order_relaxed);
    held_count_ = 0;
    first_bytes_at_ = 0;
  }
  // The first bytes were taken off the socket at `seconds`.
  void NoteFirstBytes(int64_t seconds) { first_bytes_at_ = seconds; }
  // Holds `count` bytes (at most kHeldSize) in place of those held.
  void Hold(const char* bytes, std::size_t count) {
    if (count > kHeldSize) count = kHeldSize;
    for (std::size_t i = 0; i < count; ++i) held_[i] = bytes[i];
    held_count_ = static_cast<uint8_t>(count);
  }
  // Moves up to `size` held bytes, the first ones, into `into`; the count.
  std::size_t TakeHeld(char* into, std::size_t size) {
    const std::size_t take = size < held_count_ ? size : held_count_;
    for (std::size_t i = 0; i < take; ++i) into[i] = held_[i];
    for (std::size_t i = take; i < held_count_; ++i) held_[i - take] = held_[i];
    held_count_ = static_cast<uint8_t>(held_count_ - take);
    return take;
  }
  void SetMode(int mode) { mode_ = mode; }
  void SetState(int state) { state_.store(state, std::memory_order_relaxed); }
  // Keeps the TLS link of a handshake under way or done (`state`).
  void KeepLink(void* link, int state) {
    link_ = link;
    state_.store(state, std::memory_order_relaxed);
  }
  // Gives the link back (NULL when none); the connection is plain from
  // here on.
  void* TakeLink() {
    void* link = link_;
    link_ = nullptr;
    state_.store(kTlsPlain, std::memory_order_relaxed);
    return link;
  }

 private:
  int32_t mode_ = 0;
  std::atomic<int32_t> state_{kTlsPlain};
  void* link_ = nullptr;
  char held_[kHeldSize] = {};
  uint8_t held_count_ = 0;
  int64_t first_bytes_at_ = 0;
};

// One connection taken from a listener's queue.
struct AcceptedSocket {
  plat::Socket socket = -1;
  plat::SocketAddress address{};
};

// One piece of a gathering write.
struct WritePiece {
  const void* bytes;
  std::size_t count;
};

// Where a connect stands after a step of the event wait.
enum class ConnectProgress {
  kPending,    // the system has not finished the connect yet
  kConnected,  // connected: TLS up, plain, or plain after a TLS refusal
  kFailed,     // the last error says why
};

// A connection: a socket with its event, its addresses, its flags and its
// connect state. Its data is this module's: only the members below change
// it; the modules above read it through the accessors. The flags, the
// last error, the last activity and the connect time-out are atomic (a
// session's reader and its writers set them without a lock in common);
// the rest is changed by the thread that drives the connection, under the
// session mutex where other threads use the session.
class Connection {
 public:
  Connection() = default;
  // Releases the event.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Read atomically: an event wait looks at it while a close or a
  // reconnect on another thread changes it.
  plat::Socket socket() const {
    return std::atomic_ref<plat::Socket>(const_cast<plat::Socket&>(socket_))
        .load(std::memory_order_relaxed);
  }
  uint32_t flags() const { return flags_.load(std::memory_order_relaxed); }
  // True when the connection has all of `bits` / any of `bits`.
  bool HasFlags(uint32_t bits) const { return (flags() & bits) == bits; }
  bool HasAnyFlag(uint32_t bits) const { return (flags() & bits) != 0; }
  int last_error() const {
    return last_error_.load(std::memory_order_relaxed);
  }
  plat::NetEvent* event() const { return event_; }
  int trace_level() const { return trace_level_; }
  int64_t created() const { return created_; }  // seconds
  int64_t last_activity() const {
    return last_activity_.load(std::memory_order_relaxed);
  }
  int local_port() const { return local_port_; }
  const plat::SocketAddress& peer_address() const { return peer_address_; }
  const char* peer_text() const { return peer_text_; }
  const plat::SocketAddress& target_address() const {
    return target_address_;
  }
  const char* target_text() const { return target_text_; }
  const plat::SocketAddress& local_address() const { return local_address_; }
  const char* local_text() const { return local_text_; }
  int datagram_value() const { return datagram_value_; }
  // What the last connect was asked for, so that it can be made again.
  const char* numeric_host() const { return numeric_host_; }
  int port() const { return port_; }
  int connect_timeout() const {
    return connect_timeout_.load(std::memory_order_relaxed);
  }
  const TlsState& tls() const { return tls_; }
  TlsState& tls() { return tls_; }

  void SetFlags(uint32_t bits) {
    flags_.fetch_or(bits, std::memory_order_relaxed);
  }
  void ClearFlags(uint32_t bits) {
    flags_.fetch_and(~bits, std::memory_order_relaxed);
  }

  // Readies a new connection: its event (manual reset, unsignalled) and
  // the log level base of its lines. False when no event can be made.
  bool Open(int trace_level);

  // Connects a client connection to host:port. `timeout` seconds (0:
  // until the system gives up); `async` returns 0 with the connect pending
  // (KOX_SESS_CONNECTING) when it cannot finish at once, for the event
  // wait to finish (CompleteConnect). A TLS handshake follows when the
  // process or the connection wants TLS (not for datagram, raw or
  // TLS-refused connections); a peer that does not speak TLS is connected
  // again in plain, marked KOX_SESS_TLS_REFUSED for that connect only. 0
  // connected (or pending), -1 failed; a failed connect leaves no socket
  // open and the flags it began with.
  int Connect(const char* host, int port, int timeout, bool async);

  // The event wait's step of a pending connect, after the connection's
  // event fired: finishes the system connect, then the same TLS step as
  // Connect (within the connect's time-out). kPending while the system
  // has not finished (last error 10060); kFailed with the last error set,
  // or after a failed handshake with the connection in error; a peer that
  // does not speak TLS is connected again in plain and stays marked
  // KOX_SESS_TLS_REFUSED.
  ConnectProgress CompleteConnect();

  // Connects again to the numeric host, port and time-out of the last
  // connect, asking for TLS (the peer asked for it): TLS is shut down and
  // the socket dropped without a shut-down, the flags put back to those
  // of the last connect, the error and the times cleared. 0 connected, -1
  // failed.
  int ReconnectWithTls();

  // Listens (or, for a datagram connection, binds) on host:port. 0 or -1.
  int Listen(const char* host, int port);

  // Takes one pending connection from this listener: 1 taken, 0 nothing
  // pending, -1 failed (the last error set). When the process has no
  // descriptors or buffers left for it, the listener pauses
  // (PauseAccepting).
  int Accept(AcceptedSocket* out);

  // A listener short of descriptors: the connections waiting in its queue
  // would keep it signalled while every accept fails, so it stops watching
  // for them for kAcceptPauseMs (one log line for each shortage) and the
  // event wait, which goes on serving the other connections, takes it up
  // again then (AcceptPauseLeftMs). The line names what failed: the accept
  // (`failed` NULL), or the step after it that `failed` names, with the
  // error it met, taken where it failed (0: it met none, memory ran out).
  // The driving thread's.
  static constexpr int kAcceptPauseMs = 200;
  void PauseAccepting(const char* failed, int error);
  // Milliseconds until a paused listener watches for connections again;
  // -1 when it is not paused. When the pause is up it watches again and 0
  // is returned.
  int AcceptPauseLeftMs();
  // A connection was accepted and kept: a later shortage is logged again.
  void EndAcceptShortage() { accept_short_ = false; }

  // Puts an accepted socket on this new connection: connected and
  // established, TLS undecided in the process's TLS mode, peer and target
  // address set.
  void Adopt(const AcceptedSocket& accepted);

  // Finishes the set-up of an adopted connection once its owner kept it:
  // local address, TCP_NODELAY and its event. False when it failed (the
  // caller releases the connection).
  bool Activate(bool datagram_listener);

  // Reads what the socket has, at most `room` bytes, into `into`: the
  // count, 0 when it would block, -2 when the peer closed or the read
  // failed (last error set). Datagram connections record the sender. On a
  // connection that queues its output, the peer's end is reported only
  // once nothing waits to go out (0 until then; see QueueOutput).
  long Read(char* into, int room);

  // Read, but first waits at most `milliseconds` for something to read
  // (bytes, the peer's close or an error): 0 when nothing came in time,
  // unless the transport's time for the connection is up (then it reads).
  // While the transport reads and writes plain, the socket's receives are
  // made to block with that limit, so that one system call waits and
  // reads; otherwise (TLS, datagrams) it polls, then reads.
  long ReadWaiting(char* into, int room, int milliseconds);

  // Writes all `count` bytes, waiting for room while the peer keeps
  // reading; gives up after `give_up_seconds` (0: 60) without progress.
  // The count or -1. A connection that queues its output never waits:
  // what the socket does not take at once is queued (see QueueOutput).
  long Write(const void* bytes, std::size_t count, int64_t give_up_seconds);

  // Writes the pieces in order as one stream, with as few system calls as
  // the socket takes; the same results and give-up rule as Write.
  long WritePieces(const WritePiece* pieces, int count,
                   int64_t give_up_seconds);

  // From now on the connection queues its output instead of waiting for
  // room (an accepted connection, served by a thread that serves others
  // too): a write sends what the socket takes at once and queues the rest,
  // in order, and the event wait sends what waits as the socket drains
  // (FlushOutput). The connection is marked in error with a log line (and
  // its output dropped) when its waiting output would pass kOutputBound,
  // when its peer takes no byte of it for the write's give-up time, when
  // it stays above SlowReaderOutputSize() for that long, however much the
  // peer takes meanwhile, or when the output waiting on all connections of
  // the process passes WaitingOutputBudget() and this connection's is cut
  // off to bring it back under (see EvictOverBudget).
  //
  // The end of the peer's stream ends the reading, not the writing: while
  // output waits, or replies are owed (WaitForOwedReplies) for at most the
  // longest time a request owed one gives it (OweReplyWithin) from the
  // end, reads find nothing (0) and the socket is
  // watched for room to write only; once all of it went out and none is
  // owed, the next read reports the end (-2), as it does at once when
  // nothing waits and none is owed.
  static constexpr std::size_t kOutputBound = std::size_t{8} << 20;
  void QueueOutput() { queues_output_ = true; }
  // Sends what waits, as much as the socket takes now; gives up as above
  // (false). Under the session mutex where other threads use the session.
  // When the last byte goes out after the peer's stream ended, the event is
  // set so that the event wait reads the connection and finds its end.
  bool FlushOutput();
  // Milliseconds until waiting output gives up unless the socket takes
  // some (0: the time is up, FlushOutput gives up); -1 when none waits.
  // Any thread, without the session mutex.
  int64_t OutputDueInMs() const;

  // The replies the peer is owed (requests being handled or kept by their
  // handlers), which the connection waits for after the peer ended its
  // side. Set once, by the thread that reads the connection, before the
  // first is counted.
  void WaitForOwedReplies(std::shared_ptr<OwedReplies> owed);
  // A request owed a reply gives it `seconds` (its own time-out; 0 or
  // less: the write's give-up time without one): after the peer's end the
  // connection waits for owed replies no longer than the longest of these.
  // The thread that reads the connection.
  void OweReplyWithin(int64_t seconds);
  // The last owed reply was released while the connection waits for it:
  // the event is set, so that the wait reads the connection and finds the
  // end once no output waits. Any thread.
  void NoneOwed();
  // Milliseconds until the connection, its peer's stream ended and no
  // output waiting, stops waiting for owed replies (0: the time is up, the
  // next read reports the end); -1 when it does not wait for any. The
  // thread that reads the connection.
  int64_t OwedDueInMs() const;

  // Brings the output waiting on all connections of the process back
  // under WaitingOutputBudget() when it passed it: the connections whose
  // output waited without progress (a send the socket took some of) the
  // longest, and of those the ones holding the most, are cut off first,
  // each with a log line naming its peer and its bytes, until the output
  // of those not cut off is within the budget. A peer that reads as fast
  // as it is written to makes progress all the time, so it goes last.
  // Cutting off marks the connection in error and sets its event; its
  // output is dropped by the thread that drives it (the next send, flush
  // or close under its session mutex), and it refuses further writes.
  // Only connections with output waiting are looked at, and only when the
  // budget is passed. Any thread; `now_ms` on the write clock.
  static void EvictOverBudget(int64_t now_ms);

  // True when closing with `flags` is a graceful close that a "_close"
  // request announces first (an established stream that is not in error).
  bool ClosesGracefully(uint32_t flags) const;

  // Closes the socket (abortive with KOX_SESS_ABORTIVE, shut down both
  // ways when graceful) and shuts TLS down; the event stays until the
  // connection is destroyed.
  void Close(uint32_t flags);

  // Drops the socket without any protocol step.
  void DropSocket();

  // Cuts short a read (`read`) and a write (`write`) that another thread
  // has under way, because a close or a reconnect is about to take the
  // connection: the receiving half of the socket is shut down (a read that
  // waits for bytes ends at once, seeing the end of the stream) and the
  // sending half (a write that waits for room fails at once). The socket
  // stays open until the close or the reconnect drops it; with only the
  // receiving half shut down, a close can still announce itself.
  void CutShort(bool read, bool write);

  // Cuts short a connect (ReconnectWithTls) that another thread has under
  // way, because a close is about to take the connection: the socket
  // being connected is shut down both ways (a connect that waits ends at
  // once, as does a TLS handshake waiting for the peer) and the connect
  // fails at its next step, the handshake included, without trying plain
  // instead. Any thread; the connecting thread may open and drop sockets
  // meanwhile.
  void CutConnect();
  // The next connect is not cut short by a cut that came before it. Called
  // before the connect begins, by the thread that makes it.
  void AllowConnect() { connect_cut_.store(false, std::memory_order_seq_cst); }
  // A close cut the connect under way short. Any thread.
  bool connect_cut() const {
    return connect_cut_.load(std::memory_order_seq_cst);
  }

  // Sets the error flag with the socket-level log line naming `reason`.
  void MarkInError(const char* reason);

  // The connection's event, made when it has none; NULL when none can be
  // made.
  plat::NetEvent* EnsureEvent();

  // Records activity on the connection at `when` (seconds).
  void NoteActivity(int64_t when) {
    last_activity_.store(when, std::memory_order_relaxed);
  }

  // Records a failure that happened outside a system call.
  void SetLastError(int error) {
    last_error_.store(error, std::memory_order_relaxed);
  }

  // Marks a datagram connection with its value (koxSessionSetDatagram).
  void SetDatagram(int value);

  // Sends from now on to `address` (a socket address record) shown as
  // `text` (a datagram reply goes back to the sender of the request).
  void SetTarget(const void* address, const char* text);

  // Sets the connect time-out recorded for a reconnect (seconds). Posts
  // on several threads set it.
  void SetConnectTimeout(int seconds) {
    connect_timeout_.store(seconds, std::memory_order_relaxed);
  }

  // Sets the log level base of the connection's lines.
  void SetTraceLevel(int level) { trace_level_ = level; }

 private:
  // Who drives a connect: the caller's thread or the event wait.
  enum class Driver { kCaller, kEventWait };
  enum class SocketStep { kConnected, kPending, kFailed };

  // Changes the socket, atomically for socket().
  void SetSocket(plat::Socket socket);
  SocketStep ConnectSocket(const char* host, int port, int timeout,
                           bool async);
  ConnectProgress TransportStep(Driver driver, const char* host);
  bool ConnectAgainInPlain(Driver driver);
  void Restart(bool shut_down);
  bool BindListener(const plat::ResolvedAddress& local, bool datagram);
  bool ArmListener(const plat::SocketAddress* group, bool datagram);
  bool PrepareDatagram(int family);
  bool OpenSocket(int family, bool datagram, bool non_blocking);
  int ConnectStream(const plat::ResolvedAddress& to, int timeout, bool async,
                    plat::NetEvent* event, bool fresh_socket);
  bool FinishConnected(plat::NetEvent* event, bool strict);
  bool WantsTls() const;
  void SetLocalAddress();
  long WriteOnce(WritePiece* pieces, int count, int* first);
  long QueueWrite(WritePiece* pieces, int count, std::size_t total,
                  int64_t give_up_seconds);
  void ArmOutputDeadline(int64_t now_ms);
  long EndOfInput();
  bool WaitsForOwedReplies();
  void LogWriteFailure(long n, std::size_t left);
  void TimeOutWrite(long n, std::size_t left, int64_t limit_ms);
  void GiveUpOutput(const char* reason);
  bool DropIfEvicted();
  void DropOutput();
  void ListWaiting(int64_t now_ms);
  void Evict(int64_t now_ms, int64_t since_ms, int64_t bytes,
             int64_t held_all, int64_t budget);
  long Received(long n);
  bool MakeReceivesWait(int milliseconds);

  plat::Socket socket_ = -1;  // changed only through SetSocket
  // Held to change the socket and by CutConnect to shut it down, so that
  // a cut never reaches a number the system gave out again.
  std::mutex socket_mu_;
  std::atomic<bool> connect_cut_{false};
  // The receive limit the socket's blocking receives have (milliseconds),
  // or kReceivesNeverWait. Set back whenever the socket changes.
  static constexpr int kReceivesNeverWait = -1;
  int receive_wait_ms_ = kReceivesNeverWait;
  std::atomic<uint32_t> flags_{0};  // KOX_SESS_*
  std::atomic<int32_t> last_error_{0};
  plat::NetEvent* event_ = nullptr;  // owned; manual reset
  int32_t trace_level_ = 0;  // log level base of this connection's lines
  int64_t created_ = 0;      // seconds
  std::atomic<int64_t> last_activity_{0};  // seconds
  int32_t local_port_ = 0;
  plat::SocketAddress peer_address_{};
  char peer_text_[kAddressTextSize] = {};
  plat::SocketAddress target_address_{};
  char target_text_[kAddressTextSize] = {};
  plat::SocketAddress local_address_{};
  char local_text_[kAddressTextSize] = {};
  int32_t datagram_value_ = 0;
  char numeric_host_[kAddressTextSize] = {};
  int32_t port_ = 0;
  std::atomic<int32_t> connect_timeout_{0};  // seconds
  uint32_t connect_flags_ = 0;  // flags when the last connect began
  // Output waiting to go out (QueueOutput): pieces in order, the first
  // from out_at_, out_bytes_ in all, and the give-up time of the write
  // that queued the last; since when (the write clock) more than
  // SlowReaderOutputSize() waits, 0 while no more does.
  bool queues_output_ = false;
  std::deque<std::string> out_;
  std::size_t out_at_ = 0;
  std::size_t out_bytes_ = 0;
  int64_t out_give_up_ms_ = 0;
  int64_t slow_since_ms_ = 0;
  // When waiting output gives up (the write clock): the give-up time after
  // the last progress, or after slow_since_ms_ if that comes first; 0
  // while none waits. The event wait and the reader read it without the
  // session mutex.
  std::atomic<int64_t> out_deadline_ms_{0};
  // The connections with output waiting, linked for EvictOverBudget:
  // the links and evicted_charge_ are guarded by the list's lock; listed_
  // is changed under it by the thread that drives the connection, which
  // alone reads it. held_bytes_ follows out_bytes_ and progress_ms_ is the
  // time (the write clock) output began to wait or the socket last took
  // some, for the eviction to read on any thread; evicted_ is set once the
  // connection is cut off for the budget, evicted_charge_ to the bytes
  // its output held then (counted as going until the output is dropped).
  Connection* waiting_prev_ = nullptr;
  Connection* waiting_next_ = nullptr;
  bool listed_ = false;
  std::atomic<int64_t> held_bytes_{0};
  std::atomic<int64_t> progress_ms_{0};
  std::atomic<bool> evicted_{false};
  int64_t evicted_charge_ = 0;
  // The peer's stream ended (QueueOutput). The reader sets it; the event
  // wait's sends and NoneOwed read it.
  std::atomic<bool> input_ended_{false};
  // When it ended (the write clock); the replies owed and how long they
  // are waited for after the end. The reader's.
  int64_t input_ended_ms_ = 0;
  std::shared_ptr<OwedReplies> owed_;
  int64_t owed_wait_ms_ = 0;
  // A listener's pause for want of descriptors: when it ends
  // (plat::MonotonicMs), 0 while not paused; and whether the shortage was
  // logged.
  int64_t accept_paused_until_ms_ = 0;
  bool accept_short_ = false;
  TlsState tls_;
};

// Family for a host by the process's IP version (IPv4 2, IPv6 23, 0
// either): the preference, refined by ':' or '.' in the host when the
// preference is "either". `raw` connects prefer "either".
int sockFamilyFor(const char* host, bool raw);

int sockCheckLocalPort(int family, int port, bool strict);
int SockGetFreePort(int family, int start, bool strict);

// "host/port" of a socket address into `out` (kAddressTextSize bytes).
void sockAddrToText(const void* address, char* out);
// The host part when the resolver cannot render it.
void addrToTextFallback(const void* address, char* out, std::size_t size);

// The budget of output waiting to go out on all connections of the
// process (Connection::QueueOutput): every queued byte counts, and once
// the output passes it, connections are cut off until it is back under it
// (Connection::EvictOverBudget). 64 MiB unless the environment variable
// KOX_MAX_WAITING_OUTPUT_SIZE or the library variable
// KOX_VAR_MAX_WAITING_OUTPUT_SIZE sets another (at least 1 KiB). Setting
// it cuts off nothing at once: the next write that queues output does.
inline constexpr int64_t kDefaultWaitingOutputBudget = int64_t{64} << 20;
int64_t WaitingOutputBudget();
// False (and no change) outside 1 KiB..2^40.
bool SetWaitingOutputBudget(int64_t bytes);

// A connection whose waiting output stays above this size for longer than
// the write's give-up time is put in error, however little its peer takes
// meanwhile. 1 MiB unless the environment variable
// KOX_SLOW_READER_OUTPUT_SIZE or the library variable
// KOX_VAR_SLOW_READER_OUTPUT_SIZE sets another (at least 1 KiB).
inline constexpr int64_t kDefaultSlowReaderOutputSize = int64_t{1} << 20;
int64_t SlowReaderOutputSize();
// False (and no change) outside 1 KiB..2^40.
bool SetSlowReaderOutputSize(int64_t bytes);

// Bytes waiting to go out on all connections of the process now.
int64_t WaitingOutputBytes();

// Test hook: the clock Connection::Write measures its give-up time with
// (milliseconds; nullptr: the platform clock).
void SetSockWriteClockForTest(int64_t (*now_ms)());

}  // namespace kox

#endif  // KOX_SRC_SOCK_SOCK_H_
