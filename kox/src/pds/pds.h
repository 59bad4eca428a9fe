// Internals of the PDS family shared with other modules of the library
// (frame parser, text forms, configuration). The exported C functions are in
// kox/pds.h.
#ifndef KOX_SRC_PDS_PDS_H_
#define KOX_SRC_PDS_PDS_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kox/pds.h"
#include "pds/number_text.h"

// One index node: the position of an element's first key byte and the next
// node, in buffer order. Only the PDS functions create, link and free nodes
// (they are allocated in blocks, so a node is never freed on its own).
struct PdsIndexNode {
  char* element;
  PdsIndexNode* next;
  uint32_t key_length;  // lets a lookup skip most nodes without touching
  uint32_t key_hash;    // the buffer
  // What a read needs of the element, so that it need not parse it again:
  // the size of its data, the offset of its data from its first key byte
  // and its type code, when the element is whole, no table, its type code
  // is 0 to 255 and the offset below 65536; a data offset of 0 otherwise.
  // Only tables' size texts are ever rewritten in place; any other change
  // of the bytes indexes them again.
  uint32_t data_size;
  uint16_t data_offset;
  uint8_t type;
  uint8_t unused;
};

namespace kox {

// Index nodes are allocated in blocks, each headed by this record, so that
// indexing a buffer costs one allocation and appends rarely allocate. The
// first block of a list is the one holding the head node; its header also
// keeps the tail, the last block, the node count and a summary of the keys.
struct IndexBlock {
  IndexBlock* next_block;
  IndexBlock* last_block;  // first block only
  PdsIndexNode* tail;      // first block only
  uint64_t count;          // first block only
  // First block only: two bits per node of the list, chosen by the node's
  // key length and fingerprint (KeyBits). A key with a bit clear is in no
  // node, so most lookups of an absent key (every put of a new key) end
  // here without a walk; two bits keep that true for a few tens of keys.
  uint64_t key_bits;
  uint32_t capacity;
  uint32_t used;
  uint32_t embedded;  // lives in the handle's allocation: never freed
  // First block only: the last node's element is cut (IsWhole is false);
  // key_bits then has every bit set.
  uint32_t cut_tail;
  // First block only: key_bits holds every node's bits. Indexing bytes
  // leaves the summary to the first lookup or append that needs it.
  uint32_t key_bits_known;
  // First block only: no two nodes have the same key. Set for a new list,
  // cleared when indexing bytes meets a node that may have the key of an
  // earlier one; appends add nodes only for keys the list does not hold.
  uint32_t distinct;
  // First block only: the node after the last one a lookup found (the head
  // after the tail), the head before any lookup found one. Keys are mostly
  // read in the order they were written, so a lookup tries this node first.
  PdsIndexNode* guess;
};
static_assert(sizeof(IndexBlock) % alignof(PdsIndexNode) == 0);

inline IndexBlock* FirstBlock(PdsIndexNode* head) noexcept {
  return reinterpret_cast<IndexBlock*>(head) - 1;
}

// Bits 3, 8 and 24: the table types.
constexpr uint32_t kTableTypeBits =
    1u << PDS_PPI | 1u << PDS_PPCH | 1u << PDS_PPDS;

// Records in `node` what a read needs of an element of `type` whose data
// of `size` bytes starts `data_offset` bytes after its first key byte (see
// PdsIndexNode::data_offset); the node's element must be whole.
inline void KnowElement(PdsIndexNode* node, int64_t type, uint64_t size,
                        uint64_t data_offset) noexcept {
  auto code = static_cast<uint64_t>(type);
  bool known = code <= 0xFF &&
               (code >= 32 || ((kTableTypeBits >> code) & 1) == 0) &&
               data_offset <= 0xFFFF;
  node->data_size = static_cast<uint32_t>(size);
  node->data_offset = known ? static_cast<uint16_t>(data_offset) : 0;
  node->type = static_cast<uint8_t>(type);
}

// One element parsed at a position of a buffer. The parse never leaves the
// buffer: a key or number text without its NUL, a size text that is
// negative, above 2^31 - 1 or larger than what is left make the element run
// to the end of the buffer, with the size clamped to the bytes that are
// there. Such an element is cut (IsWhole is false); only the last element of
// a buffer can be cut. A cut key (no NUL before the end) has key_length =
// the bytes left.
struct PdsElement {
  char* key;  // first key byte
  size_t key_length;
  int32_t type;
  int64_t size;     // data bytes actually inside the buffer
  char* data;       // NULL when size is 0
  char* size_text;  // first byte of the size text (NULL when absent)
  size_t size_text_length;
  char* next;  // first byte after the element (at most the end)
};

namespace pds_internal {

// Scans a number text from *p up to its NUL and moves *p onto the NUL.
// false (with *p at `end`) when the text has no NUL before `end`. Plain
// digit runs, the form the writers use, are converted on the way; anything
// else goes through the general reader.
inline bool ScanNumber(char** p, char* end, int64_t* value) noexcept {
  char* start = *p;
  // One or two digits and the NUL: type codes and most sizes.
  if (end - start >= 3) {
    unsigned d0 = static_cast<unsigned char>(start[0]) - '0';
    unsigned d1 = static_cast<unsigned char>(start[1]) - '0';
    if (d0 <= 9 && start[1] == '\0') {
      *value = d0;
      *p = start + 1;
      return true;
    }
    if (d0 <= 9 && d1 <= 9 && start[2] == '\0') {
      *value = d0 * 10 + d1;
      *p = start + 2;
      return true;
    }
  }
  char* q = start;
  uint64_t v = 0;
  bool plain = true;
  for (; q < end && *q != '\0'; ++q) {
    unsigned d = static_cast<unsigned char>(*q) - '0';
    if (d > 9 || q - start >= 18)
      plain = false;
    else
      v = v * 10 + d;
  }
  *p = q;
  if (q >= end) {
    *value = ParseInt(start, end);
    return false;
  }
  *value = plain ? static_cast<int64_t>(v) : ParseInt(start, q);
  return true;
}

inline int32_t ClampType(int64_t v) noexcept {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace pds_internal

// Parses the element at `pos` into *e, for a key already known to end with
// a NUL at pos + key_length (`pos` must be before `end`). The parts are
// worked out in locals and each field is written once: a parse into the
// caller's record costs no copy.
[[gnu::always_inline]] inline void ParseElementAfterKey(
    char* pos, size_t key_length, char* end, PdsElement* e) noexcept {
  using pds_internal::ClampType;
  using pds_internal::ScanNumber;
  int32_t type = 0;
  int64_t size = 0;
  char* data = nullptr;
  char* size_text = nullptr;
  size_t size_text_length = 0;
  char* next = end;
  char* p = pos + key_length + 1;
  int64_t number = 0;
  // Each step stops at the end of the buffer: what is not there stays 0.
  do {
    if (p >= end) break;
    bool terminated = ScanNumber(&p, end, &number);
    type = ClampType(number);
    if (!terminated) break;
    ++p;
    if (p >= end) break;
    size_text = p;
    terminated = ScanNumber(&p, end, &number);
    size_text_length = static_cast<size_t>(p - size_text);
    if (!terminated) break;
    ++p;
    if (p >= end) break;  // cut short: no data bytes are there
    int64_t left = end - p;
    if (number < 0 || number > left) {
      // A size that lies: the rest of the buffer is this element's data.
      size = left;
      data = p;
      break;
    }
    size = number;
    data = number == 0 ? nullptr : p;
    next = p + number;
  } while (false);
  e->key = pos;
  e->key_length = key_length;
  e->type = type;
  e->size = size;
  e->data = data;
  e->size_text = size_text;
  e->size_text_length = size_text_length;
  e->next = next;
}

inline PdsElement ParseElementAfterKey(char* pos, size_t key_length,
                                       char* end) noexcept {
  PdsElement e;
  ParseElementAfterKey(pos, key_length, end, &e);
  return e;
}

// Parses the element at `pos` (which must be before `end`) into *e.
inline void ParseElement(char* pos, char* end, PdsElement* e) noexcept {
  size_t left = static_cast<size_t>(end - pos);
  auto* nul = static_cast<char*>(std::memchr(pos, 0, left));
  if (nul == nullptr) {
    *e = PdsElement{};
    e->key = pos;
    e->key_length = left;
    e->next = end;
    return;
  }
  ParseElementAfterKey(pos, static_cast<size_t>(nul - pos), end, e);
}

inline PdsElement ParseElement(char* pos, char* end) noexcept {
  PdsElement e;
  ParseElement(pos, end, &e);
  return e;
}

// True when the element parsed up to `end` has all its parts: key, type
// text and size text each with its NUL, and exactly the data bytes its size
// text gives.
inline bool IsWhole(const PdsElement& e, char* end) noexcept {
  if (e.size_text == nullptr) return false;
  char* p = e.size_text;
  int64_t declared = 0;
  if (!pds_internal::ScanNumber(&p, end, &declared)) return false;
  return declared == e.size;
}

// True when the `n` bytes at `a` and `b` are the same, for n from
// sizeof(Word) to twice that: two overlapping word comparisons.
template <typename Word>
inline bool SameWords(const char* a, const char* b, size_t n) noexcept {
  Word a_head, b_head, a_tail, b_tail;
  std::memcpy(&a_head, a, sizeof(Word));
  std::memcpy(&b_head, b, sizeof(Word));
  std::memcpy(&a_tail, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b_tail, b + n - sizeof(Word), sizeof(Word));
  return a_head == b_head && a_tail == b_tail;
}

// True when the key at `pos` is `key` (`key_length` bytes) followed by its
// NUL before `end`.
inline bool KeyAt(const char* pos, const char* end, const char* key,
                  size_t key_length) noexcept {
  if (static_cast<size_t>(end - pos) <= key_length || pos[key_length] != 0)
    return false;
  // Short keys: word comparisons.
  if (key_length >= 8 && key_length <= 16)
    return SameWords<uint64_t>(pos, key, key_length);
  if (key_length > 16) return std::memcmp(pos, key, key_length) == 0;
  if (key_length >= 4) return SameWords<uint32_t>(pos, key, key_length);
  for (size_t i = 0; i < key_length; ++i) {
    if (pos[i] != key[i]) return false;
  }
  return true;
}

// True when the PDS has bytes it does not own (never written or freed).
inline bool IsBorrowed(const PDS* pds) noexcept {
  return pds->buffer != nullptr && (pds->flags & PDS_FLAG_OWNED) == 0;
}

// Guard byte. A buffer the PDS functions allocate has one byte more than its
// capacity, and the byte right after the used bytes is always a NUL: a key,
// number or text at the end of the elements is terminated inside the PDS's
// own memory even when the bytes (from a peer or a file) are cut short. The
// byte is outside the used bytes, so the element bytes are those of the
// format. Bytes the PDS only borrows, and caller's bytes it was given to own
// (pdsSetBuffer, flagged below), have no guard; an append first copies or
// reallocates them into a guarded buffer.
constexpr uint32_t kFlagNoGuard = 0x10000000;
inline bool Guarded(const PDS* pds) noexcept {
  return pds->buffer != nullptr &&
         (pds->flags & (PDS_FLAG_OWNED | kFlagNoGuard)) == PDS_FLAG_OWNED;
}

// Fingerprint of a key kept in its index node: its first and last four
// bytes (fewer for shorter keys), taken in constant time. Equal keys have
// equal fingerprints; lookups compare the bytes only when the fingerprint
// and the length match.
inline uint32_t KeyHash(const char* key, size_t key_length) noexcept {
  if (key_length >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, key, 4);
    std::memcpy(&tail, key + key_length - 4, 4);
    return head ^ (tail << 16 | tail >> 16);
  }
  if (key_length == 0) return 0;
  auto at = [key](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(key[i]));
  };
  return at(0) | at(key_length - 1) << 8 | at(key_length / 2) << 16;
}

// Positions inside one buffer stay below 2^31.
constexpr uint64_t kMaxPosition = 0x7FFFFFFF;

// The bits of a node (or of a key looked up) in IndexBlock::key_bits: two
// of the 64, from two parts of the mixed length and fingerprint (the same
// bit twice now and then).
inline uint64_t KeyBits(uint32_t key_length, uint32_t key_hash) noexcept {
  uint64_t mixed = (static_cast<uint64_t>(key_hash) << 32 | key_length) *
                   0x9E3779B97F4A7C15u;
  return uint64_t{1} << (mixed >> 58) | uint64_t{1} << ((mixed >> 52) & 63);
}

// True when the summary may hold a key with these bits.
inline bool MayHold(uint64_t key_bits, uint64_t bits) noexcept {
  return (key_bits & bits) == bits;
}

inline uint64_t LengthAndHash(uint32_t length, uint32_t hash) noexcept {
  return static_cast<uint64_t>(hash) << 32 | length;
}

// The key summary (IndexBlock::key_bits) of the list whose first block is
// `first`, worked out when indexing bytes left it for later.
uint64_t SumKeyBits(IndexBlock* first) noexcept;
inline uint64_t KeySummary(IndexBlock* first) noexcept {
  return first->key_bits_known != 0 ? first->key_bits : SumKeyBits(first);
}

// Copies n bytes and returns the end. Element parts are mostly a few bytes
// long: two overlapping fixed-size moves beat a call for those.
[[gnu::always_inline]] inline char* CopySmall(char* to, const char* from,
                                             size_t n) noexcept {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
  return to + n;
}

// Ends an append whose number texts end before `p`: the data bytes, the
// guard, the `need` bytes counted in and the read cache cleared.
[[gnu::always_inline]] inline void EndAppend(PDS* pds, char* p,
                                             const void* data, size_t size,
                                             uint64_t need) noexcept {
  if (size > 0) p = CopySmall(p, static_cast<const char*>(data), size);
  *p = '\0';  // the guard
  pds->used += need;
  pds->write_end += need;
  pds->get_table = nullptr;
  pds->get_table_entry = nullptr;
  pds->get_table_next = 0;
}

// Most appends add a new key with a small type code and a short value to an
// owned buffer that has room and an index with a free node: such an append
// is written here in one pass, with the bytes, the index and the caches
// left as the append in full leaves them, and returns 0. `first` is the
// index's first block, or a new empty block of the handle's (the list
// becomes the index with this node). -1, nothing changed, for any other
// append.
[[gnu::always_inline]] inline int AppendShort(PDS* pds, IndexBlock* first,
                                              const char* key, int32_t type,
                                              size_t size,
                                              const void* data) noexcept {
  if (key == nullptr || key[0] == '\0' || (size > 0 && data == nullptr) ||
      static_cast<uint32_t>(type) >= 100 || size >= 100 ||
      (type < 32 && ((kTableTypeBits >> type) & 1) != 0) ||
      (pds->flags & (PDS_FLAG_RAW_APPEND | PDS_FLAG_OWNED | kFlagNoGuard)) !=
          PDS_FLAG_OWNED)
    return -1;
  size_t key_length = std::strlen(key);
  uint32_t key_hash = KeyHash(key, key_length);
  uint64_t key_bits = KeyBits(static_cast<uint32_t>(key_length), key_hash);
  IndexBlock* last = first->last_block;
  size_t type_length = DigitsBelow100(static_cast<uint32_t>(type));
  size_t size_length = DigitsBelow100(size);
  uint64_t need = key_length + 1 + type_length + 1 + size_length + 1 + size;
  auto d = reinterpret_cast<uintptr_t>(data);
  auto b = reinterpret_cast<uintptr_t>(pds->buffer);
  // A clear bit: the key is in no node (and the last element is whole).
  // Room within the capacity keeps positions below 2^31 when the capacity
  // is. Data inside the buffer would move under the copy.
  if (MayHold(KeySummary(first), key_bits) || last->used == last->capacity ||
      pds->capacity - pds->used < need || pds->capacity > kMaxPosition ||
      (size > 0 && d + size > b && d < b + pds->capacity))
    return -1;
  char* pos = pds->write_end;
  PdsIndexNode* node =
      &reinterpret_cast<PdsIndexNode*>(last + 1)[last->used++];
  node->element = pos;
  node->next = nullptr;
  node->key_length = static_cast<uint32_t>(key_length);
  node->key_hash = key_hash;
  // No table and a type below 256: known unless the key is very long.
  node->data_size = static_cast<uint32_t>(size);
  node->data_offset =
      need - size <= 0xFFFF ? static_cast<uint16_t>(need - size) : 0;
  node->type = static_cast<uint8_t>(type);
  if (first->tail != nullptr) {
    first->tail->next = node;
  } else {
    pds->index = node;
    first->guess = node;
  }
  first->tail = node;
  first->count++;
  first->key_bits |= key_bits;
  char* p = CopySmall(pos, key, key_length + 1);
  p = WriteBelow100(p, type_length, static_cast<uint32_t>(type));
  *p++ = '\0';
  p = WriteBelow100(p, size_length, size);
  *p++ = '\0';
  EndAppend(pds, p, data, size, need);
  return 0;
}

// Frees the index and marks it not built.
void FreeIndex(PDS* pds) noexcept;
// Clears both table caches.
void ClearTableCaches(PDS* pds) noexcept;
// Element with `key` (index built on demand; falls back to a walk of the
// buffer when the index cannot be allocated), or NULL.
char* FindElement(PDS* pds, const char* key, size_t key_length,
                  uint32_t key_hash) noexcept;
inline char* FindElement(PDS* pds, const char* key,
                         size_t key_length) noexcept {
  return FindElement(pds, key, key_length, KeyHash(key, key_length));
}
// Makes the buffer the PDS's own with `capacity` bytes (`allocation` bytes
// allocated, at least `capacity`), copying borrowed bytes or reallocating
// owned ones; positions, index and caches move along. false (last error 7,
// nothing changed) when out of memory.
bool ReplaceBuffer(PDS* pds, uint64_t capacity, uint64_t allocation) noexcept;
// Removes the parsed element (the buffer must be the PDS's own): later bytes
// move down, the cursor goes to the start, caches are cleared and the index
// is rebuilt.
void RemoveElement(PDS* pds, const PdsElement& element) noexcept;
// Ends the used bytes at `pos` (in the buffer, at most the write end): the
// bytes after it are no longer part of the PDS; a cursor past `pos` moves to
// it and both table caches are cleared. The index is left to the caller.
// Borrowed bytes are not written.
void CutAt(PDS* pds, char* pos) noexcept;
// An append never continues a cut element: bytes that end inside an element
// (cut short by a peer or a file) would make the next element part of it.
// Drops a cut last element, so that the next element is written where the
// cut one began; whole elements are never touched. Builds the index.
void DropCutElement(PDS* pds) noexcept;
// Adds an index node for an element just written at `pos` when the index is
// built (or the PDS was empty).
void AddIndexNode(PDS* pds, char* pos, size_t key_length,
                  uint32_t key_hash) noexcept;

// LocateElement in full: the index built on demand, any element, the
// cursor.
int LocateElementInFull(PDS* pds, const char* key,
                        PdsElement* element) noexcept;
// Builds the index of a PDS that has elements (the first keyed read does);
// true when it is built.
bool IndexForReads(PDS* pds) noexcept;

// The node of the element with `key` when it is the index's guess, the
// node after the one found last, and knows its element (see
// PdsIndexNode::data_offset); the guess then moves on. NULL otherwise.
// Keys are mostly read in the order they were written: the readers try
// this first, in place, and read such an element without a call or a
// parse.
[[gnu::always_inline]] inline const PdsIndexNode* GuessedNode(
    PDS* pds, const char* key) noexcept {
  if (key == nullptr) return nullptr;
  if (pds->index == nullptr && !IndexForReads(pds)) return nullptr;
  IndexBlock* first = FirstBlock(pds->index);
  PdsIndexNode* node = first->guess;
  // The guess is the first node with its key when no key is there twice.
  // A node that knows its element has a whole key, ended inside the bytes.
  if (node == nullptr || node->data_offset == 0 || first->distinct == 0 ||
      std::strcmp(node->element, key) != 0)
    return nullptr;
  // Read again rather than kept across the call: fewer registers to save.
  asm("" ::: "memory");
  first = FirstBlock(pds->index);
  node = first->guess;
  first->guess = node->next != nullptr ? node->next : pds->index;
  return node;
}

// The data of an element its node knows (NULL for none).
inline char* KnownData(const PdsIndexNode* node) noexcept {
  return node->data_size == 0 ? nullptr : node->element + node->data_offset;
}

// Finds the element to read: by key (cursor unchanged), or at the cursor for
// a NULL key (the cursor moves past it). 0, PDS_ERR_NOT_FOUND, or
// PDS_ERR_END when the cursor is at the end. Sets the element's type, size
// and data, all that readers use; the other fields are left unset when the
// element's index node knows it.
[[gnu::always_inline]] inline int LocateElement(PDS* pds, const char* key,
                                                PdsElement* element) noexcept {
  if (const PdsIndexNode* node = GuessedNode(pds, key); node != nullptr) {
    element->type = node->type;
    element->size = node->data_size;
    element->data = KnownData(node);
    return 0;
  }
  return LocateElementInFull(pds, key, element);
}
// True when the element's data holds a NUL (so it can be read as a C text
// without leaving the buffer).
inline bool HoldsText(const PdsElement& e) noexcept {
  return e.size > 0 && (e.data[e.size - 1] == '\0' ||
                        std::memchr(e.data, 0, static_cast<size_t>(e.size)));
}
// New NUL-terminated copy of `size` bytes (malloc), or NULL.
char* CopyText(const char* data, int64_t size) noexcept;

// Element lookup of every keyed read. With a key: the first element with that
// key (index built on demand), cursor unchanged. With a NULL key: the element
// at the cursor, which then moves past it. Returns the element's key position
// or NULL (outputs 0 and NULL) when absent or at the end. Any output may be
// NULL.
char* _pdsSearch(PDS* pds, const char* key, int32_t* type, int64_t* size,
                 char** data) noexcept;
// First element with `key` through the (built) index, or NULL.
char* _pdsScan(PDS* pds, const char* key) noexcept;
// Builds the index from the buffer start; the cursor is kept. 0, 1 for NULL.
int _pdsBuildIndex(PDS* pds) noexcept;
// Separate index list over raw element bytes; free with _pdsFreeIndexList.
PdsIndexNode* _pdsBuildIndexList(const char* bytes, size_t size,
                                 PdsIndexNode** head, int* count) noexcept;
void _pdsFreeIndexList(PdsIndexNode* head) noexcept;
// Number of elements in raw element bytes (a partial last element counts).
int _pdsCountElements(const char* bytes, size_t size) noexcept;
// Moves the growth step and count on and returns the new capacity for
// `need` more bytes; does not reallocate.
uint64_t _pdsIncreaseSize(PDS* pds, uint64_t need) noexcept;
// Writes at `out` the bytes _pdsAppend appends for a new element of `key`
// (not empty), a `type` of 0 to 99 that is no table and `size` data bytes
// (for writers that lay out a few elements without a PDS); returns the end.
// `out` has room for key_length + size + 25 bytes.
inline char* WriteElement(char* out, const char* key, size_t key_length,
                          int32_t type, const void* data,
                          size_t size) noexcept {
  std::memcpy(out, key, key_length);
  char* p = out + key_length;
  *p++ = '\0';
  const auto type_code = static_cast<uint32_t>(type);
  p = WriteBelow100(p, DigitsBelow100(type_code), type_code);
  *p++ = '\0';
  p = WriteDecimal(p, DecimalDigits(size), size);
  *p++ = '\0';
  if (size > 0) std::memcpy(p, data, size);
  return p + size;
}
// Appends (or replaces) one element whose data bytes are already encoded.
// 0, or 1 with last_error 4 or 7. Honours PDS_FLAG_RAW_APPEND.
int _pdsAppend(PDS* pds, const char* key, int32_t type, size_t size,
               const void* data) noexcept;

// Owns a PDS until the end of its scope.
struct PdsDeleter {
  void operator()(PDS* pds) const noexcept { pdsDelete(pds); }
};
using UniquePds = std::unique_ptr<PDS, PdsDeleter>;

// The name dumps print for a stored type code ("PDS_I" ... "PDS_PPDS");
// "unknown" for 0 and for codes outside the table.
const char* PdsTypeName(int32_t type) noexcept;

}  // namespace kox

// ---- Behind the exported functions ------------------------------------------
// Each does what the exported function of the same name with the "pds"
// prefix does (pdsPut_PCH: PutPch), with the same results; none throws.
namespace kox::pds {

// The container (pds_core.cc).
PDS* Create();
PDS* CreateSize(size_t size);
// As CreateSize for a caller that writes the bytes itself: a buffer of a
// few KB is not zero-filled (its first byte and the byte after its
// capacity are NUL).
PDS* CreateToFill(size_t size);
PDS* Set(const void* bytes, size_t size);
PDS* SetBuffer(void* bytes, size_t size, int own);
PDS* Map(PDS* pds, const void* bytes, size_t size);
PDS* Copy(PDS* source, PDS** out);
// A thread keeps up to 16 released handles of small PDSs (whose buffer
// lives in the handle's allocation) for the PDSs it makes next.
int Delete(PDS* pds);
// Test hooks: the handles the calling thread keeps now; frees them.
int KeptHandles();
void ReleaseKeptHandles();
int Reset(PDS* pds);
int Trim(PDS* pds);
int Rewind(PDS* pds);
int Count(PDS* pds);
int Remove(PDS* pds, const char* key);
int GetNext(PDS* pds, char** key, int32_t* type, int64_t* size, char** data);

// Typed values (pds_values.cc).
int Put(PDS* pds, int32_t type, const char* key, const void* data, size_t size);
int Get(PDS* pds, int32_t type, const char* key, void* dest);
int PutInt(PDS* pds, const char* key, int32_t value);
int PutLong(PDS* pds, const char* key, int32_t value);
int PutSize(PDS* pds, const char* key, size_t value);
int PutTime(PDS* pds, const char* key, int64_t seconds);
int PutF(PDS* pds, const char* key, double value);
int PutInt64(PDS* pds, const char* key, uint64_t value);
int PutPch(PDS* pds, const char* key, const char* text);
int PutRgch(PDS* pds, const char* key, const char* bytes, size_t size);
int PutVoid(PDS* pds, const char* key, const void* bytes, size_t size);
int PutPds(PDS* pds, const char* key, const PDS* nested);
int PutPpch(PDS* pds, const char* key, const char* const* texts);
int PutPpds(PDS* pds, const char* key, const PDS* entries);
int PutPpi(PDS* pds, const char* key, const int32_t* values);
int PutPpl(PDS* pds, const char* key, const int32_t* values);
void PutPchValidatorSet(PdsPchValidator validator);
// True when a text validator is installed: a writer that lays out text
// elements itself (kox::WriteElement) must then go through the puts.
bool HasPchValidator();
void PutPpchValidatorSet(PdsPpchValidator validator);
int GetInt(PDS* pds, const char* key, int32_t* value);
int GetLong(PDS* pds, const char* key, int32_t* value);
int GetSize(PDS* pds, const char* key, size_t* value);
int GetTime(PDS* pds, const char* key, int64_t* seconds);
int GetF(PDS* pds, const char* key, double* value);
int GetInt64(PDS* pds, const char* key, uint64_t* value);
int GetPch(PDS* pds, const char* key, char** text);
int GetPi(PDS* pds, const char* key, int32_t** values);
int GetPl(PDS* pds, const char* key, int32_t*** arrays);
int GetPpch(PDS* pds, const char* key, char*** texts);
int GetPpds(PDS* pds, const char* key, PDS*** entries);
int GetVoid(PDS* pds, const char* key, void** bytes, size_t* size);
int GetCpch(PDS* pds, const char* key, char** text);
int GetCpds(PDS* pds, const char* key, PDS** view);
int GetPds(PDS* pds, const char* key, PDS** copy);
int GetRgch(PDS* pds, const char* key, char* buffer, size_t length);

// Tables (pds_table.cc).
int PutTable(PDS* pds, int32_t type, const char* key, const void* value);
int GetTable(PDS* pds, int32_t type, const char* key, int32_t number, void* dest);
void FreeTable(int32_t type, void* array);

// Value lists (pds_list.cc).
int VaPrintf(PDS* pds, const char* list, va_list args);
int VaScanf(PDS* pds, const char* list, va_list args);

// The record file (pds_file.cc).
// Where the record file says why it refused an existing file at its name
// (another user's, or one with a second link): the log installs its line
// writer when a log is opened; until then nothing is said. Thread-safe.
using FileLog = int (*)(int level, const char* format, ...);
void SetFileLog(FileLog log);
PdsFile* FileOpen(const char* path);
void FileClose(PdsFile* file);
int FileWrite(PdsFile* file, const PDS* pds);
int FileRead(PdsFile* file, PDS** pds, size_t* size, int mark);
int FileMarkRead(PdsFile* file);
int FileReset(PdsFile* file);
int FileDump(PdsFile* file);
// _pdsFileSave of kox/internal/record_file.h.
int FileSave(const char* path, const PDS* pds);

}  // namespace kox::pds

#endif  // KOX_SRC_PDS_PDS_H_
