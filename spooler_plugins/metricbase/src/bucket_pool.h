// Memory for the sample buckets of one metric. Samples arrive interleaved
// across all metrics, so buckets and item arrays taken from malloc as they
// arrive end up spread over a heap that grows with the number of metrics,
// and a baseline run then misses the cache and the TLB on every bucket.
// A pool hands out bucket records and small item arrays from blocks of its
// own, so that one metric's buckets lie together.
//
// Pieces come in fixed sizes: a bucket record, and item arrays of 2, 4, ...
// kMaxPooledItems items (a capacity is rounded up to the next of these).
// Item arrays of more items come from malloc and go back to free. A freed
// piece waits on the list of its size for the metric's next bucket (a
// bucket grows or is replaced by a new week at one slot at a time, so the
// lists stay short); the blocks go back to malloc only with the pool.
//
// Ownership: every piece must be given back before the pool is destroyed
// (a metric_context releases its bucket map before its pool). Under
// AddressSanitizer, free pieces are poisoned, giving a piece back twice
// aborts and so does destroying a pool that still has pieces out.
//
// Not thread-safe: the plug-in's lock covers it, as it does the maps.
#ifndef METRICBASE_BUCKET_POOL_H_
#define METRICBASE_BUCKET_POOL_H_

#include <cstddef>
#include <cstdint>

namespace metricbase {

struct qos_sample;
struct sample_bucket;

class BucketPool {
 public:
  // Item arrays up to this many items come from the pool.
  static constexpr uint64_t kMaxPooledItems = 64;

  BucketPool() = default;
  BucketPool(const BucketPool&) = delete;
  BucketPool& operator=(const BucketPool&) = delete;
  ~BucketPool();

  // A zero-filled bucket record whose pool is this one, or none when out
  // of memory.
  sample_bucket* NewBucket();
  // Gives back the bucket's items (FreeItems with its capacity) and the
  // record.
  void FreeBucket(sample_bucket* bucket);
  // Room for `capacity` items (at least 1), not zeroed; none when out of
  // memory.
  qos_sample* NewItems(uint64_t capacity);
  // Gives back items from NewItems(capacity) (the same capacity); none is
  // ignored.
  void FreeItems(qos_sample* items, uint64_t capacity);

 private:
  static constexpr int kItemClasses = 6;           // 2 .. 64 items
  static constexpr int kRecordClass = kItemClasses;  // bucket records
  static constexpr int kClasses = kItemClasses + 1;

  struct Block;
  struct FreePiece;

  static size_t PieceSize(int size_class);
  void* Take(int size_class);
  void Give(void* piece, int size_class);

  Block* blocks_ = nullptr;  // newest first
  char* next_ = nullptr;     // unused room of the newest block
  char* end_ = nullptr;
  size_t next_block_size_ = 0;
  uint64_t pieces_out_ = 0;
  FreePiece* free_[kClasses] = {};
};

}  // namespace metricbase

#endif  // METRICBASE_BUCKET_POOL_H_
