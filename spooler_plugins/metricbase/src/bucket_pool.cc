/*
 * Carves fixed-size pieces for bucket records and item arrays out of blocks from malloc, which are
 * chained newest first, and hands them out through Take and back through Give. Take first pops the
 * free list of the piece's size class. Otherwise it bumps next_ through the newest block, opening
 * a new block when the room left is too small; blocks start at 1024 bytes and double up to 65536.
 * Give pushes the piece onto its class's list, reusing the piece's first bytes as the link. Blocks
 * go back to free only in the destructor.
 */
#include "bucket_pool.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buckets.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__;
// either one turns on poisoning and the fault checks.
#define METRICBASE_POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(METRICBASE_POOL_ASAN)
#define METRICBASE_POOL_ASAN 1
#endif

#ifdef METRICBASE_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace metricbase {
namespace {

// The first block is small, for the many metrics with few buckets; each
// next one doubles up to the largest.
constexpr size_t kFirstBlockSize = 1024;
constexpr size_t kLargestBlockSize = 64 * 1024;

void Poison(void* piece, size_t size) {
#ifdef METRICBASE_POOL_ASAN
  ASAN_POISON_MEMORY_REGION(piece, size);
#else
  (void)piece;
  (void)size;
#endif
}

void Unpoison(void* piece, size_t size) {
#ifdef METRICBASE_POOL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(piece, size);
#else
  (void)piece;
  (void)size;
#endif
}

#ifdef METRICBASE_POOL_ASAN
[[noreturn]] void PoolFault(const char* what) {
  std::fprintf(stderr, "metricbase bucket pool: %s\n", what);
  std::abort();
}
#endif

// Size class of an item array: 0 for up to 2 items, 1 for 3..4, ... 5 for
// 33..64.
int ItemClass(uint64_t capacity) {
  // Rounds up to a power of two: capacity 3 gives bit_width(2) - 1 = 1, a 4-item piece, and 64
  // gives bit_width(63) - 1 = 5. Only capacities up to kMaxPooledItems stay below kRecordClass.
  if (capacity <= 2) return 0;
  return std::bit_width(capacity - 1) - 1;
}

}  // namespace

struct alignas(16) BucketPool::Block {
  Block* next;
  size_t size;
};

struct BucketPool::FreePiece {
  FreePiece* next;
};

// With alignas(16) on Block, this keeps record pieces carved back to back from a block aligned for
// sample_bucket.
static_assert(sizeof(sample_bucket) % 16 == 0);
static_assert(alignof(sample_bucket) <= 16 && alignof(qos_sample) <= 16);

// Blocks are unpoisoned before free so the allocator may touch them without a sanitizer report.
BucketPool::~BucketPool() {
#ifdef METRICBASE_POOL_ASAN
  if (pieces_out_ != 0) PoolFault("destroyed with buckets still out");
#endif
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    Unpoison(blocks_, blocks_->size);
    std::free(blocks_);
    blocks_ = next;
  }
}

size_t BucketPool::PieceSize(int size_class) {
  if (size_class == kRecordClass) return sizeof(sample_bucket);
  return (size_t{2} << size_class) * sizeof(qos_sample);
}

void* BucketPool::Take(int size_class) {
  size_t size = PieceSize(size_class);
  if (FreePiece* piece = free_[size_class]; piece != nullptr) {
    Unpoison(piece, size);
    free_[size_class] = piece->next;
    ++pieces_out_;
    return piece;
  }
  // With no block yet, next_ and end_ are both null and the room is 0, so the first Take always
  // opens a block.
  if (static_cast<size_t>(end_ - next_) < size) {
    // The rest of the newest block stays unused: at most one piece of the
    // largest size, against a block at least 64 such pieces large once a
    // metric has that many buckets.
    size_t block_size =
        next_block_size_ == 0 ? kFirstBlockSize : next_block_size_;
    // A piece bigger than the planned block still gets a block exactly large enough for the header
    // and the piece.
    if (block_size < sizeof(Block) + size) block_size = sizeof(Block) + size;
    auto* block = static_cast<Block*>(std::malloc(block_size));
    if (block == nullptr) return nullptr;
    block->next = blocks_;
    block->size = block_size;
    blocks_ = block;
    next_ = reinterpret_cast<char*>(block) + sizeof(Block);
    end_ = reinterpret_cast<char*>(block) + block_size;
    Poison(next_, static_cast<size_t>(end_ - next_));
    next_block_size_ = block_size * 2 < kLargestBlockSize ? block_size * 2
                                                          : kLargestBlockSize;
  }
  void* piece = next_;
  next_ += size;
  Unpoison(piece, size);
  ++pieces_out_;
  return piece;
}

void BucketPool::Give(void* piece, int size_class) {
  size_t size = PieceSize(size_class);
#ifdef METRICBASE_POOL_ASAN
  // Free pieces are poisoned from Give on, so a poisoned first byte means this piece is already
  // free.
  if (__asan_address_is_poisoned(piece)) PoolFault("piece given back twice");
#endif
  auto* free_piece = static_cast<FreePiece*>(piece);
  free_piece->next = free_[size_class];
  free_[size_class] = free_piece;
  // Poisoning comes after the link is written, since a write into poisoned memory would itself
  // fault.
  Poison(piece, size);
  --pieces_out_;
}

sample_bucket* BucketPool::NewBucket() {
  void* piece = Take(kRecordClass);
  if (piece == nullptr) return nullptr;
  std::memset(piece, 0, sizeof(sample_bucket));
  auto* bucket = static_cast<sample_bucket*>(piece);
  bucket->pool = this;
  return bucket;
}

void BucketPool::FreeBucket(sample_bucket* bucket) {
  if (bucket == nullptr) return;
  // Items go first, because the record's fields are unreadable once Give has poisoned it.
  FreeItems(bucket->items, bucket->capacity);
  Give(bucket, kRecordClass);
}

qos_sample* BucketPool::NewItems(uint64_t capacity) {
  if (capacity > kMaxPooledItems) {
    return static_cast<qos_sample*>(std::malloc(capacity * sizeof(qos_sample)));
  }
  return static_cast<qos_sample*>(Take(ItemClass(capacity)));
}

void BucketPool::FreeItems(qos_sample* items, uint64_t capacity) {
  if (items == nullptr) return;
  if (capacity > kMaxPooledItems) {
    std::free(items);
    return;
  }
  Give(items, ItemClass(capacity));
}

}  // namespace metricbase
