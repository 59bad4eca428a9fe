// A process-wide size in bytes that users set through an environment
// variable or a library variable: the frame limit, the budgets of frames
// still arriving and of output waiting to go out.
#ifndef KOX_SRC_CLIENT_SIZE_SETTING_H_
#define KOX_SRC_CLIENT_SIZE_SETTING_H_

#include <atomic>
#include <cstdint>

namespace kox {

// Taken from its environment variable the first time it is asked for
// (a text that is not a whole number of at least kMinSizeSetting bytes is
// ignored with a log line), unless Set gave one before. Any thread: the
// value is one atomic word.
class SizeSetting {
 public:
  static constexpr int64_t kMinSizeSetting = 1024;
  static constexpr int64_t kMaxSizeSetting = int64_t{1} << 40;

  constexpr SizeSetting(const char* variable, int64_t fallback)
      : variable_(variable), fallback_(fallback) {}
  SizeSetting(const SizeSetting&) = delete;
  SizeSetting& operator=(const SizeSetting&) = delete;

  int64_t Get() {
    const int64_t bytes = bytes_.load(std::memory_order_relaxed);
    return bytes != 0 ? bytes : FirstGet();
  }

  // False (and no change) outside kMinSizeSetting..kMaxSizeSetting.
  bool Set(int64_t bytes) {
    if (bytes < kMinSizeSetting || bytes > kMaxSizeSetting) return false;
    bytes_.store(bytes, std::memory_order_relaxed);
    return true;
  }

 private:
  int64_t FirstGet();
  int64_t FromEnvironment() const;

  const char* variable_;
  int64_t fallback_;
  std::atomic<int64_t> bytes_{0};  // 0: not read yet
};

}  // namespace kox

#endif  // KOX_SRC_CLIENT_SIZE_SETTING_H_
