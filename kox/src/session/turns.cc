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

bool ConnectionTurns::Claim(Lock& lock, Owner owner, uint32_t generation,
                            bool* cut_write) {
  *cut_write = false;
  while (claimed()) {
    ++sleepers_;
    changed_.wait(lock);
    --sleepers_;
  }
  if (owner == Owner::kReconnect &&
      (generation != generation_ || closed_)) {
    return false;
  }
  owner_.store(static_cast<int>(owner), std::memory_order_seq_cst);
  if (owner == Owner::kClose) {
    closed_ = true;
    tls_asked_ = false;
    reconnect_wishes_ = 0;
    reconnect_wanted_.store(false, std::memory_order_seq_cst);
  }
  *cut_write = writing_;
  conn_.CutShort(reading(), writing_);
  Notify();
  Wake();
  while (reading() || writing_) {
    ++sleepers_;
    changed_.wait(lock);
    --sleepers_;
  }
  return true;
}

void ConnectionTurns::Release() {
  owner_.store(static_cast<int>(Owner::kNone), std::memory_order_seq_cst);
  Notify();
  Wake();
}

void ConnectionTurns::NextGeneration() {
  ++generation_;
  tls_asked_ = false;
  reconnect_wishes_ = 0;
  reconnect_wanted_.store(false, std::memory_order_seq_cst);
}

void ConnectionTurns::WantReconnect() {
  if (reconnect_wishes_++ == 0) {
    reconnect_wanted_.store(true, std::memory_order_seq_cst);
    Wake();
  }
}

void ConnectionTurns::DropReconnect(uint32_t generation) {
  // A wish of an earlier connection went with it.
  if (generation != generation_ || reconnect_wishes_ == 0) return;
  if (--reconnect_wishes_ == 0) {
    reconnect_wanted_.store(false, std::memory_order_seq_cst);
    Wake();
  }
}

bool ConnectionTurns::Superseded(uint32_t generation) const {
  return generation != generation_ || owner() == Owner::kReconnect ||
         reconnect_wishes_ > 0 || tls_asked_;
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
