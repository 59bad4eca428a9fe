// Key kinds of the typed maps' table (see flat_table.h): texts, stored as
// heap copies, and integers, stored zero-extended to 64 bits.
#ifndef METRICBASE_MAP_KEYS_H_
#define METRICBASE_MAP_KEYS_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>

namespace metricbase {

struct TextKeyOps {
  using Key = char*;
  using Lookup = std::string_view;
  static uint64_t Hash(std::string_view key) {
    return std::hash<std::string_view>{}(key);
  }
  // The lookup holds no NUL (it comes from a C text): strncmp stops at the
  // stored text's end, and the stored text must end right there too.
  static bool Equal(const char* stored, std::string_view key) {
    return std::strncmp(stored, key.data(), key.size()) == 0 &&
           stored[key.size()] == '\0';
  }
  static std::string_view AsLookup(const char* stored) { return stored; }
  // The copy ends with a NUL so that it can be handed out as a C text.
  static char* Make(std::string_view key) {
    auto* copy = static_cast<char*>(std::malloc(key.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, key.data(), key.size());
    copy[key.size()] = '\0';
    return copy;
  }
  static void Free(char*& key) {
    std::free(key);
    key = nullptr;
  }
};

struct IntKeyOps {
  using Key = uint64_t;
  using Lookup = uint64_t;
  // The finaliser of splitmix64: every input bit reaches both halves of
  // the result (the table takes its slot from the high half and its tag
  // from the low one).
  static uint64_t Hash(uint64_t key) {
    key ^= key >> 30;
    key *= 0xbf58476d1ce4e5b9ULL;
    key ^= key >> 27;
    key *= 0x94d049bb133111ebULL;
    key ^= key >> 31;
    return key;
  }
  static bool Equal(uint64_t stored, uint64_t key) { return stored == key; }
  static uint64_t AsLookup(uint64_t stored) { return stored; }
  static uint64_t Make(uint64_t key) { return key; }
  static void Free(uint64_t&) {}
};

}  // namespace metricbase

#endif  // METRICBASE_MAP_KEYS_H_
