// The one wait of the tests: until a condition holds, bounded.
#ifndef KOX_TESTSUPPORT_WAIT_H_
#define KOX_TESTSUPPORT_WAIT_H_

#include <chrono>
#include <thread>

namespace kox::test {

// Checks `done` every 5 ms until it holds (true) or `limit` has passed
// (false).
template <typename Predicate>
bool WaitUntil(Predicate done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_WAIT_H_
