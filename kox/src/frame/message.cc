// Message records: each thread keeps a few released records for its next
// messages. A session's reader completes a burst of messages per read and
// the thread that takes them releases them together; calloc and free of
// such bursts are the slowest paths of the allocator.
#include <cstddef>
#include <cstdlib>
#include <cstring>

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

}  // namespace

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
