// A growable byte buffer for encoding element data: small encodings stay on
// the stack, larger ones go to malloc'ed memory. Never throws; a failed
// growth is remembered and reported by ok().
#ifndef KOX_SRC_PDS_SCRATCH_H_
#define KOX_SRC_PDS_SCRATCH_H_

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kox {

class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (data_ != inline_) std::free(data_);
  }

  // Room for `extra` more bytes at end(); false when out of memory.
  bool Reserve(size_t extra) noexcept {
    if (!ok_) return false;
    if (capacity_ - size_ >= extra) return true;
    size_t want = capacity_ * 2;
    if (want - size_ < extra) want = size_ + extra;
    char* fresh = static_cast<char*>(
        data_ == inline_ ? std::malloc(want) : std::realloc(data_, want));
    if (fresh == nullptr) {
      ok_ = false;
      return false;
    }
    if (data_ == inline_) std::memcpy(fresh, inline_, size_);
    data_ = fresh;
    capacity_ = want;
    return true;
  }
  bool Append(const void* bytes, size_t n) noexcept {
    if (!Reserve(n)) return false;
    if (n > 0) std::memcpy(data_ + size_, bytes, n);
    size_ += n;
    return true;
  }
  bool AppendByte(char c) noexcept { return Append(&c, 1); }

  char* end() noexcept { return data_ + size_; }
  void Grow(size_t n) noexcept { size_ += n; }
  const char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool ok() const noexcept { return ok_; }

 private:
  char inline_[512];
  char* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = sizeof(inline_);
  bool ok_ = true;
};

}  // namespace kox

#endif  // KOX_SRC_PDS_SCRATCH_H_
