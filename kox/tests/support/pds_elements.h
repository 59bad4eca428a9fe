// What the PDS tests and the PDS fuzz targets check keyed reads against:
// element bytes as the writers lay them out, and the first element with
// each key of a walk, the one a keyed read must give. Each caller walks
// the bytes its own way (a test trusts bytes it built, a fuzz target walks
// arbitrary bytes with the library's walk) into a list of Placed.
#ifndef KOX_TESTS_SUPPORT_PDS_ELEMENTS_H_
#define KOX_TESTS_SUPPORT_PDS_ELEMENTS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kox::test {

// The element bytes "key\0type\0size\0data"; a table's size text has nine
// digits.
inline std::string Elem(const std::string& key, int type,
                        const std::string& data, bool table = false) {
  char size[16];
  std::snprintf(size, sizeof size, table ? "%09zu" : "%zu", data.size());
  return key + '\0' + std::to_string(type) + '\0' + size + '\0' + data;
}

// An element where a walk finds it: its key, where the element starts,
// its type, data size and data (NULL when empty).
struct Placed {
  std::string key;
  char* at;
  int32_t type;
  int64_t size;
  char* data;
};

// The first element with each key, in walk order: the one a keyed read
// gives.
inline std::vector<const Placed*> FirstWithKey(const std::vector<Placed>& all) {
  std::vector<const Placed*> first;
  for (const Placed& e : all) {
    bool seen = false;
    for (const Placed* f : first) seen = seen || f->key == e.key;
    if (!seen) first.push_back(&e);
  }
  return first;
}

}  // namespace kox::test

#endif  // KOX_TESTS_SUPPORT_PDS_ELEMENTS_H_
