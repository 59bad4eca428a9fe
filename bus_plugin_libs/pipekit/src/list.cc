// Message lists and their filters.
#include "list.h"

#include <cstdlib>
#include <cstring>

namespace kox::pipekit {

// Returns nullptr in two ways, told apart only by *failed: 0 slots is a success, while a size that
// cannot be represented or a failed malloc is not.
PDS** AllocSlots(uint64_t count, bool* failed) {
  *failed = false;
  if (count == 0) return nullptr;
  // Keeps the byte count from wrapping: with 8-byte pointers, a count above SIZE_MAX / 8 would
  // multiply to a small size and allocate too few slots.
  if (count > SIZE_MAX / sizeof(PDS*)) {
    *failed = true;
    return nullptr;
  }
  auto* slots = static_cast<PDS**>(std::malloc(count * sizeof(PDS*)));
  if (slots == nullptr) *failed = true;
  return slots;
}

// On failure the caller's array is still valid, because realloc leaves the original block in place
// and only its return value is nullptr.
PDS** ResizeSlots(PDS** list, uint64_t count, bool* failed) {
  *failed = false;
  if (count == 0) {
    // realloc to 0 bytes may free and give NULL, or not: say it plainly.
    std::free(list);
    return nullptr;
  }
  if (count > SIZE_MAX / sizeof(PDS*)) {
    *failed = true;
    return nullptr;
  }
  auto* slots = static_cast<PDS**>(std::realloc(list, count * sizeof(PDS*)));
  if (slots == nullptr) *failed = true;
  return slots;
}

KoxStatus Create(PDS*** out, uint64_t n, bool with_pds) {
  bool failed = false;
  PDS** slots = AllocSlots(n, &failed);
  if (failed) return KOX_OUT_OF_RESOURCES;
  for (uint64_t i = 0; i < n; ++i) {
    slots[i] = nullptr;
    if (!with_pds) continue;
    slots[i] = pdsCreate();
    // A pdsCreate failure at slot i deletes the PDSs in slots 0 to i-1 and frees the array, so
    // *out is written only when every slot was filled.
    if (slots[i] == nullptr) {
      for (uint64_t j = 0; j < i; ++j) pdsDelete(slots[j]);
      std::free(slots);
      return KOX_OUT_OF_RESOURCES;
    }
  }
  *out = slots;
  return KOX_OK;
}

KoxStatus Add(PDS*** list, uint64_t* count, PDS* pds) {
  // A full count cannot grow, because *count + 1 would wrap to 0 and ResizeSlots would then free
  // the list instead of growing it.
  if (*count == UINT64_MAX) return KOX_OUT_OF_RESOURCES;
  bool failed = false;
  PDS** grown = ResizeSlots(*list, *count + 1, &failed);
  if (failed) return KOX_OUT_OF_RESOURCES;
  grown[*count] = pds;
  *list = grown;
  *count += 1;
  return KOX_OK;
}

KoxStatus Join(PDS*** list, uint64_t count, PDS** other, uint64_t other_count,
               uint64_t* new_count) {
  // Nothing to move: the first list stays exactly as it is (growing it by
  // zero bytes could free it).
  if (other_count == 0) {
    *new_count = count;
    return KOX_OK;
  }
  // Rejects a joined count that would wrap past UINT64_MAX; after this or a failed resize, neither
  // list has been touched.
  if (count > UINT64_MAX - other_count) return KOX_OUT_OF_RESOURCES;
  bool failed = false;
  PDS** joined = ResizeSlots(*list, count + other_count, &failed);
  if (failed) return KOX_OUT_OF_RESOURCES;
  for (uint64_t i = 0; i < other_count; ++i) {
    // Moved slots are nulled in the other list, so freeing that list afterwards releases only its
    // array and not PDSs the first list now holds.
    joined[count + i] = other[i];
    other[i] = nullptr;
  }
  *list = joined;
  *new_count = count + other_count;
  return KOX_OK;
}

KoxStatus Copy(PDS*** out, PDS** list, uint64_t count) {
  bool failed = false;
  PDS** copy = AllocSlots(count, &failed);
  if (failed) return KOX_OUT_OF_RESOURCES;
  if (count != 0) std::memcpy(copy, list, count * sizeof(PDS*));
  *out = copy;
  return KOX_OK;
}

void Free(PDS** list, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    if (list[i] != nullptr) pdsDelete(list[i]);
    list[i] = nullptr;
  }
  std::free(list);
}

namespace {

// An output of a filter: allocated for the whole input, then trimmed.
struct Output {
  PDS** slots = nullptr;
  uint64_t used = 0;

  void Finish(uint64_t capacity, PDS*** out, uint64_t* out_count) {
    // An output that received nothing is handed back as (NULL, 0) rather than as an allocated,
    // unused array.
    if (used == 0) {
      std::free(slots);
      slots = nullptr;
    } else if (used < capacity) {
      // Shrinking cannot fail in a way that loses the slots: keep the
      // larger array when it does.
      bool failed = false;
      PDS** shrunk = ResizeSlots(slots, used, &failed);
      if (!failed) slots = shrunk;
    }
    *out = slots;
    *out_count = used;
  }
};

}  // namespace

// Both outputs are sized for the whole input, so the loop cannot run out of room. Example:
// verdicts 0, 4, 0, 2, 4 give kept 2 and rest 2, with one PDS in neither, and each array is
// trimmed from 5 slots to 2.
KoxStatus Filter(PDS** list, uint64_t count, pds_list_predicate predicate,
                 void* a, void* b, PDS*** kept, uint64_t* kept_count,
                 PDS*** rest, uint64_t* rest_count) {
  Output keep;
  Output other;
  bool failed = false;
  keep.slots = AllocSlots(count, &failed);
  if (failed) return KOX_OUT_OF_RESOURCES;
  if (rest != nullptr) {
    other.slots = AllocSlots(count, &failed);
    if (failed) {
      std::free(keep.slots);
      return KOX_OUT_OF_RESOURCES;
    }
  }
  for (uint64_t i = 0; i < count; ++i) {
    int verdict = predicate(list[i], a, b);
    // Without a rest output, every non-zero verdict drops the pointer; the input list is never
    // changed.
    if (verdict == 0) {
      keep.slots[keep.used++] = list[i];
    } else if (verdict != 2 && rest != nullptr) {
      other.slots[other.used++] = list[i];
    }
  }
  keep.Finish(count, kept, kept_count);
  if (rest != nullptr) other.Finish(count, rest, rest_count);
  return KOX_OK;
}

int MatchSubject(PDS* pds, void* a, void* b) {
  const auto* subjects = static_cast<const char* const*>(a);
  // b is read as a pointer to the count, so a subject_count of 0 matches nothing and every PDS
  // with a subject gets verdict 4.
  const uint64_t count = *static_cast<const uint64_t*>(b);
  char* subject = nullptr;
  if (pds == nullptr || subjects == nullptr ||
      pdsGet_CPCH(pds, "subject", &subject) != 0 || subject == nullptr) {
    return 2;
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (subjects[i] != nullptr && std::strcmp(subjects[i], subject) == 0) {
      return 0;
    }
  }
  return 4;
}

}  // namespace kox::pipekit
