// Internals of the PDS family shared with other modules of the library
// (frame parser, text forms, configuration). The exported C functions are in
// kox/pds.h.
#ifndef KOX_SRC_PDS_PDS_H_
#define KOX_SRC_PDS_PDS_H_

#include <cstddef>
#include <cstdint>

#include "kox/pds.h"

// One index node: the position of an element's first key byte and the next
// node, in buffer order. Nodes are allocated in blocks by the PDS functions;
// only they create, link and free nodes.
struct PdsIndexNode {
  char* element;
  PdsIndexNode* next;
  PdsIndexNode* block;  // first node of the allocation holding this node
  uint32_t block_capacity;  // meaningful on a block's first node
  uint32_t block_used;      // meaningful on a block's first node
};

namespace kox {

// Element lookup of every keyed read. With a key: the first element with that
// key (index built on demand), cursor unchanged. With a NULL key: the element
// at the cursor, which then moves past it. Returns the element's key position
// or NULL (outputs 0 and NULL) when absent or at the end. Any output may be
// NULL.
char* _pdsSearch(PDS* pds, const char* key, int32_t* type, int64_t* size,
                 char** data);
// First element with `key` through the (built) index, or NULL.
char* _pdsScan(PDS* pds, const char* key);
// Builds the index from the buffer start; the cursor is kept. 0, 1 for NULL.
int _pdsBuildIndex(PDS* pds);
// Separate index list over raw element bytes; free with _pdsFreeIndexList.
PdsIndexNode* _pdsBuildIndexList(const char* bytes, size_t size,
                                 PdsIndexNode** head, int* count);
void _pdsFreeIndexList(PdsIndexNode* head);
// Number of elements in raw element bytes (a partial last element counts).
int _pdsCountElements(const char* bytes, size_t size);
// Moves the growth step and count on and returns the new capacity for
// `need` more bytes; does not reallocate.
uint64_t _pdsIncreaseSize(PDS* pds, uint64_t need);
// Appends (or replaces) one element whose data bytes are already encoded.
// 0, or 1 with last_error 4 or 7. Honours PDS_FLAG_RAW_APPEND.
int _pdsAppend(PDS* pds, const char* key, int32_t type, size_t size,
               const void* data);

}  // namespace kox

#endif  // KOX_SRC_PDS_PDS_H_
