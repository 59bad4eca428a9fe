// Feeds one text to the string helpers: wildcard translation (into an output
// of exactly the documented bound) and matching, expansion, tokenising and
// the converters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kox/csl.h"

namespace {

char* Lookup(const char* name) {
  static char value[] = "$v\\$";
  return name[0] == 'a' ? value : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::strlen(text.c_str()));  // up to the first NUL

  char* out = static_cast<char*>(std::malloc(2 * text.size() + 3));
  cslPatternToRegExp(text.c_str(), out);
  if (std::strlen(out) > 2 * text.size() + 2) std::abort();
  std::free(out);
  // Matching is kept short so that backtracking stays quick.
  if (text.size() <= 64) cslMatchRegExp(text.c_str(), text.c_str());

  std::free(cslStrExpand(text.c_str(), Lookup));
  cslTblFree(cslStrTokTable(text.c_str(), size, ",; \t"));
  cslStrToSec(text.c_str());
  cslIsNumeric(text.c_str());
  int value = size >= 4
                  ? static_cast<int>(data[0] | data[1] << 8 | data[2] << 16 |
                                     static_cast<unsigned>(data[3]) << 24)
                  : 0;
  cslConvertBase(value, size > 0 ? data[size - 1] % 20 - 2 : 10);
  return 0;
}
