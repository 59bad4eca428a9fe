// Arbitrary bytes read as a PDS: parsing, the index, typed and table reads,
// then changes over the same bytes. Nothing may be read outside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kox/pds.h"

namespace {

// Tries every typed getter, the table reads for entries 0 to 3 and one pdsScanf on a single key.
// Whatever a successful call hands out is released with the matching call (free, pdsFreeTable or
// pdsDelete), and the values read are ignored.
void ReadByKey(PDS* p, const char* key) {
  int32_t i;
  double d;
  uint64_t l;
  size_t z;
  char* text = nullptr;
  char small[6];
  pdsGet_INT(p, key, &i);
  pdsGet_SIZE(p, key, &z);
  pdsGet_F(p, key, &d);
  pdsGet_INT64(p, key, &l);
  if (pdsGet_CPCH(p, key, &text) == 0 && text != nullptr)
    (void)std::strlen(text);
  if (pdsGet_PCH(p, key, &text) == 0) std::free(text);
  pdsGet_RGCH(p, key, small, sizeof(small));
  int32_t* ints = nullptr;
  if (pdsGet_PI(p, key, &ints) == 0) std::free(ints);
  double* doubles = nullptr;
  if (pdsGet(p, PDS_PF, key, &doubles) == 0) std::free(doubles);
  int32_t** arrays = nullptr;
  if (pdsGet_PL(p, key, &arrays) == 0) pdsFreeTable(PDS_PPI, arrays);
  char** texts = nullptr;
  if (pdsGet_PPCH(p, key, &texts) == 0) pdsFreeTable(PDS_PPCH, texts);
  PDS** rows = nullptr;
  if (pdsGet_PPDS(p, key, &rows) == 0) pdsFreeTable(PDS_PPDS, rows);
  void* bytes = nullptr;
  size_t size = 0;
  if (pdsGet_VOID(p, key, &bytes, &size) == 0) std::free(bytes);
  PDS* nested = nullptr;
  if (pdsGet_PDS(p, key, &nested) == 0) pdsDelete(nested);
  PDS* view = nullptr;
  // The handed-out PDS is walked to its end with pdsGetNext, read once more, and released with
  // pdsDelete.
  if (pdsGet_CPDS(p, key, &view) == 0) {
    char* k;
    while (pdsGetNext(view, &k, nullptr, nullptr, nullptr) == 0) {
    }
    pdsGet_INT(view, "0", &i);
    pdsDelete(view);
  }
  for (int n = 0; n < 4; ++n) {
    if (pdsGetTable(p, PDS_CPCH, key, n, &text) == 0 && text != nullptr)
      (void)std::strlen(text);
    pdsGetTable(p, PDS_I, key, n, &i);
    PDS* entry = nullptr;
    if (pdsGetTable(p, PDS_CPDS, key, n, &entry) == 0) pdsCount(entry);
    pdsDelete(entry);
  }
  // A key with ',' or '%' would change the list itself.
  if (std::strpbrk(key, ",%") != nullptr) return;
  int32_t type = 0, len = 0;
  char* s = nullptr;
  // For the key "a" this builds "a%T,a%L,a%s,a%d,a%f": five conversions that match, in order, the
  // five pointers given to pdsScanf.
  std::string list = std::string(key) + "%T," + key + "%L," + key + "%s," +
                     key + "%d," + key + "%f";
  pdsScanf(p, list.c_str(), &type, &len, &s, &i, &d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exactly-sized copy, so that a read past the end is caught.
  char* bytes = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  if (size > 0) std::memcpy(bytes, data, size);
  PDS* view = pdsMap(nullptr, bytes, size);
  if (view == nullptr) {
    std::free(bytes);
    return 0;
  }
  pdsCount(view);
  std::vector<std::string> keys;
  char* key = nullptr;
  int64_t element_size = 0;
  char* element_data = nullptr;
  // Collects at most 64 keys; each is copied into a std::string, so ReadByKey and the changes
  // below get their own NUL-terminated key.
  while (pdsGetNext(view, &key, nullptr, &element_size, &element_data) == 0 &&
         keys.size() < 64) {
    // room runs from the key to view->write_end, so strnlen stops inside the mapped bytes even
    // when a key has no NUL.
    size_t room = static_cast<size_t>(view->write_end - key);
    keys.emplace_back(key, strnlen(key, room));
    // Reading the last byte of each element's data makes an element size that runs past the copy
    // show up as an out-of-bounds read.
    if (element_data != nullptr && element_size > 0)
      (void)element_data[element_size - 1];
  }
  for (const std::string& k : keys) ReadByKey(view, k.c_str());

  // Changes over the same bytes: the view copies before it writes.
  for (size_t n = 0; n < keys.size() && n < 8; ++n) {
    const char* k = keys[n].c_str();
    // The first eight keys take the four changes in turn: key 0 is replaced by a text, key 1
    // removed, key 2 given a table entry, key 3 an integer, and key 4 starts over.
    switch (n % 4) {
      case 0:
        pdsPut_PCH(view, k, "replacement");
        break;
      case 1:
        pdsRemove(view, k);
        break;
      case 2:
        pdsPutTable(view, PDS_PCH, k, "entry");
        break;
      case 3:
        pdsPut_INT(view, k, 42);
        break;
    }
  }
  // The value 7 goes in the pointer argument itself, cast through intptr_t.
  pdsPutTable(view, PDS_I, "t", reinterpret_cast<const void*>(intptr_t{7}));
  ReadByKey(view, "t");
  pdsTrim(view);
  PDS* copy = pdsCopy(view, nullptr);
  pdsDelete(copy);
  pdsDelete(view);
  // After every change the copy must still equal the fuzzer's input; any write into the mapped
  // bytes traps here.
  if (size > 0 && std::memcmp(bytes, data, size) != 0) __builtin_trap();
  std::free(bytes);
  return 0;
}
