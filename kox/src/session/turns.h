// Who may use a session's connection now, and who goes first.
//
// A connection has three kinds of users:
//
//   a reader   reads the connection and parses what it brings: an exchange
//              that awaits its reply, the event wait running the session.
//              One at a time (the read turn).
//   a writer   writes one frame, or sends the output that waits in the
//              connection. One at a time (the write turn). A read and a
//              write run at once: the socket carries both ways, and the
//              TLS link has a lock of its own for the pair.
//   an owner   a close or a reconnect: it has the connection alone, and no
//              read or write runs while it holds it.
//
// Who goes first: an owner. Once a close or a reconnect claims the
// connection, no turn begins; a read or a write under way is cut short
// (Connection::CutShort: a read that waits for bytes, or a write that waits
// for room, ends at once) and the owner has the connection as soon as they
// end. Two owners take it one after the other. The threads that wait for a
// turn are woken at the claim: after a close they fail at once, after a
// reconnect they go on, on the new connection. Among readers and among
// writers no order is kept.
//
// The session mutex guards this record. It is held to take and to give up
// a turn, never across a read or a write: the reader gives it up for its
// read step (at most the step of its wait, cut short by an owner), and the
// writer for the write (bounded by the writer's own time-out, cut short by
// an owner); within the write turn the writer holds the mutex only to take
// its sequence number and register what awaits the reply, so that taking a
// queued message never waits for a write. Every wait for a turn is bounded
// by its caller's own deadline. An owner gives the mutex up for the connect
// of a reconnect too: what it holds is the connection, not the mutex.
//
// The generation counts the connections a reconnect made; an exchange
// notes the one its frame went out on. A status 22 on the connection, in
// any reply, says that its peer asks for TLS: a request that then fails on
// it for the connection's sake (not one that timed out) goes out again
// after a reconnect. A reconnect is wanted while an exchange is on its way
// to make one: a synchronous request answered 22 that connects again under
// TLS, from the moment the reader routes that reply, or one that the
// connection's end failed after such an ask, from the moment the reader
// saw the end; until a reconnect makes the next generation, or each of
// those exchanges gave up on it. Meanwhile the end of the plain connection
// is no end of the session. A close marks the connection closed, so that
// no reconnect brings it back until the caller connects it again, and
// forgets what its peer asked.
//
// The event wait takes no turn. It enters the record before it looks at
// the session's state and leaves it after its system wait; whatever
// changes that state afterwards (a turn given up, a claim or its release,
// a reply deadline moved, a reconnect wanted or dropped) wakes it: a mark,
// and the session's event set only while a wait is in, so that a session
// no wait watches pays no system call. While the connection is busy for it
// (a read runs, an owner claims or holds it, a reconnect is wanted), the
// wait does not watch the socket, whose bytes and state are another
// thread's, and sleeps on the event alone.
#ifndef KOX_SRC_SESSION_TURNS_H_
#define KOX_SRC_SESSION_TURNS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "sock/sock.h"

namespace kox {

class ConnectionTurns {
 public:
  using Lock = std::unique_lock<std::mutex>;

  // Who claims the connection.
  enum class Owner : int { kNone = 0, kClose, kReconnect };
  // How a wait for the write turn ended.
  enum class TurnWait { kTaken, kClosing, kTimedOut };

  explicit ConnectionTurns(Connection& conn) : conn_(conn) {}
  ConnectionTurns(const ConnectionTurns&) = delete;
  ConnectionTurns& operator=(const ConnectionTurns&) = delete;

  // --- read (`lock` and "under the mutex": the session mutex) -----------
  bool reading() const { return reading_.load(std::memory_order_seq_cst); }
  // Takes the read turn when no reader and no owner has the connection.
  // Under the mutex.
  bool TryTakeRead();
  // Gives the read turn up; wakes the threads waiting for a change and the
  // event wait. Under the mutex.
  void GiveUpRead();

  // --- write -------------------------------------------------------------
  bool writing() const { return writing_; }  // under the mutex
  // Waits through `lock` for the write turn until the clock
  // (plat::MonotonicMs) has passed `deadline_ms`: kTaken, kClosing as soon
  // as a close claims the connection, kTimedOut.
  TurnWait TakeWrite(Lock& lock, int64_t deadline_ms);
  void GiveUpWrite();  // under the mutex

  // --- owner -------------------------------------------------------------
  // Claims the connection: waits through `lock` while another owner holds
  // it, then marks the claim, cuts short the read and the write under way,
  // wakes the threads waiting for a turn and waits until neither runs.
  // `*cut_write` tells whether a write was cut short (a frame may be half
  // out: a close announces nothing then). A close also marks the
  // connection closed and drops a wanted reconnect. A reconnect of the
  // connection of `generation` claims nothing, and false is returned, when
  // that connection was made again or closed meanwhile: the connection
  // there now is not to be touched.
  bool Claim(Lock& lock, Owner owner, uint32_t generation, bool* cut_write);
  // Gives the connection up; wakes everyone. Under the mutex.
  void Release();
  Owner owner() const {
    return static_cast<Owner>(owner_.load(std::memory_order_seq_cst));
  }
  bool claimed() const { return owner() != Owner::kNone; }
  bool closing() const { return owner() == Owner::kClose; }
  // A close took the connection and the caller has not connected it since.
  // Under the mutex.
  bool closed() const { return closed_; }
  // The caller connects the session again. Under the mutex.
  void Reopen() { closed_ = false; }

  // --- generations and the wanted reconnect (under the mutex) ------------
  uint32_t generation() const { return generation_; }
  // The reconnect makes the next connection: its generation; no reconnect
  // is wanted, and its peer asked for nothing yet.
  void NextGeneration();
  // A reply of 22 came on the connection: its peer asks for TLS.
  void NoteTlsAsked() { tls_asked_ = true; }
  bool tls_asked() const { return tls_asked_; }
  // An exchange is on its way to connect again under TLS / one that went
  // out on `generation` gave up on it.
  void WantReconnect();
  void DropReconnect(uint32_t generation);
  // True when the connection of `generation` was made again since, is
  // being made again or about to be, or its peer asked for TLS: a request
  // that went out on it and failed for the connection's sake goes out
  // again on the new one.
  bool Superseded(uint32_t generation) const;

  // --- the event wait ----------------------------------------------------
  // Entered before the wait looks at the session's state; left after its
  // system wait.
  void EnterWatch() {
    watchers_.fetch_add(1, std::memory_order_seq_cst);
    wake_pending_.store(false, std::memory_order_seq_cst);
  }
  void LeaveWatch() { watchers_.fetch_sub(1, std::memory_order_seq_cst); }
  // True when a wake came since the wait entered: it must not sleep.
  bool WokenSinceEntered() const {
    return wake_pending_.load(std::memory_order_seq_cst);
  }
  // True while the connection is another thread's for the wait: a read
  // runs, an owner claims or holds it, or a reconnect is wanted. Any
  // thread.
  bool busy() const {
    return reading() || claimed() ||
           reconnect_wanted_.load(std::memory_order_seq_cst);
  }
  // The session's state changed: wakes a wait that watches it. Any thread.
  void Wake();

  // --- waits for a change ------------------------------------------------
  // Sleeps through `lock` at most `milliseconds` until a turn is given up,
  // an owner claims or releases the connection, or Notify.
  void WaitForChange(Lock& lock, int milliseconds);
  // Wakes the threads in WaitForChange and in the waits for a turn. Under
  // the mutex.
  void Notify() {
    if (sleepers_ > 0) changed_.notify_all();
  }

 private:
  Connection& conn_;
  std::condition_variable changed_;
  int sleepers_ = 0;  // threads waiting on changed_
  // A reader runs (the event wait looks without the mutex).
  std::atomic<bool> reading_{false};
  bool writing_ = false;
  std::atomic<int> owner_{static_cast<int>(Owner::kNone)};
  bool closed_ = false;
  uint32_t generation_ = 0;
  bool tls_asked_ = false;
  // Exchanges on their way to a reconnect; the event wait looks at whether
  // there are any without the mutex.
  int reconnect_wishes_ = 0;
  std::atomic<bool> reconnect_wanted_{false};
  // The event wait: how many waits are in, and whether a wake came since
  // the last one entered.
  std::atomic<int> watchers_{0};
  std::atomic<bool> wake_pending_{false};
};

}  // namespace kox

#endif  // KOX_SRC_SESSION_TURNS_H_
