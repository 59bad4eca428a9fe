// The reply deadlines of a session (KoxSession, "reply deadlines"): one
// for each asynchronous request in flight, found by its sequence number,
// and deadlines without a number (a connect's), each the deadline of the
// thread that armed it. Arming, removing one and finding the earliest cost
// at most the logarithm of the number armed; removing a thread's costs
// that for each of its own. The records are kept for reuse: once the
// table has held as many as are armed at once, arming allocates nothing.
// Not locked: the session mutex guards it.
#ifndef KOX_SRC_SESSION_DEADLINES_H_
#define KOX_SRC_SESSION_DEADLINES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kox {

class DeadlineTable {
 public:
  // The earliest when none is armed: after every time.
  static constexpr int64_t kNone = INT64_MAX;

  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  int64_t earliest() const {
    return heap_.empty() ? kNone : records_[heap_[0]].at_ms;
  }

  // Arms the deadline of request `seq`, made by `thread`, at `at_ms`; one
  // armed for `seq` before goes first. May throw std::bad_alloc (no
  // deadline for `seq` is armed then).
  void ArmRequest(int32_t seq, uint32_t thread, int64_t at_ms);
  // Arms a deadline of `thread` without a number at `at_ms`, in place of
  // those it armed without one before. May throw std::bad_alloc.
  void ArmUnnumbered(uint32_t thread, int64_t at_ms);
  // Removes the deadline of request `seq`: true when one was armed.
  bool DropRequest(int32_t seq);
  // Removes every deadline `thread` armed.
  void DropThread(uint32_t thread);
  // Calls `answer(seq)` for each request's deadline: it goes when that
  // returns true, else it stays without its number.
  template <typename Answer>
  void TakeRequests(Answer answer);

 private:
  static constexpr uint32_t kNil = UINT32_MAX;

  struct Record {
    int64_t at_ms;
    int32_t seq;
    bool numbered;
    uint32_t slot;     // the thread's slot in threads_
    uint32_t heap_at;  // position in heap_
    uint32_t prev;     // the thread's chain: unnumbered first
    uint32_t next;     // (also the free list's link)
  };
  struct ThreadChain {
    uint32_t thread;
    uint32_t first;
    uint32_t last;
  };

  uint32_t NewRecord(uint32_t thread, int64_t at_ms, int32_t seq,
                     bool numbered);
  void Remove(uint32_t r);
  uint32_t SlotOf(uint32_t thread);  // made when missing
  int FindSlot(uint32_t thread) const;
  void Link(uint32_t r, bool front);
  void Unlink(uint32_t r);
  // The heap of records by deadline, earliest first.
  void HeapPush(uint32_t r);
  void HeapRemove(uint32_t r);
  void SiftUp(uint32_t at);
  void SiftDown(uint32_t at);
  void Place(uint32_t r, uint32_t at);
  // The table of numbered records by sequence number: open addressing,
  // linear probing, removal by shifting back.
  uint32_t IndexFind(int32_t seq) const;  // kNil when none
  void IndexPut(int32_t seq, uint32_t r);
  void IndexErase(int32_t seq);
  void IndexGrow();
  std::size_t Home(int32_t seq) const;

  std::vector<Record> records_;
  uint32_t free_ = kNil;
  std::vector<uint32_t> heap_;
  std::vector<uint32_t> index_;  // record numbers, kNil for empty
  std::size_t indexed_ = 0;
  int index_shift_ = 64;
  std::vector<ThreadChain> threads_;
};

template <typename Answer>
void DeadlineTable::TakeRequests(Answer answer) {
  for (uint32_t r = 0; r < records_.size(); ++r) {
    Record& rec = records_[r];
    if (rec.heap_at == kNil || !rec.numbered) continue;
    if (answer(rec.seq)) {
      Remove(r);
    } else {
      IndexErase(rec.seq);
      rec.numbered = false;
      Unlink(r);
      Link(r, /*front=*/true);
    }
  }
}

}  // namespace kox

#endif  // KOX_SRC_SESSION_DEADLINES_H_
