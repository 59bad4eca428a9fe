// Heap allocations of PDS parsing, indexing and borrowed reads: a constant
// number whatever the element count (index nodes come in blocks). Counted by
// standing in for the C library's allocator (glibc), so this test is not
// built with the sanitizers, which bring their own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kox/pds.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
thread_local uint64_t g_allocations = 0;
// Set by a test to make the next malloc fail.
thread_local bool g_fail_next_malloc = false;
}  // namespace

extern "C" void* malloc(size_t n) {
  ++g_allocations;
  if (g_fail_next_malloc) {
    g_fail_next_malloc = false;
    return nullptr;
  }
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  ++g_allocations;
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
  ++g_allocations;
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

std::string Key(int i) {
  std::string key = "k";
  key += std::to_string(i);
  return key;
}

std::string Bytes(int elements) {
  PDS* p = pdsCreate();
  for (int i = 0; i < elements; ++i) {
    std::string key = Key(i);
    switch (i % 3) {
      case 0:
        pdsPut_PCH(p, key.c_str(), "some text");
        break;
      case 1:
        pdsPut_INT(p, key.c_str(), i);
        break;
      case 2:
        pdsPut_F(p, key.c_str(), i / 4.0);
        break;
    }
  }
  std::string bytes(p->buffer, p->used);
  pdsDelete(p);
  return bytes;
}

// Allocations made while `fn` runs.
template <typename Fn>
uint64_t Count(Fn fn) {
  uint64_t before = g_allocations;
  fn();
  return g_allocations - before;
}

TEST(PdsAllocations, ParsingIndexingAndBorrowedReadsAreConstant) {
  for (int n : {10, 100, 1000, 10000}) {
    SCOPED_TRACE(n);
    std::string bytes = Bytes(n);
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back(Key(i));
    uint64_t sum = 0;
    uint64_t made = Count([&] {
      PDS* view = pdsMap(nullptr, bytes.data(), bytes.size());
      EXPECT_EQ(pdsCount(view), n);  // builds the index
      for (int i = 0; i < n; ++i) {
        const char* key = keys[i].c_str();
        char* text = nullptr;
        int32_t v = 0;
        double d = 0;
        int r = i % 3 == 0   ? pdsGet_CPCH(view, key, &text)
                : i % 3 == 1 ? pdsGet_INT(view, key, &v)
                             : pdsGet_F(view, key, &d);
        EXPECT_EQ(r, 0);
        sum += static_cast<uint64_t>(v) + (text ? 1 : 0);
      }
      while (pdsGetNext(view, nullptr, nullptr, nullptr, nullptr) == 0) ++sum;
      pdsDelete(view);
    });
    // The handle and one block of index nodes.
    EXPECT_LE(made, 2u);
    uint64_t copied = Count([&] {
      PDS* copy = pdsSet(bytes.data(), bytes.size());
      char* text = nullptr;
      EXPECT_EQ(pdsGet_CPCH(copy, keys[0].c_str(), &text), 0);
      pdsDelete(copy);
    });
    EXPECT_LE(copied, 3u);  // plus the buffer when it is large
  }
}

TEST(PdsAllocations, BuildingGrowsInSteps) {
  for (int n : {10, 1000, 10000}) {
    SCOPED_TRACE(n);
    uint64_t made = Count([&] {
      PDS* p = pdsCreate();
      for (int i = 0; i < n; ++i) pdsPut_INT(p, Key(i).c_str(), i);
      pdsDelete(p);
    });
    // Key texts of the loop aside (short strings need none), allocations
    // come from buffer growth and index blocks: a few dozen at most.
    EXPECT_LE(made, 40u);
  }
}

TEST(PdsAllocations, SmallPdsBuiltAndReadTakesOneAllocationAtMost) {
  // A message of a few elements: the handle, its buffer and its index share
  // one allocation. The thread's first released handle sets up the return
  // of the handles it keeps at its end (an allocation of the C library,
  // once per thread): done before the count.
  pdsDelete(pdsCreate());
  struct Case {
    const char* name;
    PDS* (*make)();
  };
  const Case cases[] = {
      {"pdsCreate", [] { return pdsCreate(); }},
      {"pdsCreateSize 256", [] { return pdsCreateSize(256); }},
      {"pdsCreateSize 4096", [] { return pdsCreateSize(4096); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 3; ++round) {
      uint64_t made = Count([&] {
        PDS* p = c.make();
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 10; ++i) {
          std::string key = Key(i);
          ASSERT_EQ(i % 2 ? pdsPut_INT(p, key.c_str(), i)
                          : pdsPut_PCH(p, key.c_str(), "text"),
                    0);
        }
        for (int i = 0; i < 10; ++i) {
          char* text = nullptr;
          EXPECT_EQ(pdsGet_CPCH(p, Key(i).c_str(), &text), 0);
        }
        pdsDelete(p);
      });
      EXPECT_LE(made, 1u);
    }
  }
}

TEST(PdsAllocations, ElementWhoseIndexNodeCannotBeMadeIsStillFound) {
  PDS* p = pdsCreateSize(4096);  // no buffer growth below
  for (int i = 0; i < 16; ++i) ASSERT_EQ(pdsPut_INT(p, Key(i).c_str(), i), 0);
  // The 17th index node needs a new block of nodes: that allocation fails.
  std::string key = Key(16);
  g_fail_next_malloc = true;
  ASSERT_EQ(pdsPut_INT(p, key.c_str(), 16), 0);
  EXPECT_FALSE(g_fail_next_malloc);
  int32_t v = -1;
  EXPECT_EQ(pdsGet_INT(p, key.c_str(), &v), 0);
  EXPECT_EQ(v, 16);
  // Putting the key again replaces it rather than adding a second one.
  ASSERT_EQ(pdsPut_INT(p, key.c_str(), 1000), 0);
  EXPECT_EQ(pdsCount(p), 17);
  pdsDelete(p);
}

}  // namespace
