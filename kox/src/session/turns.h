// Who may use a session's connection now, who goes first, and the
// connection's phases: the rules are in docs/design.md ("Who owns what"),
// with a table of the phases and the member that makes each transition;
// the members below follow them.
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

  // Where the connection stands (the table of phases in docs/design.md).
  enum class Phase : int {
    kOpen,
    kTlsAsked,
    kReconnectWanted,
    kReconnecting,
    kClosing,
    kClosed,
  };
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

  // --- owners ------------------------------------------------------------
  // Claims the connection for a reconnect of the connection of
  // `generation`: waits through `lock` while another owner holds it, then
  // enters reconnecting, cuts short the read and the write under way,
  // wakes the threads waiting for a turn, waits until neither runs and
  // makes the next generation. Claims nothing, and false is returned, when
  // that connection was made again or a close claimed or closed it
  // meanwhile: the connection there now is not to be touched. `*cut_write`
  // tells whether a write was cut short.
  bool ClaimForReconnect(Lock& lock, uint32_t generation, bool* cut_write);
  // Claims the connection for a close: enters closing at once (a
  // reconnect under way has its connect cut short), waits through `lock`
  // until no other owner holds it, then cuts short the read and the write
  // under way as above. `*cut_write`: a frame may be half out, and the
  // close announces nothing then.
  void ClaimForClose(Lock& lock, bool* cut_write);
  // The owner gives the connection up: reconnecting becomes open, a
  // close's closing becomes closed; wakes everyone. Under the mutex.
  void Release();

  Phase phase() const {
    return static_cast<Phase>(phase_.load(std::memory_order_seq_cst));
  }
  // A close or a reconnect claims the connection. Any thread.
  bool claimed() const {
    const Phase p = phase();
    return p == Phase::kReconnecting || p == Phase::kClosing;
  }
  bool closing() const { return phase() == Phase::kClosing; }
  // A close took the connection and the caller has not connected it since.
  bool closed() const {
    const Phase p = phase();
    return p == Phase::kClosing || p == Phase::kClosed;
  }
  // The caller connects the session again: closed becomes open. Under the
  // mutex.
  void Reopen();

  // --- generations and TLS asks (under the mutex) ------------------------
  uint32_t generation() const { return generation_; }
  // A reply of 22 came on the connection: open becomes TLS asked.
  void NoteTlsAsked();
  // The peer of the connection asked for TLS.
  bool tls_asked() const {
    const Phase p = phase();
    return p == Phase::kTlsAsked || p == Phase::kReconnectWanted;
  }
  // An exchange that went out on `generation` is on its way to a
  // reconnect: true when it counts as such (its connection is the one
  // there now, and its peer asked for TLS), then reconnect wanted.
  bool WantReconnect(uint32_t generation);
  // One that counted gives up on it: TLS asked again after the last.
  void DropReconnect(uint32_t generation);
  // True when a request that went out on the connection of `generation`
  // and failed for the connection's sake goes out again on a new one.
  bool Superseded(uint32_t generation) const {
    const Phase p = phase();
    return generation != generation_ || p == Phase::kTlsAsked ||
           p == Phase::kReconnectWanted || p == Phase::kReconnecting;
  }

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
  // runs, or the phase is reconnect wanted, reconnecting or closing. Any
  // thread.
  bool busy() const {
    const Phase p = phase();
    return reading() || p == Phase::kReconnectWanted ||
           p == Phase::kReconnecting || p == Phase::kClosing;
  }
  // The session's state changed: wakes a wait that watches it. Any thread.
  void Wake();

  // --- waits for a change ------------------------------------------------
  // Sleeps through `lock` at most `milliseconds` until a turn is given up,
  // the phase changes, or Notify.
  void WaitForChange(Lock& lock, int milliseconds);
  // Wakes the threads in WaitForChange and in the waits for a turn. Under
  // the mutex.
  void Notify() {
    if (sleepers_ > 0) changed_.notify_all();
  }

 private:
  // Who holds the connection as its owner.
  enum class Holder { kNone, kClose, kReconnect };

  // Moves to `phase`; wakes the event wait. Under the mutex.
  void Enter(Phase phase);
  // Waits through `lock` until no owner holds the connection.
  void AwaitNoHolder(Lock& lock);
  // The claim's common part: holds the connection for `holder`, cuts short
  // the read and the write under way and waits until neither runs.
  void HoldAlone(Lock& lock, Holder holder, bool* cut_write);
  void Sleep(Lock& lock);

  Connection& conn_;
  std::condition_variable changed_;
  int sleepers_ = 0;  // threads waiting on changed_
  // A reader runs (the event wait looks without the mutex).
  std::atomic<bool> reading_{false};
  bool writing_ = false;
  // The phase, written under the mutex; the event wait and the cut-short
  // checks read it without.
  std::atomic<int> phase_{static_cast<int>(Phase::kOpen)};
  Holder holder_ = Holder::kNone;
  uint32_t generation_ = 0;
  // Exchanges on their way to a reconnect (reconnect wanted while above 0).
  int on_their_way_ = 0;
  // The event wait: how many waits are in, and whether a wake came since
  // the last one entered.
  std::atomic<int> watchers_{0};
  std::atomic<bool> wake_pending_{false};
};

}  // namespace kox

#endif  // KOX_SRC_SESSION_TURNS_H_
