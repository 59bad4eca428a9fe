// The reply deadlines of a session (session/deadlines.h).
#include "session/deadlines.h"

namespace kox {

// Builds a record, links it into its thread's chain and pushes it on the heap; for numbered
// records, the index entry is left to the caller.
uint32_t DeadlineTable::NewRecord(uint32_t thread, int64_t at_ms, int32_t seq,
                                  bool numbered) {
  const uint32_t slot = SlotOf(thread);
  // Room first, so that running out of memory leaves the table as it was.
  if (heap_.size() == heap_.capacity()) {
    heap_.reserve(heap_.empty() ? 16 : heap_.size() * 2);
  }
  // A record freed by Remove is reused first: free_ heads a list chained through next, and
  // records_ grows only when that list is empty.
  uint32_t r = free_;
  if (r == kNil) {
    records_.push_back(Record{});
    r = static_cast<uint32_t>(records_.size() - 1);
  } else {
    free_ = records_[r].next;
  }
  records_[r] = Record{at_ms, seq, numbered, slot, kNil, kNil, kNil};
  // Unnumbered records go to the front and numbered ones to the back, keeping the rule that a
  // thread's unnumbered deadlines lead its chain.
  Link(r, /*front=*/!numbered);
  HeapPush(r);
  return r;
}

// The index is erased while seq is still set and before next is overwritten; heap_at = kNil marks
// the record free, which TakeRequests skips.
void DeadlineTable::Remove(uint32_t r) {
  HeapRemove(r);
  Unlink(r);
  if (records_[r].numbered) IndexErase(records_[r].seq);
  records_[r].heap_at = kNil;
  records_[r].next = free_;
  free_ = r;
}

void DeadlineTable::ArmRequest(int32_t seq, uint32_t thread, int64_t at_ms) {
  // Keeps the index at most half full, so probing always meets an empty slot: with 16 slots and 8
  // entries, 9 > 8 grows it to 32, and an empty index grows to 16.
  if (indexed_ + 1 > index_.size() / 2) IndexGrow();
  // Dropped first so that seq never appears twice in the index, since IndexPut does not check for
  // it.
  DropRequest(seq);
  IndexPut(seq, NewRecord(thread, at_ms, seq, true));
}

void DeadlineTable::ArmUnnumbered(uint32_t thread, int64_t at_ms) {
  const uint32_t slot = SlotOf(thread);
  // The thread's unnumbered deadlines lead its chain.
  for (uint32_t r = threads_[slot].first; r != kNil && !records_[r].numbered;) {
    const uint32_t next = records_[r].next;
    Remove(r);
    r = next;
  }
  NewRecord(thread, at_ms, 0, false);
}

bool DeadlineTable::DropRequest(int32_t seq) {
  const uint32_t r = IndexFind(seq);
  if (r == kNil) return false;
  Remove(r);
  return true;
}

void DeadlineTable::DropThread(uint32_t thread) {
  const int slot = FindSlot(thread);
  // A thread never seen has nothing to drop; a found slot stays with an empty chain, free for
  // SlotOf to hand to another thread.
  if (slot < 0) return;
  while (threads_[slot].first != kNil) Remove(threads_[slot].first);
}

int DeadlineTable::FindSlot(uint32_t thread) const {
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (threads_[i].thread == thread) return static_cast<int>(i);
  }
  return -1;
}

uint32_t DeadlineTable::SlotOf(uint32_t thread) {
  const int slot = FindSlot(thread);
  if (slot >= 0) return static_cast<uint32_t>(slot);
  // A thread whose chain is empty gives its slot up.
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (threads_[i].first == kNil) {
      threads_[i].thread = thread;
      return static_cast<uint32_t>(i);
    }
  }
  threads_.push_back(ThreadChain{thread, kNil, kNil});
  return static_cast<uint32_t>(threads_.size() - 1);
}

void DeadlineTable::Link(uint32_t r, bool front) {
  ThreadChain& chain = threads_[records_[r].slot];
  Record& rec = records_[r];
  if (front) {
    rec.prev = kNil;
    rec.next = chain.first;
    if (chain.first != kNil) records_[chain.first].prev = r;
    chain.first = r;
    if (chain.last == kNil) chain.last = r;
  } else {
    rec.next = kNil;
    rec.prev = chain.last;
    if (chain.last != kNil) records_[chain.last].next = r;
    chain.last = r;
    if (chain.first == kNil) chain.first = r;
  }
}

void DeadlineTable::Unlink(uint32_t r) {
  ThreadChain& chain = threads_[records_[r].slot];
  const Record& rec = records_[r];
  if (rec.prev != kNil) {
    records_[rec.prev].next = rec.next;
  } else {
    chain.first = rec.next;
  }
  if (rec.next != kNil) {
    records_[rec.next].prev = rec.prev;
  } else {
    chain.last = rec.prev;
  }
}

// Every move in the heap goes through here, so heap_at always gives the record's place in heap_.
void DeadlineTable::Place(uint32_t r, uint32_t at) {
  heap_[at] = r;
  records_[r].heap_at = at;
}

void DeadlineTable::HeapPush(uint32_t r) {
  heap_.push_back(r);
  records_[r].heap_at = static_cast<uint32_t>(heap_.size() - 1);
  SiftUp(records_[r].heap_at);
}

void DeadlineTable::HeapRemove(uint32_t r) {
  const uint32_t at = records_[r].heap_at;
  const uint32_t last = heap_.back();
  heap_.pop_back();
  if (last == r) return;
  // The last record fills the gap and may belong above or below it, so both sifts run and at most
  // one moves it; SiftDown starts from wherever SiftUp left it.
  Place(last, at);
  SiftUp(at);
  SiftDown(records_[last].heap_at);
}

void DeadlineTable::SiftUp(uint32_t at) {
  const uint32_t r = heap_[at];
  const int64_t key = records_[r].at_ms;
  while (at > 0) {
    const uint32_t parent = (at - 1) / 2;
    // Equal deadlines stop the climb, so a record never passes one with the same time.
    if (records_[heap_[parent]].at_ms <= key) break;
    Place(heap_[parent], at);
    at = parent;
  }
  Place(r, at);
}

void DeadlineTable::SiftDown(uint32_t at) {
  const uint32_t r = heap_[at];
  const int64_t key = records_[r].at_ms;
  const std::size_t n = heap_.size();
  for (;;) {
    // Computed in std::size_t so that at * 2 + 1 cannot wrap in 32 bits.
    std::size_t child = std::size_t{at} * 2 + 1;
    if (child >= n) break;
    if (child + 1 < n &&
        records_[heap_[child + 1]].at_ms < records_[heap_[child]].at_ms) {
      ++child;
    }
    if (records_[heap_[child]].at_ms >= key) break;
    Place(heap_[child], at);
    at = static_cast<uint32_t>(child);
  }
  Place(r, at);
}

// index_shift_ is 64 minus the log of the table's size, so the top bits of the product give a slot
// below the size: 16 slots give a shift of 60 and slots 0 to 15.
std::size_t DeadlineTable::Home(int32_t seq) const {
  // Fibonacci hashing: consecutive numbers spread over the table.
  return static_cast<std::size_t>(
      (static_cast<uint64_t>(static_cast<uint32_t>(seq)) *
       0x9E3779B97F4A7C15ull) >>
      index_shift_);
}

uint32_t DeadlineTable::IndexFind(int32_t seq) const {
  if (index_.empty()) return kNil;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = Home(seq);; i = (i + 1) & mask) {
    const uint32_t r = index_[i];
    // An empty slot ends the search; shifting back on erase keeps every entry reachable from its
    // home without gaps.
    if (r == kNil) return kNil;
    if (records_[r].seq == seq) return r;
  }
}

void DeadlineTable::IndexPut(int32_t seq, uint32_t r) {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = Home(seq);
  while (index_[i] != kNil) i = (i + 1) & mask;
  index_[i] = r;
  ++indexed_;
}

void DeadlineTable::IndexErase(int32_t seq) {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = Home(seq);
  while (records_[index_[i]].seq != seq) i = (i + 1) & mask;
  // Shift back the entries after it that would not be found past the gap.
  for (std::size_t j = (i + 1) & mask; index_[j] != kNil; j = (j + 1) & mask) {
    const std::size_t home = Home(records_[index_[j]].seq);
    // The entry at j may move to i when its home does not lie in (i, j].
    if (((j - home) & mask) >= ((j - i) & mask)) {
      index_[i] = index_[j];
      i = j;
    }
  }
  index_[i] = kNil;
  --indexed_;
}

void DeadlineTable::IndexGrow() {
  const std::size_t size = index_.empty() ? 16 : index_.size() * 2;
  std::vector<uint32_t> old(size, kNil);
  // The old table is swapped out and every entry is put in again, since each home depends on
  // index_shift_; indexed_ restarts at 0 because IndexPut counts the entries back.
  old.swap(index_);
  int shift = 64;
  for (std::size_t n = size; n > 1; n >>= 1) --shift;
  index_shift_ = shift;
  indexed_ = 0;
  for (const uint32_t r : old) {
    if (r != kNil) IndexPut(records_[r].seq, r);
  }
}

}  // namespace kox
