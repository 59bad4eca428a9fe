// The growable text buffer.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "kox/csl.h"
#include "kox/log.h"
#include "status/status.h"

// CslBuf is only made by calloc and released by free here, never constructed or destroyed, so it
// has to stay a plain record.
static_assert(std::is_standard_layout_v<CslBuf>);

namespace kox::csl {
namespace {

// This is a new buffer's growth step. Reserve raises the step when one request needs more, and
// nothing here lowers it again, BufReset included.
constexpr uint64_t kInitialIncrease = 50000;
constexpr int kGrowthLogLevel = 3;

unsigned long Lu(uint64_t v) { return static_cast<unsigned long>(v); }

// Extends the block by the current step while keeping total == used + left + 1, where the extra
// byte holds the terminator that Commit writes. For example, total 51, used 20, left 30 and step
// 50000 give total 50051 and left 50030. On failure the old block and counts stay as they were.
KoxStatus Grow(CslBuf* buf) {
  KoxStatus status = KOX_OK;
  uint64_t wanted = buf->total + buf->increase;
  void* p = nullptr;
  // The first test catches a wrapped uint64 sum and the second a size that size_t cannot carry;
  // either leaves p null and reports out of memory.
  if (wanted >= buf->total && wanted <= SIZE_MAX) {
    p = std::realloc(buf->content, static_cast<size_t>(wanted));
  }
  if (p != nullptr) {
    buf->content = static_cast<char*>(p);
    buf->total = wanted;
    buf->left += buf->increase;
    // realloc may move the block, so the writer position is rebuilt from used.
    buf->pos = buf->content + buf->used;
  } else {
    status = KOX_OUT_OF_RESOURCES;
    std::snprintf(buf->error_text, sizeof buf->error_text,
                  "out of memory, realloc failed. total bytes allocated: %lu, "
                  "requested: %lu more",
                  Lu(buf->total), Lu(buf->increase));
    buf->last_error = status;
  }
  koxLog(kGrowthLogLevel, "cslBufMemAdd: %s (%d), total: %lu, increase: %lu",
         StatusText(status), status, Lu(buf->total), Lu(buf->increase));
  return status;
}

// Makes room for count more bytes, raising the step when one step would
// not be enough.
KoxStatus Reserve(CslBuf* buf, uint64_t count) {
  // For example, left 10, count 70000 and step 50000 make the step 70000 for all later growth,
  // leaving left at 70010.
  if (count <= buf->left) return KOX_OK;
  if (buf->increase < count) buf->increase = count;
  return Grow(buf);
}

// Needs count <= left, which Reserve gives; the terminator then lands in the byte kept past the
// left bytes.
void Commit(CslBuf* buf, uint64_t count) {
  buf->pos += count;
  buf->left -= count;
  buf->used += count;
  *buf->pos = '\0';
}

KoxStatus Append(CslBuf* buf, const void* bytes, uint64_t count) {
  KoxStatus status = Reserve(buf, count);
  if (status != KOX_OK) return status;
  // Skipping the copy lets a null bytes pointer with count 0 through, as BufStrcat allows; the
  // terminator is still written.
  if (count > 0) std::memcpy(buf->pos, bytes, static_cast<size_t>(count));
  Commit(buf, count);
  return KOX_OK;
}

}  // namespace
}  // namespace kox::csl

namespace kox::csl {

// Allocates one byte more than asked, for the terminator, which is why SIZE_MAX is refused. *buf
// is set only on success.
KoxStatus BufInit(CslBuf** buf, size_t initial_length) {
  if (buf == nullptr) return KOX_INVALID_ARGUMENT;
  if (initial_length == SIZE_MAX) return KOX_OUT_OF_RESOURCES;
  CslBuf* b = static_cast<CslBuf*>(std::calloc(1, sizeof(CslBuf)));
  if (b == nullptr) return KOX_OUT_OF_RESOURCES;
  b->content = static_cast<char*>(std::calloc(initial_length + 1, 1));
  if (b->content == nullptr) {
    std::free(b);
    return KOX_OUT_OF_RESOURCES;
  }
  b->total = initial_length + 1;
  b->left = initial_length;
  b->used = 0;
  b->increase = kox::csl::kInitialIncrease;
  b->pos = b->content;
  b->error_text_size = sizeof b->error_text;
  b->last_error = KOX_OK;
  *buf = b;
  return KOX_OK;
}

// Nulling *buf makes a second kill harmless.
KoxStatus BufKill(CslBuf** buf) {
  if (buf == nullptr) return KOX_INVALID_ARGUMENT;
  if (*buf != nullptr) {
    std::free((*buf)->content);
    std::free(*buf);
    *buf = nullptr;
  }
  return KOX_OK;
}

// Empties the text but keeps the block, the total and the growth step.
KoxStatus BufReset(CslBuf* buf) {
  if (buf == nullptr) return KOX_INVALID_ARGUMENT;
  buf->content[0] = '\0';
  buf->error_text[0] = '\0';
  buf->used = 0;
  buf->left = buf->total - 1;
  buf->pos = buf->content;
  buf->last_error = KOX_OK;
  return KOX_OK;
}

// Grows by the current step whether or not room is needed.
KoxStatus BufMemAdd(CslBuf* buf) {
  if (buf == nullptr) return KOX_INVALID_ARGUMENT;
  return kox::csl::Grow(buf);
}

// Bytes go in as given, NULs included, though the content read as a C string stops at the first
// one.
KoxStatus BufStrcat(CslBuf* buf, const void* bytes, size_t count) {
  if (buf == nullptr || (bytes == nullptr && count > 0)) {
    return KOX_INVALID_ARGUMENT;
  }
  return kox::csl::Append(buf, bytes, count);
}

// Returns the formatted length even when nothing could be appended; a failed growth shows only in
// last_error.
int VaBufSnprintf(CslBuf* buf, const char* format, va_list args) {
  if (buf == nullptr) return KOX_INVALID_ARGUMENT;
  if (format == nullptr) return -1;
  va_list again;
  // The first vsnprintf consumes args, so the second pass needs this copy.
  va_copy(again, args);
  int n = std::vsnprintf(buf->scratch, sizeof buf->scratch, format, args);
  if (n < 0) {
    n = -1;
  } else if (static_cast<size_t>(n) < sizeof buf->scratch) {
    kox::csl::Append(buf, buf->scratch, std::strlen(buf->scratch));
  } else if (kox::csl::Reserve(buf, static_cast<uint64_t>(n)) == KOX_OK) {
    // Too long for the scratch: format straight into the content instead of
    // cutting the text. Only what precedes a NUL is kept.
    std::vsnprintf(buf->pos, static_cast<size_t>(n) + 1, format, again);
    kox::csl::Commit(buf, strnlen(buf->pos, static_cast<size_t>(n)));
  }
  va_end(again);
  buf->scratch[0] = '\0';
  return n;
}

KoxStatus BufLog(CslBuf* buf, int level) {
  if (buf == nullptr) return KOX_INVALID_ARGUMENT;
  int current = 0;
  // Nothing is printed when the value koxLogInfo gives is below level; the counters print cut to
  // 32 bits.
  koxLogInfo(nullptr, &current, nullptr);
  if (current < level) return KOX_OK;
  auto u32 = [](uint64_t v) {
    return static_cast<unsigned long>(static_cast<uint32_t>(v));
  };
  koxLog(level, "buf at %p", static_cast<void*>(buf));
  koxLog(level, "\ttotal: %lu", u32(buf->total));
  koxLog(level, "\tleft: %lu", u32(buf->left));
  koxLog(level, "\tused: %lu", u32(buf->used));
  koxLog(level, "\tincrease: %lu", u32(buf->increase));
  koxLog(level, "\twriter pos: %d", static_cast<int>(buf->pos - buf->content));
  koxLog(level, "\tlast error: %s (%d)", kox::StatusText(buf->last_error),
         buf->last_error);
  koxLog(level, "\tlast error string: %s", buf->error_text);
  koxLog(level, "\tcontent: [%s] (end of content)", buf->content);
  return KOX_OK;
}

}  // namespace kox::csl
