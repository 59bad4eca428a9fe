// Platform stand-in: locks and events.
#ifndef KOX_PLATFORM_SYNC_H_
#define KOX_PLATFORM_SYNC_H_

#include <mutex>

namespace kox::plat {

// A recursive lock within the process: the owning thread may take it again
// and must release it as often. Meets BasicLockable/Lockable, so it works
// with std::scoped_lock and std::unique_lock.
class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

// An unnamed mutex: recursive for its owner like CriticalSection, and it can
// also be waited for with a time-out.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  // Waits at most the given milliseconds (0: just try); true when taken.
  bool LockFor(int milliseconds);

 private:
  std::recursive_timed_mutex mu_;
};

// A manual-reset event: stays signalled from Set() until Reset(). Its
// native handle can be waited on together with sockets. Creation failure
// leaves it invalid (valid() false, Wait() returns false).
class ManualEvent {
 public:
  explicit ManualEvent(bool initially_set = false);
  ~ManualEvent();
  ManualEvent(const ManualEvent&) = delete;
  ManualEvent& operator=(const ManualEvent&) = delete;

  bool valid() const { return fd_ >= 0; }
  void Set();
  void Reset();
  bool IsSet() const;
  // Waits at most the given milliseconds (negative: no limit) for the event
  // to be set; true when it is.
  bool Wait(int milliseconds) const;
  // A descriptor that polls readable while the event is set.
  int native_handle() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace kox::plat

#endif  // KOX_PLATFORM_SYNC_H_
