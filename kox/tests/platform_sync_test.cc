// The platform's locks and manual-reset event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace {

using kox::plat::CriticalSection;
using kox::plat::ManualEvent;
using kox::plat::Mutex;

// The owning thread takes cs twice and mu twice (lock, then a zero-wait LockFor), so each nests
// and needs two unlocks before another thread can get in.
TEST(PlatformSyncTest, LocksAreRecursiveForTheirOwnerOnly) {
  CriticalSection cs;
  Mutex mu;
  cs.lock();
  cs.lock();
  mu.lock();
  EXPECT_TRUE(mu.LockFor(0));
  // While the main thread holds both locks, every attempt here must fail, and LockFor(30) must
  // wait its full 30 ms before it gives up.
  std::thread([&] {
    EXPECT_FALSE(cs.try_lock());
    EXPECT_FALSE(mu.try_lock());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mu.LockFor(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(30));
  }).join();
  cs.unlock();
  cs.unlock();
  mu.unlock();
  mu.unlock();
  // Once both are fully unlocked, another thread gets each lock at once.
  std::thread([&] {
    EXPECT_TRUE(cs.try_lock());
    cs.unlock();
    EXPECT_TRUE(mu.LockFor(1000));
    mu.unlock();
  }).join();
}

TEST(PlatformSyncTest, ManualEventStaysSetUntilReset) {
  ManualEvent event;
  ASSERT_TRUE(event.valid());
  EXPECT_GE(event.native_handle(), 0);
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.Wait(10));
  event.Set();
  event.Set();  // setting twice is still one signalled state
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(-1));  // seen by every wait until reset
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  event.Reset();  // resetting a clear event is harmless
  EXPECT_FALSE(event.IsSet());

  ManualEvent initially(true);
  EXPECT_TRUE(initially.IsSet());
}

// The 10 ms sleep lets the waiter block before Set in most runs, though a late start still passes
// because the event stays set.
TEST(PlatformSyncTest, ManualEventWakesWaiterOnAnotherThread) {
  ManualEvent event;
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = event.Wait(10000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  event.Set();
  waiter.join();
  EXPECT_TRUE(woke);
}

}  // namespace
