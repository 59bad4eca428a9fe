// Dumps bytes from outside, read as a PDS, into the log: every line stays
// within the bytes, and nesting stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kox/log.h"
#include "kox/pds.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A log on standard output is never moved aside; its lines are dropped.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  if (koxLogSet("stdout", "fuzz", 9, 0) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PDS* pds = pdsSet(data, size);
  if (pds == nullptr) return 0;
  koxLogPds(pds, "fuzz", 1, size & 1);
  pdsDelete(pds);
  return 0;
}
