// Platform stand-in: locks and events.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/platform.h"

namespace kox::plat {

bool Mutex::LockFor(int milliseconds) {
  if (milliseconds <= 0) return mu_.try_lock();
  return mu_.try_lock_for(std::chrono::milliseconds(milliseconds));
}

// The event is an eventfd whose counter is non-zero while it is set: Set()
// adds one, Reset() drains it, and a wait polls it for readability without
// reading, so that every waiter sees it until it is reset.
ManualEvent::ManualEvent(bool initially_set)
    : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (initially_set) Set();
}

ManualEvent::~ManualEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void ManualEvent::Set() {
  if (fd_ < 0) return;
  uint64_t one = 1;
  // A full counter (EAGAIN) is still set, which is all that matters.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void ManualEvent::Reset() {
  if (fd_ < 0) return;
  uint64_t value = 0;
  while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool ManualEvent::IsSet() const { return Wait(0); }

bool ManualEvent::Wait(int milliseconds) const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
  int timeout = milliseconds < 0 ? -1 : milliseconds;
  for (;;) {
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return (p.revents & POLLIN) != 0;
    if (n == 0) return false;
    if (errno != EINTR) return false;
    if (milliseconds >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

}  // namespace kox::plat
