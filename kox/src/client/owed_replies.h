// Replies a server still owes the peer of one connection: the requests of
// the connection that the dispatcher handed to their handlers and that are
// not released yet (a handler may keep its request and answer it later
// from another thread). The connection waits for them once its peer ended
// its side of the stream, and the release of the last one tells it.
#ifndef KOX_SRC_CLIENT_OWED_REPLIES_H_
#define KOX_SRC_CLIENT_OWED_REPLIES_H_

#include <atomic>
#include <cstdint>

namespace kox {

// One atomic word: the count, and whether the connection waits for it to
// reach none. Any thread.
class OwedReplies {
 public:
  void Add() { word_.fetch_add(1, std::memory_order_acq_rel); }
  // One is released: true when it was the last and the connection waits
  // for none to be owed (the caller then wakes the connection).
  bool Release() {
    const int64_t was = word_.fetch_sub(1, std::memory_order_acq_rel);
    return (was & kCount) == 1 && (was & kWaitedOn) != 0;
  }
  // The number owed now; from now on the release of the last one says so.
  // Together in one step, so that no release falls between.
  int64_t WaitForNone() {
    return word_.fetch_or(kWaitedOn, std::memory_order_acq_rel) & kCount;
  }
  int64_t Owed() const {
    return word_.load(std::memory_order_acquire) & kCount;
  }

 private:
  static constexpr int64_t kWaitedOn = int64_t{1} << 62;
  static constexpr int64_t kCount = (int64_t{1} << 32) - 1;
  std::atomic<int64_t> word_{0};
};

}  // namespace kox

#endif  // KOX_SRC_CLIENT_OWED_REPLIES_H_
