// Reads one configuration text into a PDS of sections and prints the result
// in its one-line form and as a dump. An input starting with 0x01 is taken
// as raw PDS bytes instead, to feed the text forms broken elements.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "charset/charset.h"
#include "kox/charset.h"
#include "kox/pds.h"
#include "kox/pds_text.h"
#include "pdstext/pds_text.h"

namespace {

void Print(PDS* pds) {
  static char line[256];
  pds2strbuf(pds, line, sizeof(line));
  static std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink != nullptr) kox::pdstext::Dump(pds, sink);
  std::free(pdsExpand(pds, "$a \\$b $/a $time $", "?"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Key lines go through the charset conversion, from Windows-1252 when
  // they are not UTF-8; no log is open, so nothing is printed.
  static const bool ready = [] {
    kox::charset::SetLocaleNameSource([] { return std::string("xx.1252"); });
    const CharsetSettings utf8 = {"UTF-8", 0, 0};
    return koxCharsetSet(&utf8) == 0;
  }();
  (void)ready;
  if (size == 0) return 0;
  if (data[0] == 0x01) {
    PDS* pds = pdsMap(nullptr, data + 1, size - 1);
    if (pds != nullptr) Print(pds);
    pdsDelete(pds);
    return 0;
  }
  std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (file == nullptr) return 0;
  PDS* pds = nullptr;
  if (kox::pdstext::CfgRead(file, static_cast<long>(size), &pds) == 0) {
    Print(pds);
  }
  pdsDelete(pds);
  std::fclose(file);
  return 0;
}
