#include "store_file.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/fd_file.h"
#include "platform/fs.h"

namespace metricbase {
namespace {

namespace plat = kox::plat;

constexpr uint64_t kHeaderSize = 16;
constexpr uint64_t kRecordHeadSize = 8;
constexpr unsigned kOwnerReadWrite = 0600;

uint64_t GetLe(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads `size` bytes at `at`; false when they are not all there.
bool ReadAt(int fd, uint64_t at, unsigned char* out, uint64_t size) {
  return plat::FdSeek(fd, static_cast<int64_t>(at), plat::SeekFrom::kStart) ==
             static_cast<int64_t>(at) &&
         plat::FdRead(fd, out, size) == static_cast<int64_t>(size);
}

RecordFileShape ShapeOf(int fd) {
  int64_t file_size = plat::FdSize(fd);
  if (file_size < 0) return RecordFileShape::kNotAFile;
  const uint64_t size = static_cast<uint64_t>(file_size);
  if (size <= kHeaderSize) return RecordFileShape::kNoData;
  unsigned char bytes[kHeaderSize];
  if (!ReadAt(fd, 0, bytes, sizeof bytes)) return RecordFileShape::kDamaged;
  uint64_t pos = GetLe(bytes, 8);
  uint64_t count = GetLe(bytes + 8, 8);
  if (pos < kHeaderSize || pos > size) return RecordFileShape::kDamaged;
  // Every record takes at least its head, so the walk ends after at most
  // size / 8 steps whatever the count claims.
  for (; count > 0; --count) {
    unsigned char head[kRecordHeadSize];
    if (size - pos < kRecordHeadSize || !ReadAt(fd, pos, head, sizeof head))
      return RecordFileShape::kDamaged;
    pos += kRecordHeadSize;
    uint64_t record_size = GetLe(head + 4, 4);
    if (record_size > size - pos) return RecordFileShape::kDamaged;
    pos += record_size;
  }
  return pos == size ? RecordFileShape::kSound : RecordFileShape::kDamaged;
}

}  // namespace

PdsFile* create_record_file(const char* path) {
  int fd = plat::FdCreateFresh(path, kOwnerReadWrite);
  if (fd < 0) return nullptr;
  // The record file must be the file just made: had anything taken its
  // place in between, the record would go where it leads.
  PdsFile* file = pdsFileOpen(path);
  if (file == nullptr || !plat::FdSameFile(fd, file->fd)) {
    pdsFileClose(file);
    plat::FdRemoveOpened(path, fd);
    file = nullptr;
  }
  plat::FdClose(fd);
  return file;
}

bool flush_file_to_disk(const char* path) {
  int fd = plat::FdOpenExisting(path, false, plat::AtLink::kRefuse);
  if (fd < 0) return false;
  bool ok = plat::FdSync(fd);
  return plat::FdClose(fd) && ok;
}

bool replace_file(const char* from, const char* to) {
  return plat::ReplaceFile(from, to);
}

bool keep_file_aside(const char* path, const char* suffix) {
  if (path == nullptr || suffix == nullptr) return false;
  std::string aside = std::string(path) + suffix;
  return replace_file(path, aside.c_str());
}

bool remove_left_file(const char* path) {
  plat::FileKind kind = plat::KindAt(path);
  if (kind == plat::FileKind::kNothing || kind == plat::FileKind::kFolder)
    return false;
  return plat::RemoveUnlessFolder(path);
}

RecordFileShape inspect_record_file(const char* path) {
  int fd = plat::FdOpenExisting(path, false, plat::AtLink::kRefuse);
  if (fd < 0) {
    return errno == ENOENT ? RecordFileShape::kMissing
                           : RecordFileShape::kNotAFile;
  }
  RecordFileShape shape = ShapeOf(fd);
  plat::FdClose(fd);
  return shape;
}

}  // namespace metricbase
