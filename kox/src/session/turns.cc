// Who may use a session's connection now (session/turns.h).
#include "session/turns.h"

#include <algorithm>
#include <chrono>

#include "platform/time.h"

namespace kox {
namespace {

// A wait for the write turn looks at the clock again at least this often
// (the injected clock moves without waking anyone).
constexpr int kTurnStepMs = 200;

}  // namespace

bool ConnectionTurns::TryTakeRead() {
  if (reading_.load(std::memory_order_relaxed) || claimed()) return false;
  reading_.store(true, std::memory_order_seq_cst);
  return true;
}

void ConnectionTurns::GiveUpRead() {
  reading_.store(false, std::memory_order_seq_cst);
  Notify();
  Wake();
}

ConnectionTurns::TurnWait ConnectionTurns::TakeWrite(Lock& lock,
                                                     int64_t deadline_ms) {
  while (writing_ || claimed()) {
    if (closing()) return TurnWait::kClosing;
    const int64_t left = deadline_ms - plat::MonotonicMs();
    if (left < 0) return TurnWait::kTimedOut;
    WaitForChange(lock,
                  static_cast<int>(std::min<int64_t>(left + 1, kTurnStepMs)));
  }
  writing_ = true;
  return TurnWait::kTaken;
}

void ConnectionTurns::GiveUpWrite() {
  writing_ = false;
  Notify();
}

void ConnectionTurns::Enter(Phase phase) {
  phase_.store(static_cast<int>(phase), std::memory_order_seq_cst);
  Notify();
  Wake();
}

void ConnectionTurns::Sleep(Lock& lock) {
  ++sleepers_;
  changed_.wait(lock);
  --sleepers_;
}

void ConnectionTurns::AwaitNoHolder(Lock& lock) {
  while (holder_ != Holder::kNone) Sleep(lock);
}

void ConnectionTurns::HoldAlone(Lock& lock, Holder holder, bool* cut_write) {
  holder_ = holder;
  *cut_write = writing_;
  conn_.CutShort(reading(), writing_);
  while (reading() || writing_) Sleep(lock);
}

bool ConnectionTurns::ClaimForReconnect(Lock& lock, uint32_t generation,
                                        bool* cut_write) {
  *cut_write = false;
  AwaitNoHolder(lock);
  if (generation != generation_ || closed()) return false;
  // A cut of an earlier connect does not apply to this one; a close from
  // now on cuts it.
  conn_.AllowConnect();
  on_their_way_ = 0;
  Enter(Phase::kReconnecting);
  HoldAlone(lock, Holder::kReconnect, cut_write);
  ++generation_;
  return true;
}

void ConnectionTurns::ClaimForClose(Lock& lock, bool* cut_write) {
  *cut_write = false;
  // At once, whatever is under way: no turn begins, no reconnect claims
  // the connection, and a reconnect's connect and handshake end.
  on_their_way_ = 0;
  Enter(Phase::kClosing);
  if (holder_ == Holder::kReconnect) conn_.CutConnect();
  AwaitNoHolder(lock);
  // Another close may have been done meanwhile.
  if (phase() != Phase::kClosing) Enter(Phase::kClosing);
  HoldAlone(lock, Holder::kClose, cut_write);
}

void ConnectionTurns::Release() {
  const Holder was = holder_;
  holder_ = Holder::kNone;
  if (was == Holder::kClose) {
    Enter(Phase::kClosed);
  } else if (phase() == Phase::kReconnecting) {
    Enter(Phase::kOpen);
  } else {
    // A close waits for the connection.
    Notify();
    Wake();
  }
}

void ConnectionTurns::Reopen() {
  if (phase() == Phase::kClosed) Enter(Phase::kOpen);
}

void ConnectionTurns::NoteTlsAsked() {
  if (phase() == Phase::kOpen) Enter(Phase::kTlsAsked);
}

bool ConnectionTurns::WantReconnect(uint32_t generation) {
  if (generation != generation_ || !tls_asked()) return false;
  if (on_their_way_++ == 0) Enter(Phase::kReconnectWanted);
  return true;
}

void ConnectionTurns::DropReconnect(uint32_t generation) {
  // A wish of an earlier connection went with it.
  if (generation != generation_ || phase() != Phase::kReconnectWanted) return;
  if (--on_their_way_ == 0) Enter(Phase::kTlsAsked);
}

void ConnectionTurns::Wake() {
  // The wait clears the mark when it enters and looks at it before it
  // sleeps; the event is set only while a wait is in (mostly none is, and
  // setting it costs a system call). Either the wait sees the change, or
  // the change sees the wait.
  wake_pending_.store(true, std::memory_order_seq_cst);
  if (watchers_.load(std::memory_order_seq_cst) > 0) {
    if (plat::NetEvent* e = conn_.event(); e != nullptr) e->Set();
  }
}

void ConnectionTurns::WaitForChange(Lock& lock, int milliseconds) {
  ++sleepers_;
  changed_.wait_for(lock, std::chrono::milliseconds(milliseconds));
  --sleepers_;
}

}  // namespace kox
