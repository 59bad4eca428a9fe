// A process-wide size in bytes that users set through an environment
// variable or a library variable: the frame limit, the budgets of frames
// still arriving and of output waiting to go out.
#ifndef KOX_SRC_CLIENT_SIZE_SETTING_H_
#define KOX_SRC_CLIENT_SIZE_SETTING_H_

#include <atomic>
#include <cstdint>

namespace kox {

// Reads a size written as decimal digits, with blanks (spaces, tabs)
// before and after them allowed and nothing else: true with the value in
// `*bytes` when it lies within low..high; false, with `*bytes` unchanged,
// for any other text, for a value outside the range and for one too large
// to hold.
bool ReadSizeText(const char* text, int64_t low, int64_t high, int64_t* bytes);

// Taken from its environment variable the first time it is asked for
// (a text that ReadSizeText does not take as a size within
// kMinSizeSetting..kMaxSizeSetting is ignored with a log line naming the
// variable, the text and the range, and the default stays), unless Set
// gave one before. Any thread: the value is one atomic word.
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
