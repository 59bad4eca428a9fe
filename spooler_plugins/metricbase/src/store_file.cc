#include "store_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace metricbase {
namespace {

constexpr uint64_t kHeaderSize = 16;
constexpr uint64_t kRecordHeadSize = 8;

uint64_t GetLe(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool FsyncPath(const char* path, int flags) {
  int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

}  // namespace

bool flush_file_to_disk(const char* path) {
  return path != nullptr && FsyncPath(path, O_RDONLY);
}

bool replace_file(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return false;
  if (std::rename(from, to) != 0) return false;
  std::filesystem::path folder = std::filesystem::path(to).parent_path();
  if (folder.empty()) folder = ".";
  FsyncPath(folder.c_str(), O_RDONLY | O_DIRECTORY);  // best effort
  return true;
}

bool keep_file_aside(const char* path, const char* suffix) {
  if (path == nullptr || suffix == nullptr) return false;
  std::string aside = std::string(path) + suffix;
  return replace_file(path, aside.c_str());
}

RecordFileShape inspect_record_file(const char* path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return RecordFileShape::kMissing;
  if (!std::filesystem::is_regular_file(status))
    return RecordFileShape::kNotAFile;
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return RecordFileShape::kNotAFile;
  if (size <= kHeaderSize) return RecordFileShape::kNoData;
  std::ifstream in(path, std::ios::binary);
  unsigned char bytes[kHeaderSize];
  if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes))
    return RecordFileShape::kDamaged;
  uint64_t pos = GetLe(bytes, 8);
  uint64_t count = GetLe(bytes + 8, 8);
  if (pos < kHeaderSize || pos > size) return RecordFileShape::kDamaged;
  // Every record takes at least its head, so the walk ends after at most
  // size / 8 steps whatever the count claims.
  for (; count > 0; --count) {
    unsigned char head[kRecordHeadSize];
    if (size - pos < kRecordHeadSize ||
        !in.seekg(static_cast<std::streamoff>(pos)) ||
        !in.read(reinterpret_cast<char*>(head), sizeof head))
      return RecordFileShape::kDamaged;
    pos += kRecordHeadSize;
    uint64_t record_size = GetLe(head + 4, 4);
    if (record_size > size - pos) return RecordFileShape::kDamaged;
    pos += record_size;
  }
  return pos == size ? RecordFileShape::kSound : RecordFileShape::kDamaged;
}

}  // namespace metricbase
