// Message records: each thread keeps a few released records for its next
// messages. A session's reader completes a burst of messages per read and
// the thread that takes them releases them together; calloc and free of
// such bursts are the slowest paths of the allocator.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "frame/frame.h"
#include "kox/log.h"
#include "pds/thread_cache.h"

namespace kox {
namespace {

// The records a thread keeps, linked through `next`; each is poisoned
// while it waits.
struct KeptRecords {
  KoxMessage* head;
  int count;

  void FreeAll() {
    while (KoxMessage* m = head) {
      UnpoisonBytes(m, sizeof *m);
      head = m->next;
      std::free(m);
    }
    count = 0;
  }
};
using RecordCache = ThreadCache<KeptRecords>;

// Out of memory: logged apart from the path of every message.
[[gnu::noinline]] KoxMessage* NoRecord() {
  koxLog(0, "koxMsgNew: malloc failed");
  return nullptr;
}

// The tracked requests: few at a time (those being handled and those kept
// for a later reply), so a flat table searched from its newest entry, which
// is mostly the one asked for. `count` lets every koxMsgFree of a process
// that tracks none skip the lock.
struct TrackedRequests {
  std::mutex mu;
  std::vector<std::pair<const KoxMessage*, std::shared_ptr<ReplyRoute>>>
      entries;
  std::atomic<std::size_t> count{0};

  // The entry of `m` (under mu), or entries.end().
  auto Find(const KoxMessage* m) {
    for (auto it = entries.end(); it != entries.begin();) {
      --it;
      if (it->first == m) return it;
    }
    return entries.end();
  }
};
// Never destroyed: messages may be freed while the process exits.
TrackedRequests& Tracked() {
  static TrackedRequests* tracked = new TrackedRequests();
  return *tracked;
}

}  // namespace

bool TrackRequest(const KoxMessage* m, std::shared_ptr<ReplyRoute> route) {
  TrackedRequests& t = Tracked();
  std::lock_guard lock(t.mu);
  try {
    t.entries.emplace_back(m, std::move(route));
  } catch (const std::bad_alloc&) {
    return false;
  }
  t.count.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::shared_ptr<ReplyRoute> RouteOf(const KoxMessage* m) {
  TrackedRequests& t = Tracked();
  // A thread given a tracked request got it after its registration.
  if (t.count.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard lock(t.mu);
  auto it = t.Find(m);
  return it != t.entries.end() ? it->second : nullptr;
}

void ForgetRequest(const KoxMessage* m) {
  TrackedRequests& t = Tracked();
  if (t.count.load(std::memory_order_relaxed) == 0) return;
  std::shared_ptr<ReplyRoute> last;  // released after the lock
  {
    std::lock_guard lock(t.mu);
    auto it = t.Find(m);
    if (it == t.entries.end()) return;
    last = std::move(it->second);
    if (it != t.entries.end() - 1) *it = std::move(t.entries.back());
    t.entries.pop_back();
    t.count.fetch_sub(1, std::memory_order_relaxed);
  }
}

KoxMessage* NewMessageRecord(const MessageOrigin* origin) {
  KeptRecords& kept = RecordCache::Kept();
  KoxMessage* m = kept.head;
  if (m != nullptr) {
    UnpoisonBytes(m, sizeof *m);
    kept.head = m->next;
    --kept.count;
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
  if (RecordCache::Kept().count >= kKeptMessageRecords ||
      !RecordCache::MayKeep()) {
    std::free(m);
    return;
  }
  KeptRecords& kept = RecordCache::Kept();
  m->next = kept.head;
  kept.head = m;
  ++kept.count;
  PoisonBytes(m, sizeof *m);
}

int KeptMessageRecords() { return RecordCache::Kept().count; }

}  // namespace kox
