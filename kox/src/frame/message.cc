// Message records: each thread keeps a few released records for its next
// messages. A session's reader completes a burst of messages per read and
// the thread that takes them releases them together; calloc and free of
// such bursts are the slowest paths of the allocator.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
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

// The tracked requests, keyed by the request's address. A probe may keep
// many (a handler that hands them to workers) and answer them in any
// order, so finding one costs the same whatever their number and order: a
// hash table in parts of their own, each under its own lock, held for one
// lookup, insertion or removal and never across a reply's write, so that
// the dispatcher's registration never waits behind workers' replies.
// Open addressing with linear probing; a removal moves the entries behind
// it back, so the table never fills with marks of removed entries. A part
// grows at half full and gives memory back once mostly empty.
class TrackedRequests {
 public:
  // Requests tracked in all parts: every koxMsgFree of a process that
  // tracks none skips the locks.
  std::atomic<std::size_t> count{0};

  // False (nothing tracked) when memory runs out.
  bool Insert(const KoxMessage* m, std::shared_ptr<ReplyRoute>&& route) {
    const uint64_t hash = Hash(m);
    Part& part = parts_[hash >> (64 - kPartBits)];
    std::lock_guard lock(part.mu);
    if ((part.used + 1) * 2 > part.slots.size()) {
      try {
        part.Resize(std::max(part.slots.size() * 2, kMinSlots));
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    Entry& e = part.slots[part.FreeSlot(hash)];
    e.key = m;
    e.route = std::move(route);
    ++part.used;
    count.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  std::shared_ptr<ReplyRoute> Find(const KoxMessage* m) {
    const uint64_t hash = Hash(m);
    Part& part = parts_[hash >> (64 - kPartBits)];
    std::lock_guard lock(part.mu);
    const std::size_t at = part.SlotOf(m, hash);
    return at != kNone ? part.slots[at].route : nullptr;
  }

  // The route of `m`, no longer tracked (nullptr when it was not): the
  // caller releases it after the part's lock.
  std::shared_ptr<ReplyRoute> Remove(const KoxMessage* m) {
    const uint64_t hash = Hash(m);
    Part& part = parts_[hash >> (64 - kPartBits)];
    std::lock_guard lock(part.mu);
    const std::size_t at = part.SlotOf(m, hash);
    if (at == kNone) return nullptr;
    std::shared_ptr<ReplyRoute> route = std::move(part.slots[at].route);
    part.Erase(at);
    count.fetch_sub(1, std::memory_order_relaxed);
    if (part.slots.size() > kMinSlots && part.used * 8 < part.slots.size()) {
      try {
        part.Resize(part.slots.size() / 2);
      } catch (const std::bad_alloc&) {
        // The larger table stays; it still works.
      }
    }
    return route;
  }

 private:
  static constexpr int kPartBits = 4;
  static constexpr std::size_t kMinSlots = 16;
  static constexpr std::size_t kNone = ~std::size_t{0};

  struct Entry {
    const KoxMessage* key = nullptr;
    std::shared_ptr<ReplyRoute> route;
  };

  // Message records are aligned blocks: their low bits are all alike, so
  // the high bits of a multiplicative hash choose the part and the slot.
  static uint64_t Hash(const KoxMessage* m) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(m)) *
           0x9E3779B97F4A7C15ull;
  }

  struct alignas(64) Part {
    std::mutex mu;
    std::vector<Entry> slots;  // a power of two in size, or none
    std::size_t used = 0;
    int shift = 64;  // 64 less the bits of a slot's number

    std::size_t Home(uint64_t hash) const {
      // The bits below those that chose the part.
      return static_cast<std::size_t>(hash << kPartBits >> shift);
    }
    std::size_t Mask() const { return slots.size() - 1; }

    std::size_t SlotOf(const KoxMessage* m, uint64_t hash) const {
      if (used == 0) return kNone;
      for (std::size_t at = Home(hash);; at = (at + 1) & Mask()) {
        if (slots[at].key == m) return at;
        if (slots[at].key == nullptr) return kNone;
      }
    }
    std::size_t FreeSlot(uint64_t hash) const {
      std::size_t at = Home(hash);
      while (slots[at].key != nullptr) at = (at + 1) & Mask();
      return at;
    }
    // Empties slot `at`, moving back each entry behind it that its own
    // slot allows, so that every entry stays reachable from its home.
    void Erase(std::size_t at) {
      for (std::size_t next = (at + 1) & Mask(); slots[next].key != nullptr;
           next = (next + 1) & Mask()) {
        const std::size_t home = Home(Hash(slots[next].key));
        // The entry stays when its home lies cyclically in (at, next].
        const bool stays = at <= next ? at < home && home <= next
                                      : at < home || home <= next;
        if (stays) continue;
        slots[at] = std::move(slots[next]);
        at = next;
      }
      slots[at].key = nullptr;
      slots[at].route.reset();
      --used;
    }
    // May throw std::bad_alloc, with the table as it was.
    void Resize(std::size_t size) {
      std::vector<Entry> old(size);
      old.swap(slots);
      shift = 64 - std::countr_zero(size);
      for (Entry& e : old) {
        if (e.key == nullptr) continue;
        Entry& to = slots[FreeSlot(Hash(e.key))];
        to.key = e.key;
        to.route = std::move(e.route);
      }
    }
  };
  Part parts_[std::size_t{1} << kPartBits];
};
// Never destroyed: messages may be freed while the process exits.
TrackedRequests& Tracked() {
  static TrackedRequests* tracked = new TrackedRequests();
  return *tracked;
}

}  // namespace

bool TrackRequest(const KoxMessage* m, std::shared_ptr<ReplyRoute> route) {
  ReplyRoute* r = route.get();
  // Counted before the handler may hand it on and have it released.
  r->owed().Add();
  if (Tracked().Insert(m, std::move(route))) return true;
  r->ReleaseOwed();
  return false;
}

std::shared_ptr<ReplyRoute> RouteOf(const KoxMessage* m) {
  TrackedRequests& t = Tracked();
  // A thread given a tracked request got it after its registration.
  if (t.count.load(std::memory_order_relaxed) == 0) return nullptr;
  return t.Find(m);
}

void ForgetRequest(const KoxMessage* m) {
  TrackedRequests& t = Tracked();
  if (t.count.load(std::memory_order_relaxed) == 0) return;
  // The route is released after the part's lock.
  std::shared_ptr<ReplyRoute> route = t.Remove(m);
  if (route != nullptr) route->ReleaseOwed();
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
