// Message records: each thread keeps a few released records for its next
// messages. A session's reader completes a burst of messages per read and
// the thread that takes them releases them together; calloc and free of
// such bursts are the slowest paths of the allocator.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "frame/frame.h"
#include "kox/log.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOX_FRAME_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KOX_FRAME_ASAN)
#define KOX_FRAME_ASAN 1
#endif
#ifdef KOX_FRAME_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kox {
namespace {

// A kept record is poisoned while it waits, so that a use after
// koxMsgFree is still caught in the sanitizer build.
void Poison(KoxMessage* m) {
#ifdef KOX_FRAME_ASAN
  ASAN_POISON_MEMORY_REGION(m, sizeof *m);
#else
  (void)m;
#endif
}

void Unpoison(KoxMessage* m) {
#ifdef KOX_FRAME_ASAN
  ASAN_UNPOISON_MEMORY_REGION(m, sizeof *m);
#else
  (void)m;
#endif
}

// The records a thread keeps, linked through `next`. Trivially destructible,
// so that a release during the thread's end (another thread-local object's
// destructor) can still read `closed`.
struct KeptRecords {
  KoxMessage* head;
  int count;
  bool registered;  // the closer below is set up for this thread
  bool closed;      // the thread is ending: records go back to the heap
};
constinit thread_local KeptRecords t_kept{};

void FreeKept() {
  while (KoxMessage* m = t_kept.head) {
    Unpoison(m);
    t_kept.head = m->next;
    std::free(m);
  }
  t_kept.count = 0;
}

// Returns the kept records to the heap when the thread ends.
struct KeptRecordsCloser {
  ~KeptRecordsCloser() {
    FreeKept();
    t_kept.closed = true;
  }
};
thread_local KeptRecordsCloser t_closer;

// Out of memory: logged apart from the path of every message.
[[gnu::noinline]] KoxMessage* NoRecord() {
  koxLog(0, "koxMsgNew: malloc failed");
  return nullptr;
}

}  // namespace

KoxMessage* NewMessageRecord(const MessageOrigin* origin) {
  KoxMessage* m = t_kept.head;
  if (m != nullptr) {
    Unpoison(m);
    t_kept.head = m->next;
    --t_kept.count;
  } else {
    // Zeroed below: calloc would take the allocator's slow path.
    m = static_cast<KoxMessage*>(std::malloc(sizeof(KoxMessage)));
    if (m == nullptr) return NoRecord();
  }
  auto* bytes = reinterpret_cast<unsigned char*>(m);
  if (origin == nullptr) {
    std::memset(bytes, 0, sizeof *m);
    return m;
  }
  // The peer's address and text are copied in: only the rest is zeroed.
  static_assert(offsetof(KoxMessage, peer_text) ==
                offsetof(KoxMessage, peer_address) + sizeof m->peer_address);
  static_assert(offsetof(KoxMessage, mtype) ==
                offsetof(KoxMessage, peer_text) + sizeof m->peer_text);
  std::memset(bytes, 0, offsetof(KoxMessage, peer_address));
  std::memcpy(m->peer_address, origin->address, sizeof m->peer_address);
  std::memcpy(m->peer_text, origin->text, sizeof m->peer_text);
  std::memset(bytes + offsetof(KoxMessage, mtype), 0,
              sizeof *m - offsetof(KoxMessage, mtype));
  return m;
}

void ReleaseMessageRecord(KoxMessage* m) {
  if (m == nullptr) return;
  if (t_kept.count >= kKeptMessageRecords || t_kept.closed) {
    std::free(m);
    return;
  }
  if (!t_kept.registered) {
    // The first use of the closer in this thread registers its destructor.
    t_kept.registered = true;
    static_cast<void>(&t_closer);
  }
  m->next = t_kept.head;
  t_kept.head = m;
  ++t_kept.count;
  Poison(m);
}

int KeptMessageRecords() { return t_kept.count; }

}  // namespace kox
