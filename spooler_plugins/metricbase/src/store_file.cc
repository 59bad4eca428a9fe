/*
 * Wraps the library's platform file calls for the plug-in's record files, and checks a record
 * file's layout before a load. inspect_record_file opens the path as a regular stream, and ShapeOf
 * walks it. The layout is a 16-byte header giving the offset of the first record and a record
 * count, then records that each start with an 8-byte head whose last four bytes give the body
 * length. All of these numbers are read little-endian.
 */
#include "store_file.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kox/internal/record_file.h"
#include "kox/internal/regular_file.h"

namespace metricbase {
namespace {

constexpr uint64_t kHeaderSize = 16;
constexpr uint64_t kRecordHeadSize = 8;

// Little-endian: the bytes 0x10, 0, 0, 0 read with bytes 4 give 16.
uint64_t GetLe(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads `size` bytes at `at`; false when they are not all there.
bool ReadAt(std::FILE* f, uint64_t at, unsigned char* out, uint64_t size) {
  // A short read, including one past the end of the file, reports false.
  return ::fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0 &&
         std::fread(out, 1, size, f) == size;
}

RecordFileShape ShapeOf(std::FILE* f) {
  // Measures the file by seeking to its end and asking for the offset there.
  if (::fseeko(f, 0, SEEK_END) != 0) return RecordFileShape::kNotAFile;
  off_t file_size = ::ftello(f);
  if (file_size < 0) return RecordFileShape::kNotAFile;
  const uint64_t size = static_cast<uint64_t>(file_size);
  // A file of 16 bytes or fewer cannot hold a record.
  if (size <= kHeaderSize) return RecordFileShape::kNoData;
  unsigned char bytes[kHeaderSize];
  if (!ReadAt(f, 0, bytes, sizeof bytes)) return RecordFileShape::kDamaged;
  uint64_t pos = GetLe(bytes, 8);
  uint64_t count = GetLe(bytes + 8, 8);
  // The first record must start after the header and inside the file.
  if (pos < kHeaderSize || pos > size) return RecordFileShape::kDamaged;
  // Every record takes at least its head, so the walk ends after at most
  // size / 8 steps whatever the count claims.
  for (; count > 0; --count) {
    unsigned char head[kRecordHeadSize];
    // Checked before reading, so size - pos never wraps below zero.
    if (size - pos < kRecordHeadSize || !ReadAt(f, pos, head, sizeof head))
      return RecordFileShape::kDamaged;
    pos += kRecordHeadSize;
    uint64_t record_size = GetLe(head + 4, 4);
    // Compared with the bytes left instead of added to pos first, so a huge length cannot overflow
    // pos.
    if (record_size > size - pos) return RecordFileShape::kDamaged;
    pos += record_size;
  }
  // Example: a 40-byte file with offset 16 and count 2, whose heads at 16 and 32 give lengths 8
  // and 0, ends at 40 and is sound; one more trailing byte makes it damaged.
  return pos == size ? RecordFileShape::kSound : RecordFileShape::kDamaged;
}

}  // namespace

int save_record_file(const char* path, const PDS* pds) {
  return _pdsFileSave(path, pds);
}

bool clear_dead_saves(const char* folder) {
  // A negative count from the library means the folder could not be read.
  return _koxClearDeadSavesIn(folder) >= 0;
}

bool keep_file_aside(const char* path, const char* suffix) {
  if (path == nullptr || suffix == nullptr) return false;
  std::string aside = std::string(path) + suffix;
  // A nonzero result from the library call counts as moved.
  return _koxReplaceFile(path, aside.c_str()) != 0;
}

bool remove_left_file(const char* path) {
  // Likewise, a nonzero result counts as removed.
  return _koxRemoveUnlessFolder(path) != 0;
}

RecordFileShape inspect_record_file(const char* path) {
  std::FILE* f = _koxReadRegularStream(path);
  if (f == nullptr) {
    // Any failure to open other than a missing entry is reported as not a file.
    return errno == ENOENT ? RecordFileShape::kMissing
                           : RecordFileShape::kNotAFile;
  }
  RecordFileShape shape = ShapeOf(f);
  // The stream is closed before the shape is returned, whatever the shape is.
  std::fclose(f);
  return shape;
}

}  // namespace metricbase
