/*
 * Reads a byte size from an environment variable once: ReadSizeText accepts only blank-padded
 * decimal digits within a range, FromEnvironment keeps the fallback and logs when it rejects the
 * text, and FirstGet stores the result unless Set already stored a value.
 */
#include "client/size_setting.h"

#include <cstdint>
#include <cstdlib>

#include "kox/log.h"

namespace kox {

bool ReadSizeText(const char* text, int64_t low, int64_t high, int64_t* bytes) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const char* p = text;
  while (blank(*p)) ++p;
  if (*p < '0' || *p > '9') return false;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const int digit = *p - '0';
    // This is checked before multiplying, so the largest value accepted is INT64_MAX itself.
    if (value > (INT64_MAX - digit) / 10) return false;  // would overflow
    value = value * 10 + digit;
  }
  while (blank(*p)) ++p;
  if (*p != '\0' || value < low || value > high) return false;
  *bytes = value;
  return true;
}

int64_t SizeSetting::FirstGet() {
  int64_t expected = 0;
  // This only replaces 0, so a value from Set wins; concurrent first reads may each consult the
  // environment.
  bytes_.compare_exchange_strong(expected, FromEnvironment(),
                                 std::memory_order_relaxed);
  return bytes_.load(std::memory_order_relaxed);
}

int64_t SizeSetting::FromEnvironment() const {
  int64_t bytes = fallback_;
  if (const char* text = std::getenv(variable_);
      text != nullptr && *text != '\0' &&
      !ReadSizeText(text, kMinSizeSetting, kMaxSizeSetting, &bytes)) {
    koxLog(0, "%s '%s' ignored: not a size from %lld to %lld bytes", variable_,
           text, static_cast<long long>(kMinSizeSetting),
           static_cast<long long>(kMaxSizeSetting));
  }
  return bytes;
}

}  // namespace kox
