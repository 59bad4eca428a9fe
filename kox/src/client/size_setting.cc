#include "client/size_setting.h"

#include <cstdlib>

#include "kox/log.h"

namespace kox {

int64_t SizeSetting::FirstGet() {
  int64_t expected = 0;
  bytes_.compare_exchange_strong(expected, FromEnvironment(),
                                 std::memory_order_relaxed);
  return bytes_.load(std::memory_order_relaxed);
}

int64_t SizeSetting::FromEnvironment() const {
  int64_t bytes = fallback_;
  if (const char* text = std::getenv(variable_);
      text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end != nullptr && *end == '\0' && value >= kMinSizeSetting) {
      bytes = value;
    } else {
      koxLog(0, "%s '%s' ignored: not a size of at least %ld", variable_,
             text, static_cast<long>(kMinSizeSetting));
    }
  }
  return bytes;
}

}  // namespace kox
