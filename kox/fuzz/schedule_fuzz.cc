// Feeds one text to the schedule reader at a fixed time: any text gives a
// time or -1, within the text and without looping.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kox/timer.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // "yearday" prints its candidates; keep the fuzzer's output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  kox::plat::SetFixedClock(int64_t{1718006820} * 1000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  time_t next = koxNextTime(text.c_str());
  // A result is never before now, except that none is -1.
  if (next != -1 && next < kox::plat::Now()) {
    // "interval" may give the base itself only when it is now or later.
    std::abort();
  }
  return 0;
}
