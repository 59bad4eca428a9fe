// What a thread keeps of the blocks it released, for the blocks it makes
// next: the frame layer's message records and the PDS's small handles.
// Received frames come in bursts that the taking thread releases together,
// and a kept block saves the allocator's round trip for the next one.
//
// The scaffolding both share: the per-thread record, the closer that gives
// what is kept back to the heap when the thread ends (and sends releases
// that come after it, from other thread-local objects' destructors,
// straight to the heap), and the address sanitizer's poisoning of kept
// blocks, so that a use after release is still caught in that build.
//
// Internal to kox_shared; no lock: every call acts on the calling thread's
// own record.
#ifndef KOX_SRC_PDS_THREAD_CACHE_H_
#define KOX_SRC_PDS_THREAD_CACHE_H_

#include <cstddef>
#include <type_traits>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOX_THREAD_CACHE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KOX_THREAD_CACHE_ASAN)
#define KOX_THREAD_CACHE_ASAN 1
#endif
#ifdef KOX_THREAD_CACHE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kox {

// Marks `bytes` bytes at `at` as not to be touched (Poison) or as usable
// again (Unpoison) in the address sanitizer build; nothing otherwise.
#ifdef KOX_THREAD_CACHE_ASAN
inline void PoisonBytes(const void* at, std::size_t bytes) {
  ASAN_POISON_MEMORY_REGION(at, bytes);
}
inline void UnpoisonBytes(const void* at, std::size_t bytes) {
  ASAN_UNPOISON_MEMORY_REGION(at, bytes);
}
#else
inline void PoisonBytes(const void*, std::size_t) {}
inline void UnpoisonBytes(const void*, std::size_t) {}
#endif

// One thread's kept blocks of one kind. `Blocks` is what a thread keeps:
// all zero when nothing is kept (it is set up without code, and a thread
// that never releases a block costs nothing), trivially destructible (a
// release during the thread's end still reads it), with a member
// `void FreeAll()` that gives every kept block back to the heap, unpoisoned,
// and leaves it empty. Each user names a `Blocks` type of its own file's
// unnamed namespace, so that its cache is that file's alone.
template <typename Blocks>
class ThreadCache {
  static_assert(std::is_trivially_destructible_v<Blocks>);

 public:
  // The calling thread's kept blocks.
  static Blocks& Kept() { return state_.blocks; }

  // Whether a block the thread releases now may be kept: false once the
  // thread's closer has run (the block then goes to the heap). The first
  // call in a thread sets the closer up.
  static bool MayKeep() {
    State& s = state_;
    if (s.closed) [[unlikely]] {
      return false;
    }
    if (!s.registered) [[unlikely]] {
      // The first use of the closer in this thread registers its
      // destructor.
      s.registered = true;
      static_cast<void>(&closer_);
    }
    return true;
  }

 private:
  struct State {
    Blocks blocks;
    bool registered;  // the closer is set up for this thread
    bool closed;      // the thread is ending: blocks go back to the heap
  };

  // Gives the kept blocks back to the heap when the thread ends.
  struct Closer {
    ~Closer() {
      state_.blocks.FreeAll();
      state_.closed = true;
    }
  };

  static constinit inline thread_local State state_{};
  static inline thread_local Closer closer_;
};

}  // namespace kox

#endif  // KOX_SRC_PDS_THREAD_CACHE_H_
