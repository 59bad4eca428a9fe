// The hash table under the plug-in's typed maps: open addressing with
// linear probing over a power-of-two array of slots, each slot empty, live
// or deleted.
//
// What the maps rely on:
// - A slot index names an entry until the table grows; deleting an entry
//   only marks its slot, so a walk by slot index that deletes the entry it
//   stands on still visits every other live entry once.
// - Growth (only ever from an insertion) moves entries to new slots; a walk
//   that inserts may then see entries again or miss some.
// - Capacity 0 until the first insertion: such a table has no slots.
// - Insertion either succeeds or leaves the table as it was (std::bad_alloc
//   is thrown before anything changes).
//
// Ops supplies the key type: Key (as stored), Lookup (as asked for),
// Hash(Lookup) -> uint64_t, Equal(const Key&, Lookup), Make(Lookup) -> Key
// (may throw std::bad_alloc) and Free(Key&). Not thread-safe.
#ifndef METRICBASE_FLAT_TABLE_H_
#define METRICBASE_FLAT_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace metricbase {

template <typename Ops, typename Value>
class FlatTable {
 public:
  using Key = typename Ops::Key;
  using Lookup = typename Ops::Lookup;

  enum class State : uint8_t { kEmpty, kLive, kDeleted };
  struct Slot {
    Key key{};
    Value value{};
    uint32_t hash = 0;  // low bits of the key's hash, compared first
    State state = State::kEmpty;
  };

  FlatTable() = default;
  FlatTable(const FlatTable&) = delete;
  FlatTable& operator=(const FlatTable&) = delete;
  ~FlatTable() { FreeKeys(); }

  uint32_t capacity() const { return static_cast<uint32_t>(slots_.size()); }
  uint32_t size() const { return live_; }
  Slot& slot(uint32_t i) { return slots_[i]; }
  const Slot& slot(uint32_t i) const { return slots_[i]; }
  bool IsLive(uint32_t i) const {
    return i < slots_.size() && slots_[i].state == State::kLive;
  }

  // Starts fetching every slot into the cache, for a caller about to look
  // up many keys; changes nothing.
  void Prefetch() const {
    const char* p = reinterpret_cast<const char*>(slots_.data());
    const char* end = p + slots_.size() * sizeof(Slot);
    for (; p < end; p += 64) __builtin_prefetch(p);
  }

  // Slot of the key, or capacity() when absent.
  uint32_t Find(Lookup key) const {
    if (slots_.empty()) return 0;
    uint64_t h = Ops::Hash(key);
    uint32_t tag = static_cast<uint32_t>(h);
    uint32_t mask = capacity() - 1;
    for (uint32_t i = static_cast<uint32_t>(h >> 32) & mask, n = 0; n <= mask;
         i = (i + 1) & mask, ++n) {
      const Slot& s = slots_[i];
      if (s.state == State::kEmpty) break;
      if (s.state == State::kLive && s.hash == tag && Ops::Equal(s.key, key))
        return i;
    }
    return capacity();
  }

  // Slot of the key, inserting it (with a value-initialised value) when
  // absent; *inserted tells which. Throws std::bad_alloc with the table
  // unchanged.
  uint32_t Insert(Lookup key, bool* inserted) {
    uint64_t h = Ops::Hash(key);
    uint32_t found = Find(key);
    if (found < capacity()) {
      *inserted = false;
      return found;
    }
    if ((static_cast<uint64_t>(live_) + deleted_ + 1) * 100 >
        static_cast<uint64_t>(capacity()) * kMaxLoadPercent) {
      Rehash(deleted_ >= live_ && capacity() > 0 ? capacity()
                                                 : Grown(capacity()));
    }
    Key made = Ops::Make(key);  // may throw: nothing changed yet
    uint32_t i = FreeSlotFor(h);
    Slot& s = slots_[i];
    if (s.state == State::kDeleted) --deleted_;
    s.key = std::move(made);
    s.value = Value{};
    s.hash = static_cast<uint32_t>(h);
    s.state = State::kLive;
    ++live_;
    *inserted = true;
    return i;
  }

  // Marks a live slot deleted and frees its key.
  void Erase(uint32_t i) {
    Slot& s = slots_[i];
    Ops::Free(s.key);
    s.key = Key{};
    s.value = Value{};
    s.state = State::kDeleted;
    --live_;
    ++deleted_;
  }

  // Frees every key and empties every slot; the capacity stays.
  void Clear() {
    FreeKeys();
    for (Slot& s : slots_) s = Slot{};
    live_ = 0;
    deleted_ = 0;
  }

 private:
  static constexpr uint64_t kMaxLoadPercent = 77;
  static constexpr uint32_t kMinCapacity = 8;

  static uint32_t Grown(uint32_t capacity) {
    return capacity == 0 ? kMinCapacity : capacity * 2;
  }

  uint32_t FreeSlotFor(uint64_t h) const {
    uint32_t mask = capacity() - 1;
    uint32_t i = static_cast<uint32_t>(h >> 32) & mask;
    while (slots_[i].state == State::kLive) i = (i + 1) & mask;
    return i;
  }

  void Rehash(uint32_t new_capacity) {
    std::vector<Slot> fresh(new_capacity);  // may throw: nothing changed yet
    uint32_t mask = new_capacity - 1;
    for (Slot& s : slots_) {
      if (s.state != State::kLive) continue;
      uint32_t i =
          static_cast<uint32_t>(Ops::Hash(Ops::AsLookup(s.key)) >> 32) & mask;
      while (fresh[i].state == State::kLive) i = (i + 1) & mask;
      fresh[i] = std::move(s);
    }
    slots_.swap(fresh);
    deleted_ = 0;
  }

  void FreeKeys() {
    for (Slot& s : slots_) {
      if (s.state == State::kLive) Ops::Free(s.key);
    }
  }

  std::vector<Slot> slots_;
  uint32_t live_ = 0;
  uint32_t deleted_ = 0;
};

}  // namespace metricbase

#endif  // METRICBASE_FLAT_TABLE_H_
