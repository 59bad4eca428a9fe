// The PDS container: element parsing, the element index, growth, append with
// duplicate replacement, removal, and the handle's life cycle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pds/number_text.h"
#include "pds/pds.h"
#include "pds/thread_cache.h"

// The handle is read field by field by callers: keep it a plain record.
static_assert(std::is_standard_layout_v<PDS>);
static_assert(std::is_trivially_copyable_v<PDS>);
static_assert(offsetof(PDS, capacity) == 0);
static_assert(offsetof(PDS, used) == 8);
static_assert(offsetof(PDS, initial_size) == 16);
static_assert(offsetof(PDS, growth_step) == 24);
static_assert(offsetof(PDS, growth_count) == 32);
static_assert(offsetof(PDS, cursor) == 40);
static_assert(offsetof(PDS, write_end) == 48);
static_assert(offsetof(PDS, buffer) == 56);
static_assert(offsetof(PDS, index) == 64);
static_assert(offsetof(PDS, last_error) == 72);
static_assert(offsetof(PDS, flags) == 76);
static_assert(offsetof(PDS, put_table) == 80);
static_assert(std::is_standard_layout_v<PdsFile>);

namespace kox {
namespace {


// Handles made by the constructors carry room for a small first index block
// and, for small created buffers, the buffer itself in the same allocation:
// a message of a few elements costs one allocation. Hidden flag bits say
// so; the exported flag values keep their meaning (0x2: pdsDelete releases
// the buffer, here together with the handle).
constexpr uint32_t kFlagSpareIndex = 0x20000000;
constexpr uint32_t kFlagInlineBuffer = 0x40000000;
constexpr uint32_t kSpareNodes = 16;
constexpr size_t kHandleBytes = (sizeof(PDS) + 15) & ~size_t{15};
constexpr size_t kSpareBytes =
    sizeof(IndexBlock) + kSpareNodes * sizeof(PdsIndexNode);
constexpr size_t kMaxInlineBuffer = 4096;

constexpr uint32_t kFirstAppendBlock = 16;
constexpr uint32_t kMaxBlock = 4096;
constexpr uint64_t kMaxTableSize = 999999999;  // nine-digit size text

PdsIndexNode* Nodes(IndexBlock* block) {
  return reinterpret_cast<PdsIndexNode*>(block + 1);
}

// The handle's spare block, when it has one and no list uses it.
IndexBlock* SpareBlock(PDS* pds) {
  if (pds == nullptr || (pds->flags & kFlagSpareIndex) == 0) return nullptr;
  auto* spare = reinterpret_cast<IndexBlock*>(reinterpret_cast<char*>(pds) +
                                              kHandleBytes);
  if (pds->index != nullptr && FirstBlock(pds->index) == spare) return nullptr;
  return spare;
}

// A block for `capacity` nodes: the spare one when given and large enough.
IndexBlock* NewBlock(uint32_t capacity, IndexBlock* spare) {
  IndexBlock* block = nullptr;
  if (spare != nullptr && capacity <= kSpareNodes) {
    block = spare;
    block->embedded = 1;
    capacity = kSpareNodes;
  } else {
    block = static_cast<IndexBlock*>(
        std::malloc(sizeof(IndexBlock) + sizeof(PdsIndexNode) * capacity));
    if (block == nullptr) return nullptr;
    block->embedded = 0;
  }
  block->next_block = nullptr;
  block->last_block = block;
  block->tail = nullptr;
  block->count = 0;
  block->key_bits = 0;
  block->key_bits_known = 1;
  block->cut_tail = 0;
  block->distinct = 1;
  block->guess = nullptr;
  block->capacity = capacity;
  block->used = 0;
  return block;
}

// Appends a node to the list whose head is *head (NULL: a new list).
// Returns false when no node could be allocated (the list is unchanged).
bool PushNode(PdsIndexNode** head, char* element, size_t key_length,
              uint32_t key_hash, IndexBlock* spare) {
  IndexBlock* first = nullptr;
  IndexBlock* last = nullptr;
  if (*head == nullptr) {
    first = NewBlock(kFirstAppendBlock, spare);
    if (first == nullptr) return false;
    last = first;
  } else {
    first = FirstBlock(*head);
    last = first->last_block;
    if (last->used == last->capacity) {
      uint64_t want = first->count;
      if (want < kFirstAppendBlock) want = kFirstAppendBlock;
      if (want > kMaxBlock) want = kMaxBlock;
      IndexBlock* fresh = NewBlock(static_cast<uint32_t>(want), nullptr);
      if (fresh == nullptr) return false;
      last->next_block = fresh;
      first->last_block = fresh;
      last = fresh;
    }
  }
  PdsIndexNode* node = &Nodes(last)[last->used++];
  node->element = element;
  node->next = nullptr;
  node->key_length = static_cast<uint32_t>(key_length);
  node->key_hash = key_hash;
  node->data_offset = 0;
  if (*head == nullptr) {
    *head = node;
    first->guess = node;
  } else {
    first->tail->next = node;
  }
  first->tail = node;
  first->count++;
  first->key_bits |= KeyBits(node->key_length, key_hash);
  return true;
}

// The head of the element at `p`, when its key, type text and size text
// with their NULs lie in its first 32 bytes and each number text has one
// or two digits: the key's length, the type code, the size and the offset
// of the data from `p`, as the general parse reads them. false for any
// other element, and when fewer than 32 bytes are left.
[[gnu::always_inline]] inline bool QuickHead(const char* p, const char* end,
                                             uint32_t* key_length,
                                             uint32_t* type, uint32_t* size,
                                             uint32_t* data_offset) {
#if defined(__SSE2__)
  if (end - p < 32) return false;
  const __m128i zero = _mm_setzero_si128();
  uint32_t nuls =
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero))) |
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), zero)))
          << 16;
  // The first three NULs end the key, the type text and the size text.
  uint32_t rest = nuls & (nuls - 1);
  uint32_t last = rest & (rest - 1);
  if (last == 0) return false;
  unsigned k = static_cast<unsigned>(__builtin_ctz(nuls));
  unsigned t = static_cast<unsigned>(__builtin_ctz(rest));
  unsigned s = static_cast<unsigned>(__builtin_ctz(last));
  if (t - k - 2 > 1 || s - t - 2 > 1) return false;  // one or two bytes
  // First and last digit of each text (the same one for one digit).
  unsigned a0 = static_cast<unsigned char>(p[k + 1]) - unsigned{'0'};
  unsigned a1 = static_cast<unsigned char>(p[t - 1]) - unsigned{'0'};
  unsigned b0 = static_cast<unsigned char>(p[t + 1]) - unsigned{'0'};
  unsigned b1 = static_cast<unsigned char>(p[s - 1]) - unsigned{'0'};
  if ((a0 > 9) | (a1 > 9) | (b0 > 9) | (b1 > 9)) return false;
  *key_length = k;
  *type = t - k == 2 ? a0 : a0 * 10 + a1;
  *size = s - t == 2 ? b0 : b0 * 10 + b1;
  *data_offset = s + 1;
  return true;
#else
  (void)p, (void)end, (void)key_length, (void)type, (void)size;
  (void)data_offset;
  return false;
#endif
}

// Records the element at `p` in `node` (its next link aside), parsed as
// ParseElement does; returns the element's end and sets *whole.
[[gnu::noinline]] char* IndexElement(PdsIndexNode* node, char* p, char* end,
                                     bool* whole) {
  using pds_internal::ScanNumber;
  auto* nul = static_cast<char*>(
      std::memchr(p, 0, static_cast<size_t>(end - p)));
  size_t key_length = static_cast<size_t>((nul != nullptr ? nul : end) - p);
  node->element = p;
  node->key_length = static_cast<uint32_t>(key_length);
  node->key_hash = KeyHash(p, key_length);
  node->data_offset = 0;
  *whole = false;
  // The parts, as ParseElementAfterKey takes them: whatever is not there
  // makes the element run to the end, cut.
  if (nul == nullptr) return end;
  char* q = nul + 1;
  int64_t type = 0;
  int64_t size = 0;
  if (q >= end || !ScanNumber(&q, end, &type)) return end;
  ++q;
  if (q >= end || !ScanNumber(&q, end, &size)) return end;
  ++q;
  if (q >= end) {
    // No data bytes are there: whole only when none were due.
    if (size != 0) return end;
  } else if (size < 0 || size > end - q) {
    return end;  // a size that lies
  }
  *whole = true;
  KnowElement(node, pds_internal::ClampType(type), static_cast<uint64_t>(size),
              static_cast<uint64_t>(q - p));
  return q + size;
}

// Records nodes for the elements from `bytes` on into `block` until the
// block is full or `end` is reached; returns the position after the last
// recorded element. Each element is parsed as ParseElement does, and its
// node keeps what a read needs of it. The key summary is left for later.
char* FillBlock(IndexBlock* block, char* bytes, char* end) {
  PdsIndexNode* nodes = Nodes(block);
  const uint32_t capacity = block->capacity;
  uint32_t n = 0;
  // One bit per key, by its length and fingerprint: a node whose bit is set
  // already may have the key of an earlier node, and is looked for among
  // those, a few times at most (then the keys count as not distinct).
  uint64_t seen = 0;
  bool distinct = true;
  int checks_left = 8;
  bool last_whole = true;
  char* p = bytes;
  for (; p < end && n < capacity; ++n) {
    PdsIndexNode* node = &nodes[n];
    uint32_t key_length, type, size, head;
    if (QuickHead(p, end, &key_length, &type, &size, &head) &&
        size <= static_cast<uint64_t>(end - p) - head) {
      // Whole, type and offset below 256: known unless a table.
      node->element = p;
      node->key_length = key_length;
      node->key_hash = KeyHash(p, key_length);
      node->data_size = size;
      node->data_offset =
          type < 32 && ((kTableTypeBits >> type) & 1) != 0 ? 0 : head;
      node->type = static_cast<uint8_t>(type);
      p += head + size;
      last_whole = true;
    } else {
      p = IndexElement(node, p, end, &last_whole);
    }
    node->next = nullptr;
    uint64_t mixed = LengthAndHash(node->key_length, node->key_hash);
    uint64_t bit = uint64_t{1} << ((mixed * 0x9E3779B97F4A7C15u) >> 58);
    if ((seen & bit) != 0 && distinct) {
      distinct = checks_left-- > 0;
      for (uint32_t i = 0; i < n && distinct; ++i)
        distinct = LengthAndHash(nodes[i].key_length, nodes[i].key_hash) != mixed;
    }
    seen |= bit;
    if (n > 0) nodes[n - 1].next = node;
  }
  block->used = n;
  block->count = n;
  block->key_bits = 0;
  block->key_bits_known = 0;
  block->distinct = distinct;
  block->tail = n > 0 ? &nodes[n - 1] : nullptr;
  block->guess = n > 0 ? &nodes[0] : nullptr;
  block->cut_tail = n > 0 && p >= end && !last_whole;
  if (block->cut_tail != 0) {
    block->key_bits = ~uint64_t{0};  // see _pdsAppend
    block->key_bits_known = 1;
  }
  return p;
}

// Builds a list over [bytes, bytes + size): one block. A buffer of a few
// elements is indexed in one walk straight into the spare block; a larger
// one gets a block sized by a counting walk (plus room for a few appends).
PdsIndexNode* BuildList(char* bytes, size_t size, int* count_out,
                        IndexBlock* spare) {
  if (count_out != nullptr) *count_out = 0;
  if (bytes == nullptr || size == 0) return nullptr;
  char* end = bytes + size;
  if (spare != nullptr) {
    IndexBlock* block = NewBlock(kSpareNodes, spare);
    if (FillBlock(block, bytes, end) >= end) {
      if (count_out != nullptr) *count_out = static_cast<int>(block->used);
      return Nodes(block);
    }
  }
  uint64_t count = 0;
  for (char* p = bytes; p < end; p = ParseElement(p, end).next) ++count;
  uint64_t capacity = count + count / 4 + 4;
  if (capacity > 0xFFFFFFFFu) capacity = 0xFFFFFFFFu;
  IndexBlock* block = NewBlock(static_cast<uint32_t>(capacity), spare);
  if (block == nullptr) return nullptr;  // every node skipped
  FillBlock(block, bytes, end);
  if (count_out != nullptr) *count_out = static_cast<int>(block->used);
  return Nodes(block);
}

void FreeList(PdsIndexNode* head) {
  if (head == nullptr) return;
  IndexBlock* block = FirstBlock(head);
  while (block != nullptr) {
    IndexBlock* next = block->next_block;
    if (block->embedded == 0) std::free(block);
    block = next;
  }
}

char* Rebase(char* p, uintptr_t old_base, char* fresh) {
  if (p == nullptr) return nullptr;
  return fresh + (reinterpret_cast<uintptr_t>(p) - old_base);
}

bool IsTableType(int32_t type) {
  return type == PDS_PPI || type == PDS_PPCH || type == PDS_PPDS;
}

}  // namespace

void FreeIndex(PDS* pds) noexcept {
  FreeList(pds->index);
  pds->index = nullptr;
}

uint64_t SumKeyBits(IndexBlock* first) noexcept {
  uint64_t bits = 0;
  for (IndexBlock* b = first; b != nullptr; b = b->next_block) {
    PdsIndexNode* nodes = reinterpret_cast<PdsIndexNode*>(b + 1);
    for (uint32_t i = 0; i < b->used; ++i)
      bits |= KeyBits(nodes[i].key_length, nodes[i].key_hash);
  }
  first->key_bits = first->cut_tail != 0 ? ~uint64_t{0} : bits;
  first->key_bits_known = 1;
  return first->key_bits;
}

void ClearTableCaches(PDS* pds) noexcept {
  pds->put_table = nullptr;
  pds->put_table_end = nullptr;
  pds->put_table_next = 0;
  pds->get_table = nullptr;
  pds->get_table_entry = nullptr;
  pds->get_table_next = 0;
}

namespace {

// The node of the first element with `key` in the built index, or NULL.
// The nodes lie in their blocks in list order: walking the blocks as arrays
// visits them in the same order without chasing each link. Length and
// fingerprint are compared as one word.
[[gnu::noinline]] PdsIndexNode* ScanNodes(PDS* pds, const char* key,
                                          size_t key_length,
                                          uint32_t key_hash) {
  char* end = pds->write_end;
  if (key_length > kMaxPosition) return nullptr;
  IndexBlock* first = FirstBlock(pds->index);
  if (!MayHold(KeySummary(first),
               KeyBits(static_cast<uint32_t>(key_length), key_hash)))
    return nullptr;
  uint64_t want = LengthAndHash(static_cast<uint32_t>(key_length), key_hash);
  for (IndexBlock* b = first; b != nullptr; b = b->next_block) {
    PdsIndexNode* nodes = Nodes(b);
    for (uint32_t i = 0; i < b->used; ++i) {
      PdsIndexNode& n = nodes[i];
      if (LengthAndHash(n.key_length, n.key_hash) == want &&
          KeyAt(n.element, end, key, key_length)) {
        first->guess = n.next != nullptr ? n.next : pds->index;
        return &n;
      }
    }
  }
  return nullptr;
}

// The first element with `key` when no index can be built (no memory): a
// walk of the bytes.
[[gnu::noinline]] char* WalkForElement(PDS* pds, const char* key,
                                       size_t key_length) {
  char* end = pds->write_end;
  for (char* p = pds->buffer; p < end; p = ParseElement(p, end).next) {
    if (KeyAt(p, end, key, key_length)) return p;
  }
  return nullptr;
}

// True when a node of the built index has `key`. Unlike a lookup it leaves
// the guess where it is.
bool IndexHolds(PDS* pds, const char* key, size_t key_length,
                uint32_t key_hash) {
  if (pds->index == nullptr || key_length > kMaxPosition) return false;
  IndexBlock* first = FirstBlock(pds->index);
  const auto length = static_cast<uint32_t>(key_length);
  if (!MayHold(KeySummary(first), KeyBits(length, key_hash))) return false;
  uint64_t want = LengthAndHash(length, key_hash);
  for (IndexBlock* b = first; b != nullptr; b = b->next_block) {
    PdsIndexNode* nodes = Nodes(b);
    for (uint32_t i = 0; i < b->used; ++i) {
      if (LengthAndHash(nodes[i].key_length, nodes[i].key_hash) == want &&
          KeyAt(nodes[i].element, pds->write_end, key, key_length))
        return true;
    }
  }
  return false;
}

// FindElement, inlined into the keyed reads (the index is built on
// demand). The node found, when there is one, is stored in *hit (when
// asked; untouched otherwise).
[[gnu::always_inline]] inline char* FindInline(
    PDS* pds, const char* key, size_t key_length, uint32_t key_hash,
    const PdsIndexNode** hit = nullptr) {
  if (pds->used == 0 || pds->buffer == nullptr) return nullptr;
  if (pds->index == nullptr && !IndexForReads(pds))
    return WalkForElement(pds, key, key_length);
  // The guess is the first node with its key when no key is there twice.
  IndexBlock* first = FirstBlock(pds->index);
  PdsIndexNode* node = first->guess;
  if (node != nullptr && first->distinct != 0 &&
      LengthAndHash(node->key_length, node->key_hash) ==
          LengthAndHash(static_cast<uint32_t>(key_length), key_hash) &&
      key_length <= kMaxPosition &&
      KeyAt(node->element, pds->write_end, key, key_length)) {
    first->guess = node->next != nullptr ? node->next : pds->index;
  } else {
    node = ScanNodes(pds, key, key_length, key_hash);
    if (node == nullptr) return nullptr;
  }
  if (hit != nullptr) *hit = node;
  return node->element;
}

}  // namespace

char* FindElement(PDS* pds, const char* key, size_t key_length,
                  uint32_t key_hash) noexcept {
  return FindInline(pds, key, key_length, key_hash);
}

// Here, beside FindElement, so that the lookup's guess is tried inline.
int LocateElementInFull(PDS* pds, const char* key,
                        PdsElement* element) noexcept {
  char* end = pds->write_end;
  if (key != nullptr) {
    size_t key_length = std::strlen(key);
    const PdsIndexNode* hit = nullptr;
    char* pos =
        FindInline(pds, key, key_length, KeyHash(key, key_length), &hit);
    if (pos == nullptr) return PDS_ERR_NOT_FOUND;
    if (hit != nullptr && hit->data_offset != 0) {
      // Known to the node: no parse.
      element->type = hit->type;
      element->size = hit->data_size;
      element->data =
          hit->data_size == 0 ? nullptr : hit->element + hit->data_offset;
      return 0;
    }
    ParseElementAfterKey(pos, key_length, end, element);
    return 0;
  }
  if (pds->cursor == nullptr || pds->cursor >= end) return PDS_ERR_END;
  ParseElement(pds->cursor, end, element);
  pds->cursor = element->next;
  return 0;
}

bool ReplaceBuffer(PDS* pds, uint64_t capacity, uint64_t allocation) noexcept {
  if (capacity < pds->used) capacity = pds->used;
  if (allocation <= capacity) allocation = capacity + 1;  // the guard byte
  if (allocation > SIZE_MAX) {
    pds->last_error = PDS_ERR_NO_MEMORY;
    return false;
  }
  char* old = pds->buffer;
  uintptr_t old_base = reinterpret_cast<uintptr_t>(old);
  char* fresh = nullptr;
  if (old == nullptr || IsBorrowed(pds) ||
      (pds->flags & kFlagInlineBuffer) != 0) {
    fresh = static_cast<char*>(std::malloc(static_cast<size_t>(allocation)));
    if (fresh != nullptr && pds->used > 0)
      std::memcpy(fresh, old, static_cast<size_t>(pds->used));
  } else {
    fresh =
        static_cast<char*>(std::realloc(old, static_cast<size_t>(allocation)));
  }
  if (fresh == nullptr) {
    pds->last_error = PDS_ERR_NO_MEMORY;
    return false;
  }
  if (old == nullptr) {
    pds->cursor = fresh;
    pds->write_end = fresh;
  } else {
    pds->cursor = Rebase(pds->cursor, old_base, fresh);
    pds->write_end = Rebase(pds->write_end, old_base, fresh);
    pds->put_table = Rebase(pds->put_table, old_base, fresh);
    pds->put_table_end = Rebase(pds->put_table_end, old_base, fresh);
    pds->get_table = Rebase(pds->get_table, old_base, fresh);
    pds->get_table_entry = Rebase(pds->get_table_entry, old_base, fresh);
    for (PdsIndexNode* n = pds->index; n != nullptr; n = n->next)
      n->element = Rebase(n->element, old_base, fresh);
  }
  pds->buffer = fresh;
  pds->buffer[pds->used] = '\0';
  pds->capacity = capacity;
  pds->flags |= PDS_FLAG_OWNED;
  pds->flags &= ~(kFlagInlineBuffer | kFlagNoGuard);
  return true;
}

void RemoveElement(PDS* pds, const PdsElement& element) noexcept {
  char* end = pds->write_end;
  size_t extent = static_cast<size_t>(element.next - element.key);
  std::memmove(element.key, element.next,
               static_cast<size_t>(end - element.next));
  pds->used -= extent;
  pds->write_end -= extent;
  *pds->write_end = '\0';  // the guard (inside the old bytes)
  pds->cursor = pds->buffer;
  ClearTableCaches(pds);
  FreeIndex(pds);
  _pdsBuildIndex(pds);
}

void CutAt(PDS* pds, char* pos) noexcept {
  if (pds->buffer == nullptr || pos < pds->buffer || pos >= pds->write_end)
    return;
  pds->used = static_cast<uint64_t>(pos - pds->buffer);
  pds->write_end = pos;
  if (!IsBorrowed(pds)) *pos = '\0';  // the guard (inside the old bytes)
  if (pds->cursor > pos) pds->cursor = pos;
  ClearTableCaches(pds);
}

void DropCutElement(PDS* pds) noexcept {
  if (pds->buffer == nullptr || pds->used == 0) return;
  char* end = pds->write_end;
  if (pds->index == nullptr) _pdsBuildIndex(pds);
  char* last = nullptr;
  if (pds->index != nullptr) {
    IndexBlock* first = FirstBlock(pds->index);
    if (first->cut_tail == 0) return;
    first->cut_tail = 0;
    last = first->tail->element;
  } else {
    // No memory for an index: walk to the last element.
    for (char* p = pds->buffer; p < end; p = ParseElement(p, end).next)
      last = p;
  }
  if (last == nullptr || IsWhole(ParseElement(last, end), end)) return;
  CutAt(pds, last);
  _pdsBuildIndex(pds);
}

namespace {

// AddIndexNode, inlined into the append.
// `key_bits` is KeyBits of the key, worked out once by the append.
inline void AddNode(PDS* pds, char* pos, size_t key_length, uint32_t key_hash,
                    uint64_t key_bits) {
  if (pds->index != nullptr) {
    IndexBlock* first = FirstBlock(pds->index);
    IndexBlock* last = first->last_block;
    if (last->used < last->capacity) {  // room in the last block
      PdsIndexNode* node = &Nodes(last)[last->used++];
      node->element = pos;
      node->next = nullptr;
      node->key_length = static_cast<uint32_t>(key_length);
      node->key_hash = key_hash;
      node->data_offset = 0;
      first->tail->next = node;
      first->tail = node;
      first->count++;
      first->key_bits |= key_bits;
      return;
    }
  } else if (pos != pds->buffer) {
    return;  // not built
  }
  // A built index that misses an element would hide it from lookups: when
  // no node can be allocated, the index is dropped and built again (or the
  // buffer walked) by the next lookup.
  if (!PushNode(&pds->index, pos, key_length, key_hash, SpareBlock(pds)))
    FreeIndex(pds);
}

}  // namespace

void AddIndexNode(PDS* pds, char* pos, size_t key_length,
                  uint32_t key_hash) noexcept {
  AddNode(pds, pos, key_length, key_hash,
          KeyBits(static_cast<uint32_t>(key_length), key_hash));
  // The caller may add a key the list holds already.
  if (pds->index != nullptr) FirstBlock(pds->index)->distinct = 0;
}

namespace {

char empty_key[1] = "";

// The key handed out for a parsed element: the key in the buffer, which is
// terminated inside the PDS's memory unless the bytes end inside it and
// have no guard byte (borrowed bytes): such a cut key is handed out as the
// empty key.
inline char* KeyOut(const PDS* pds, const PdsElement& e) {
  if (e.key + e.key_length < pds->write_end || Guarded(pds)) return e.key;
  return empty_key;
}

}  // namespace

char* _pdsSearch(PDS* pds, const char* key, int32_t* type, int64_t* size,
                 char** data) noexcept {
  if (type != nullptr) *type = 0;
  if (size != nullptr) *size = 0;
  if (data != nullptr) *data = nullptr;
  if (pds == nullptr || pds->buffer == nullptr) return nullptr;
  char* pos = nullptr;
  char* end = pds->write_end;
  if (key != nullptr) {
    pos = FindElement(pds, key, std::strlen(key));
    if (pos == nullptr) return nullptr;
  } else {
    if (pds->cursor == nullptr || pds->cursor >= end) return nullptr;
    pos = pds->cursor;
  }
  PdsElement e = ParseElement(pos, end);
  if (key == nullptr) pds->cursor = e.next;
  if (type != nullptr) *type = e.type;
  if (size != nullptr) *size = e.size;
  if (data != nullptr) *data = e.data;
  return KeyOut(pds, e);
}

char* _pdsScan(PDS* pds, const char* key) noexcept {
  if (pds == nullptr || key == nullptr || pds->index == nullptr) return nullptr;
  size_t key_length = std::strlen(key);
  for (PdsIndexNode* n = pds->index; n != nullptr; n = n->next) {
    if (KeyAt(n->element, pds->write_end, key, key_length)) return n->element;
  }
  return nullptr;
}

bool IndexForReads(PDS* pds) noexcept {
  if (pds->buffer == nullptr || pds->used == 0) return false;
  _pdsBuildIndex(pds);
  return pds->index != nullptr;
}

int _pdsBuildIndex(PDS* pds) noexcept {
  if (pds == nullptr) return 1;
  FreeIndex(pds);
  if (pds->buffer == nullptr || pds->used == 0) return 0;
  pds->index = BuildList(pds->buffer, static_cast<size_t>(pds->used), nullptr,
                         SpareBlock(pds));
  return 0;
}

PdsIndexNode* _pdsBuildIndexList(const char* bytes, size_t size,
                                 PdsIndexNode** head, int* count) noexcept {
  // The list only records positions; the bytes are not written.
  PdsIndexNode* list =
      BuildList(const_cast<char*>(bytes), size, count, nullptr);
  if (head != nullptr) *head = list;
  return list;
}

void _pdsFreeIndexList(PdsIndexNode* head) noexcept { FreeList(head); }

int _pdsCountElements(const char* bytes, size_t size) noexcept {
  if (bytes == nullptr) return 0;
  char* p = const_cast<char*>(bytes);
  char* end = p + size;
  int count = 0;
  for (; p < end; p = ParseElement(p, end).next) ++count;
  return count;
}

uint64_t _pdsIncreaseSize(PDS* pds, uint64_t need) noexcept {
  pds->growth_count++;
  uint64_t increment = need;
  if (pds->growth_step != 0) {
    increment = pds->growth_step * pds->growth_count * 2;
    if (increment > PDS_MAX_GROWTH_STEP) increment = PDS_MAX_GROWTH_STEP;
  }
  if (increment < need) increment = need;
  pds->growth_step =
      increment > PDS_MAX_GROWTH_STEP ? PDS_MAX_GROWTH_STEP : increment;
  return pds->capacity + pds->initial_size + increment;
}

namespace {

// _pdsAppend in full: replacement of an element with the same key, growth,
// borrowed bytes, cut elements, raw appends, any type code and size.
[[gnu::noinline]] int AppendInFull(PDS* pds, const char* key, int32_t type,
                                   size_t size, const void* data) noexcept {
  if (key == nullptr || key[0] == '\0' || (size > 0 && data == nullptr) ||
      size > kMaxPosition || (IsTableType(type) && size > kMaxTableSize)) {
    pds->last_error = PDS_ERR_ARG;
    return 1;
  }
  bool raw = (pds->flags & PDS_FLAG_RAW_APPEND) != 0;
  size_t key_length = std::strlen(key);
  uint32_t key_hash = raw ? 0 : KeyHash(key, key_length);
  uint64_t key_bits = KeyBits(static_cast<uint32_t>(key_length), key_hash);
  // Type codes in use have one or two digits; others ("%d" of anything
  // else) are formatted aside.
  size_t type_length = type >= 0 ? DigitsBelow100(static_cast<uint32_t>(type))
                                 : 0;
  bool small_type = type_length != 0;
  char type_text[kNumberTextSize];
  if (!small_type) type_length = FormatInt(type, type_text);
  // "%09ld" for tables (at most nine digits, checked above), "%ld" else;
  // most sizes have one or two digits.
  size_t size_length = 9;
  if (!IsTableType(type)) {
    size_length = DigitsBelow100(size);
    if (size_length == 0) size_length = DecimalDigits(size);
  }
  uint64_t need = key_length + 1 + type_length + 1 + size_length + 1 + size;

  // Data that lies in this PDS's own buffer would move under the copy.
  char* copy = nullptr;
  if (size > 0 && pds->buffer != nullptr) {
    auto d = reinterpret_cast<uintptr_t>(data);
    auto b = reinterpret_cast<uintptr_t>(pds->buffer);
    if (d + size > b && d < b + pds->capacity) {
      copy = static_cast<char*>(std::malloc(size));
      if (copy == nullptr) {
        pds->last_error = PDS_ERR_NO_MEMORY;
        return 1;
      }
      std::memcpy(copy, data, size);
      data = copy;
    }
  }
  struct FreeCopy {
    char* p;
    ~FreeCopy() {
      if (p != nullptr) std::free(p);
    }
  } free_copy{copy};

  size_t old_offset = 0;
  uint64_t old_extent = 0;
  bool replacing = false;
  if (!raw) {
    // A key with a bit clear in the built index is absent: no call. An
    // index over bytes cut short inside their last element has every bit
    // set, so that the append takes this way and drops that element first.
    char* pos = nullptr;
    if (pds->index == nullptr || key_length > kMaxPosition ||
        MayHold(KeySummary(FirstBlock(pds->index)), key_bits)) {
      if (pds->used != 0 &&
          (pds->index == nullptr || FirstBlock(pds->index)->cut_tail != 0))
        DropCutElement(pds);
      pos = FindElement(pds, key, key_length, key_hash);
    }
    if (pos != nullptr) {
      PdsElement old = ParseElementAfterKey(pos, key_length, pds->write_end);
      old_offset = static_cast<size_t>(pos - pds->buffer);
      if (old.type == type && old.size == static_cast<int64_t>(size)) {
        // Same type and size: the data is replaced where it is.
        if (size > 0) {
          size_t data_offset = static_cast<size_t>(old.data - pds->buffer);
          if (IsBorrowed(pds) &&
              !ReplaceBuffer(pds, pds->capacity, pds->capacity))
            return 1;
          std::memcpy(pds->buffer + data_offset, data, size);
        }
        ClearTableCaches(pds);
        return 0;
      }
      replacing = true;
      old_extent = static_cast<uint64_t>(old.next - old.key);
    }
  }

  uint64_t used_after = pds->used - old_extent;
  if (used_after + need > kMaxPosition) {
    pds->last_error = PDS_ERR_NO_MEMORY;
    return 1;
  }
  // Room is judged as it will be once the old element is gone, and the old
  // element is removed only after any growth succeeded: a failed growth
  // leaves the PDS exactly as it was.
  if (pds->capacity - used_after < need) {
    uint64_t capacity = _pdsIncreaseSize(pds, need);
    if (!ReplaceBuffer(pds, capacity, capacity)) return 1;
    if ((pds->flags & PDS_FLAG_KEEP_PUT_CACHE) == 0) {
      pds->put_table = nullptr;
      pds->put_table_end = nullptr;
      pds->put_table_next = 0;
    }
  } else if ((pds->flags & (PDS_FLAG_OWNED | kFlagNoGuard)) !=
             PDS_FLAG_OWNED) {
    // Borrowed bytes are never written: take a copy of the same capacity
    // (with its guard byte, which bytes given to own lack).
    if (!ReplaceBuffer(pds, pds->capacity, pds->capacity)) return 1;
  }
  // Bytes from a peer or a file may hold the key more than once: only the
  // first element with it is replaced, and the element appended now follows
  // another one with its key. Lookups must go on finding that one first, so
  // the index then no longer counts its keys as distinct.
  bool held_twice = false;
  if (replacing) {
    RemoveElement(pds, ParseElement(pds->buffer + old_offset, pds->write_end));
    held_twice = IndexHolds(pds, key, key_length, key_hash);
  }

  char* pos = pds->write_end;
  if (!raw) AddNode(pds, pos, key_length, key_hash, key_bits);
  if (held_twice && pds->index != nullptr)
    FirstBlock(pds->index)->distinct = 0;
  if (!raw && pds->index != nullptr) {
    PdsIndexNode* tail = FirstBlock(pds->index)->tail;
    if (tail->element == pos)
      KnowElement(tail, type, size, need - size);
  }
  char* p = pos;
  p = CopySmall(p, key, key_length + 1);
  if (small_type)
    p = WriteBelow100(p, type_length, static_cast<uint32_t>(type));
  else
    p = CopySmall(p, type_text, type_length);
  *p++ = '\0';
  if (size_length <= 2)
    p = WriteBelow100(p, size_length, size);  // never a table's
  else
    p = WriteDecimal(p, size_length, size);
  *p++ = '\0';
  EndAppend(pds, p, data, size, need);
  return 0;
}

}  // namespace

// Short appends (AppendShort) are written in one pass, here or inline in
// the typed writers; anything else takes AppendInFull. The first element
// of an empty PDS starts the index in the handle's spare block.
int _pdsAppend(PDS* pds, const char* key, int32_t type, size_t size,
               const void* data) noexcept {
  if (pds == nullptr) return 1;
  int r = -1;
  if (pds->index != nullptr) {
    r = AppendShort(pds, FirstBlock(pds->index), key, type, size, data);
  } else if (IndexBlock* spare = SpareBlock(pds);
             spare != nullptr && pds->used == 0) {
    r = AppendShort(pds, NewBlock(kSpareNodes, spare), key, type, size, data);
  }
  return r >= 0 ? r : AppendInFull(pds, key, type, size, data);
}

}  // namespace kox

using kox::FreeIndex;
using kox::IsBorrowed;
using kox::PoisonBytes;
using kox::UnpoisonBytes;

namespace {

// Handles a thread released, kept for its next PDSs: every received frame
// makes two (its header and its data), which the thread that takes the
// message releases soon after, so a kept handle saves the allocator's
// round trip (and the slow path it takes for blocks above its own
// per-thread cache). Only handles whose buffer lives in their allocation
// are kept; such an allocation is a whole number of steps, so that its
// size is known from the capacity and a PDS of nearly the same size (a
// header whose sequence number grew a digit) takes the same block. The
// bytes past the buffer's end are poisoned in the sanitizer build, and a
// kept block as a whole while it waits, so that an overflow and a use
// after pdsDelete are still caught.
constexpr int kKeptHandles = 16;
constexpr size_t kAllocationStep = 32;

struct KeptHandle {
  void* block;
  size_t bytes;
};

// The handles a thread keeps, each poisoned while it waits; the last
// released is the last in `kept`.
struct KeptHandleList {
  KeptHandle kept[kKeptHandles];
  int count;

  void FreeAll() {
    for (int i = 0; i < count; ++i) {
      UnpoisonBytes(kept[i].block, kept[i].bytes);
      std::free(kept[i].block);
    }
    count = 0;
  }
};
using HandleCache = kox::ThreadCache<KeptHandleList>;

// The allocation of a handle with a buffer of `buffer_bytes` inside.
size_t InlineAllocation(size_t buffer_bytes) {
  const size_t bytes = kox::kHandleBytes + kox::kSpareBytes + buffer_bytes;
  return (bytes + kAllocationStep - 1) & ~(kAllocationStep - 1);
}

// The last kept block of `bytes` bytes, taken out of the kept ones; NULL
// when there is none.
void* TakeKeptBlock(size_t bytes) {
  KeptHandleList& h = HandleCache::Kept();
  for (int i = h.count - 1; i >= 0; --i) {
    if (h.kept[i].bytes != bytes) continue;
    void* block = h.kept[i].block;
    for (int j = i + 1; j < h.count; ++j) h.kept[j - 1] = h.kept[j];
    --h.count;
    UnpoisonBytes(block, bytes);
    return block;
  }
  return nullptr;
}

// The bytes of the handle's allocation when the handle can be kept (made
// here with its buffer inside), else 0.
size_t KeepableBytes(const PDS* pds) {
  constexpr uint32_t kInline =
      PDS_FLAG_HEAP | kox::kFlagSpareIndex | kox::kFlagInlineBuffer;
  if ((pds->flags & kInline) != kInline ||
      pds->capacity >= kox::kMaxInlineBuffer + 1) {
    return 0;
  }
  return InlineAllocation(static_cast<size_t>(pds->capacity) + 1);
}

// Releases the allocation of a handle: kept for the thread's next PDS when
// `bytes` (KeepableBytes) says it can be, else freed. When the thread
// keeps as many as it can, the one it released first goes.
void ReleaseHandle(PDS* pds, size_t bytes) {
  if (bytes == 0 || !HandleCache::MayKeep()) {
    std::free(pds);
    return;
  }
  KeptHandleList& h = HandleCache::Kept();
  if (h.count == kKeptHandles) {
    UnpoisonBytes(h.kept[0].block, h.kept[0].bytes);
    std::free(h.kept[0].block);
    for (int j = 1; j < h.count; ++j) h.kept[j - 1] = h.kept[j];
    --h.count;
  }
  h.kept[h.count++] = KeptHandle{pds, bytes};
  PoisonBytes(pds, bytes);
}

// A zero-filled handle with its spare index block, and `buffer_bytes` bytes
// for the buffer in the same allocation, zero-filled unless the caller
// sets what it needs of them. Then only the handle is zeroed: the spare
// block's header is set in full when it is taken into use and a node is
// written before it is counted.
PDS* NewHandle(size_t buffer_bytes = 0, bool zero_buffer = true) {
  using kox::kHandleBytes;
  using kox::kSpareBytes;
  const size_t used = kHandleBytes + kSpareBytes + buffer_bytes;
  const size_t bytes = buffer_bytes != 0 ? InlineAllocation(buffer_bytes) : used;
  void* block = buffer_bytes != 0 && HandleCache::Kept().count != 0
                    ? TakeKeptBlock(bytes)
                    : nullptr;
  if (block != nullptr) {
    if (zero_buffer) std::memset(block, 0, used);
  } else {
    block = zero_buffer ? std::calloc(1, bytes) : std::malloc(bytes);
    if (block == nullptr) return nullptr;
  }
  // Past the buffer's end is no PDS's.
  PoisonBytes(static_cast<char*>(block) + used, bytes - used);
  if (!zero_buffer) {
    // Every PDS made passes here. In two halves: one memset of the whole
    // handle compiles to a string store that is slow to start, two of half
    // its size to a few wide stores.
    static_assert(kHandleBytes == 128);
    std::memset(block, 0, 64);
    std::memset(static_cast<char*>(block) + 64, 0, kHandleBytes - 64);
  }
  auto* pds = static_cast<PDS*>(block);
  pds->flags = PDS_FLAG_HEAP | kox::kFlagSpareIndex;
  if (buffer_bytes != 0) {
    pds->buffer = static_cast<char*>(block) + kHandleBytes + kSpareBytes;
    pds->flags |= PDS_FLAG_OWNED | kox::kFlagInlineBuffer;
  }
  return pds;
}

// Releases an owned buffer unless it lives in the handle's allocation.
void ReleaseBuffer(PDS* pds) {
  if ((pds->flags & PDS_FLAG_OWNED) != 0 &&
      (pds->flags & kox::kFlagInlineBuffer) == 0)
    std::free(pds->buffer);
  pds->flags &=
      ~(PDS_FLAG_OWNED | kox::kFlagInlineBuffer | kox::kFlagNoGuard);
}

// Sets a new handle's sizes for an empty buffer of `size` bytes.
void StartEmpty(PDS* pds, size_t size) {
  pds->capacity = size;
  pds->initial_size = size;
  pds->growth_step = size;
  pds->cursor = pds->buffer;
  pds->write_end = pds->buffer;
}

// A new empty PDS whose buffer of `size` bytes (1 to kMaxInlineBuffer)
// lives in the handle's allocation. A buffer that is not zero-filled gets
// its first byte, the guard after no used bytes, and the byte after its
// capacity, the guard of a caller that fills the whole buffer itself.
PDS* NewInlinePds(size_t size, bool zero_buffer) {
  PDS* pds = NewHandle(size + 1, zero_buffer);
  if (pds == nullptr) return nullptr;
  if (!zero_buffer) {
    pds->buffer[0] = '\0';
    pds->buffer[size] = '\0';
  }
  StartEmpty(pds, size);
  return pds;
}

}  // namespace

namespace kox::pds {

// The buffer of a new empty PDS is not zero-filled (pdsCreateSize's is).
PDS* Create() {
  static_assert(PDS_DEFAULT_SIZE <= kox::kMaxInlineBuffer);
  return NewInlinePds(PDS_DEFAULT_SIZE, /*zero_buffer=*/false);
}

// Every buffer allocated here has the guard byte after its capacity
// (kox::Guarded); zero-filled buffers start with it in place.
PDS* CreateSize(size_t size) {
  if (size != 0 && size <= kox::kMaxInlineBuffer)
    return NewInlinePds(size, /*zero_buffer=*/true);
  PDS* pds = NewHandle(0, /*zero_buffer=*/false);
  if (pds == nullptr) return nullptr;
  if (size != 0) {
    if (size == SIZE_MAX) {
      std::free(pds);
      return nullptr;
    }
    pds->buffer = static_cast<char*>(std::calloc(1, size + 1));
    if (pds->buffer == nullptr) {
      std::free(pds);
      return nullptr;
    }
    pds->flags |= PDS_FLAG_OWNED;
  }
  StartEmpty(pds, size);
  return pds;
}

PDS* CreateToFill(size_t size) {
  if (size != 0 && size <= kox::kMaxInlineBuffer)
    return NewInlinePds(size, /*zero_buffer=*/false);
  return CreateSize(size);
}

PDS* Set(const void* bytes, size_t size) {
  if (bytes == nullptr && size != 0) return nullptr;
  if (size == SIZE_MAX) return nullptr;
  bool inline_buffer = size <= kox::kMaxInlineBuffer;
  // The copy and the guard byte below overwrite the whole inline buffer.
  PDS* pds = NewHandle(inline_buffer && size != 0 ? size + 1 : 0,
                       /*zero_buffer=*/false);
  if (pds == nullptr) return nullptr;
  pds->flags |= PDS_FLAG_OWNED;
  if (!inline_buffer) {
    pds->buffer = static_cast<char*>(std::malloc(size + 1));
    if (pds->buffer == nullptr) {
      std::free(pds);
      return nullptr;
    }
  }
  if (size != 0) {
    std::memcpy(pds->buffer, bytes, size);
    pds->buffer[size] = '\0';
  }
  pds->capacity = size;
  pds->used = size;
  pds->cursor = pds->buffer;
  pds->write_end = pds->buffer == nullptr ? nullptr : pds->buffer + size;
  return pds;
}

PDS* SetBuffer(void* bytes, size_t size, int own) {
  if (bytes == nullptr && size != 0) return nullptr;
  PDS* pds = NewHandle(0, /*zero_buffer=*/false);
  if (pds == nullptr) return nullptr;
  // The caller's bytes end at `size`: no room for a guard byte.
  if (own != 0) pds->flags |= PDS_FLAG_OWNED | kox::kFlagNoGuard;
  pds->buffer = static_cast<char*>(bytes);
  pds->capacity = size;
  pds->used = size;
  pds->cursor = pds->buffer;
  pds->write_end = pds->buffer == nullptr ? nullptr : pds->buffer + size;
  return pds;
}

PDS* Map(PDS* pds, const void* bytes, size_t size) {
  if (bytes == nullptr && size != 0) {
    if (pds != nullptr) pds->last_error = PDS_ERR_ARG;
    return nullptr;
  }
  if (pds == nullptr) {
    // As pdsCreateSize(0) would make it: nothing to let go of.
    pds = NewHandle(0, /*zero_buffer=*/false);
    if (pds == nullptr) return nullptr;
  } else {
    FreeIndex(pds);
    ReleaseBuffer(pds);
    kox::ClearTableCaches(pds);
  }
  // The view only reads these bytes; any change copies them first.
  pds->buffer = static_cast<char*>(const_cast<void*>(bytes));
  pds->capacity = size;
  pds->used = size;
  pds->cursor = pds->buffer;
  pds->write_end = pds->buffer == nullptr ? nullptr : pds->buffer + size;
  return pds;
}

PDS* Copy(PDS* source, PDS** out) {
  if (source == nullptr) return nullptr;
  PDS* copy =
      pdsSet(source->buffer,
             source->buffer == nullptr ? 0 : static_cast<size_t>(source->used));
  if (copy == nullptr) {
    source->last_error = PDS_ERR_NO_MEMORY;
    return nullptr;
  }
  kox::_pdsBuildIndex(copy);
  if (out != nullptr) *out = copy;
  return copy;
}

int Delete(PDS* pds) {
  if (pds == nullptr) return 1;
  FreeIndex(pds);
  const size_t keepable = KeepableBytes(pds);  // before the flags change
  ReleaseBuffer(pds);
  if ((pds->flags & PDS_FLAG_HEAP) != 0) ReleaseHandle(pds, keepable);
  return 0;
}

int KeptHandles() { return HandleCache::Kept().count; }

void ReleaseKeptHandles() { HandleCache::Kept().FreeAll(); }

int Reset(PDS* pds) {
  if (pds == nullptr) return 1;
  if (pds->buffer == nullptr) return 0;
  // Borrowed bytes are left as they are; the next append copies.
  if (!IsBorrowed(pds)) std::memset(pds->buffer, 0, pds->capacity);
  pds->cursor = pds->buffer;
  pds->write_end = pds->buffer;
  pds->used = 0;
  FreeIndex(pds);
  kox::ClearTableCaches(pds);
  return 0;
}

int Trim(PDS* pds) {
  if (pds == nullptr) return 1;
  if (pds->buffer == nullptr) return 0;
  // used + 1 bytes: room for a NUL after the elements. Borrowed bytes are
  // copied, never reallocated.
  if (!kox::ReplaceBuffer(pds, pds->used, pds->used + 1)) return 1;
  pds->buffer[pds->used] = '\0';
  return 0;
}

int Rewind(PDS* pds) {
  if (pds == nullptr) return 1;
  pds->cursor = pds->buffer;
  return 0;
}

int Count(PDS* pds) {
  if (pds == nullptr || pds->buffer == nullptr || pds->used == 0) return 0;
  if (pds->index == nullptr) kox::_pdsBuildIndex(pds);
  if (pds->index == nullptr) {
    return kox::_pdsCountElements(pds->buffer, static_cast<size_t>(pds->used));
  }
  return static_cast<int>(kox::FirstBlock(pds->index)->count);
}

int Remove(PDS* pds, const char* key) {
  if (pds == nullptr || key == nullptr) return 1;
  char* pos = kox::FindElement(pds, key, std::strlen(key));
  if (pos == nullptr) {
    pds->last_error = PDS_ERR_NOT_FOUND;
    return 1;
  }
  size_t offset = static_cast<size_t>(pos - pds->buffer);
  if (IsBorrowed(pds) && !kox::ReplaceBuffer(pds, pds->capacity, pds->capacity))
    return 1;
  kox::RemoveElement(pds,
                     kox::ParseElement(pds->buffer + offset, pds->write_end));
  return 0;
}

int GetNext(PDS* pds, char** key, int32_t* type, int64_t* size,
                       char** data) {
  if (pds == nullptr || pds->cursor == nullptr || pds->cursor >= pds->write_end)
    return 1;
  kox::PdsElement e = kox::ParseElement(pds->cursor, pds->write_end);
  pds->cursor = e.next;
  if (key != nullptr) *key = kox::KeyOut(pds, e);
  if (type != nullptr) *type = e.type;
  if (size != nullptr) *size = e.size;
  if (data != nullptr) *data = e.data;
  return 0;
}

}  // namespace kox::pds
