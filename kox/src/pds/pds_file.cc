// The PDS record file: a 16-byte header {offset of the oldest unread record,
// unread count} and records {flag, size, PDS bytes}, all little-endian.
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kox/internal/record_file.h"
#include "pds/pds.h"
#include "platform/fd_file.h"

namespace kox {
namespace {

constexpr uint64_t kHeaderSize = 16;
constexpr unsigned kOwnerReadWrite = 0600;
constexpr uint64_t kRecordHeadSize = 8;

void PutLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void PutLe64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetLe32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t GetLe64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::atomic<pds::FileLog> g_file_log{nullptr};

// A record file is read and appended to in place, so it is opened where it
// is and never through a link (which could lead the appends and resets to
// any file the process may write); a missing one is created for its owner.
// Only a regular file opens: a FIFO or device is refused without waiting.
// An existing file that another user owns (who could then read the records
// and put in their own) or that has a second name (written through it,
// another file would change) is refused, and the log says why.
int OpenRecordFile(const char* path) {
  int fd = plat::FdOpenOrCreate(path, kOwnerReadWrite, false);
  if (fd < 0) {
    const int error = errno;
    const char* why = plat::KeptFileRefusal(error);
    pds::FileLog log = g_file_log.load();
    if (why != nullptr && log != nullptr)
      log(0, "record file %s %s; not opened", path, why);
    errno = error;
  }
  return fd;
}

bool WriteHeader(PdsFile* file) {
  unsigned char bytes[kHeaderSize];
  PutLe64(bytes, file->header.offset);
  PutLe64(bytes + 8, file->header.count);
  return plat::FdSeek(file->fd, 0, plat::SeekFrom::kStart) == 0 &&
         plat::FdWrite(file->fd, bytes, sizeof(bytes)) ==
             static_cast<int64_t>(sizeof(bytes));
}

void FreshHeader(PdsFile* file) {
  file->header.offset = kHeaderSize;
  file->header.count = 0;
}

struct RecordHead {
  uint32_t flag;
  uint32_t size;
};

// Positions the file at the oldest unread record and reads its head.
// 0, 5 (no unread record), 8 (wrong position) or 9 (short head).
int ReadOldestHead(PdsFile* file, RecordHead* head) {
  if (file->header.count == 0) return PDS_ERR_NOT_FOUND;
  if (file->header.offset > static_cast<uint64_t>(INT64_MAX) ||
      plat::FdSeek(file->fd, static_cast<int64_t>(file->header.offset),
                   plat::SeekFrom::kStart) !=
          static_cast<int64_t>(file->header.offset))
    return PDS_ERR_WRITE;
  unsigned char bytes[kRecordHeadSize];
  if (plat::FdRead(file->fd, bytes, sizeof(bytes)) !=
      static_cast<int64_t>(sizeof(bytes)))
    return PDS_ERR_SHORT_READ;
  head->flag = GetLe32(bytes);
  head->size = GetLe32(bytes + 4);
  return 0;
}

// Clears the flag of the oldest unread record (whose head is `head`) and
// moves the header past it. On failure the file and the header in memory
// are as before (as far as the file lets itself be restored).
int MarkOldest(PdsFile* file, const RecordHead& head) {
  unsigned char bytes[kRecordHeadSize];
  PutLe32(bytes, 0);
  PutLe32(bytes + 4, head.size);
  int64_t at = static_cast<int64_t>(file->header.offset);
  if (plat::FdSeek(file->fd, at, plat::SeekFrom::kStart) != at ||
      plat::FdWrite(file->fd, bytes, sizeof(bytes)) !=
          static_cast<int64_t>(sizeof(bytes)))
    return PDS_ERR_WRITE;
  PdsFileHeader before = file->header;
  file->header.count--;
  file->header.offset += kRecordHeadSize + head.size;
  if (!WriteHeader(file)) {
    file->header = before;
    PutLe32(bytes, head.flag);
    if (plat::FdSeek(file->fd, at, plat::SeekFrom::kStart) == at)
      plat::FdWrite(file->fd, bytes, sizeof(bytes));
    return PDS_ERR_WRITE;
  }
  return 0;
}

// The end of the last record the header counts, walking from the oldest
// unread one; -1 when the counted records do not fit in the file (a damaged
// file, which is left for the reads to report).
int64_t CountedEnd(PdsFile* file, int64_t file_size) {
  uint64_t pos = file->header.offset;
  const uint64_t size = static_cast<uint64_t>(file_size);
  if (pos < kHeaderSize || pos > size) return -1;
  for (uint64_t left = file->header.count; left > 0; --left) {
    unsigned char bytes[kRecordHeadSize];
    if (size - pos < kRecordHeadSize ||
        plat::FdSeek(file->fd, static_cast<int64_t>(pos),
                     plat::SeekFrom::kStart) != static_cast<int64_t>(pos) ||
        plat::FdRead(file->fd, bytes, sizeof(bytes)) !=
            static_cast<int64_t>(sizeof(bytes)))
      return -1;
    pos += kRecordHeadSize;
    uint32_t record_size = GetLe32(bytes + 4);
    if (record_size > size - pos) return -1;
    pos += record_size;
  }
  return static_cast<int64_t>(pos);
}

// An append that was cut off (the process ended between writing a record
// and counting it in the header) leaves bytes after the last counted
// record. They are cut off, so that the next append lands where the reads
// will look for it. false when the file cannot be cut.
bool DropUncountedTail(PdsFile* file, int64_t file_size) {
  int64_t end = CountedEnd(file, file_size);
  if (end < 0 || end >= file_size) return true;
  return plat::FdTruncate(file->fd, end);
}

}  // namespace
}  // namespace kox

using kox::plat::FdSeek;
using kox::plat::SeekFrom;

namespace kox::pds {

void SetFileLog(FileLog log) { kox::g_file_log.store(log); }

PdsFile* FileOpen(const char* path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  auto* file = static_cast<PdsFile*>(std::calloc(1, sizeof(PdsFile)));
  if (file == nullptr) return nullptr;
  file->path = kox::CopyText(path, static_cast<int64_t>(std::strlen(path)));
  file->fd = file->path == nullptr ? -1 : kox::OpenRecordFile(path);
  bool ok = file->fd >= 0;
  if (ok) {
    int64_t size = kox::plat::FdSize(file->fd);
    if (size < 0) {
      ok = false;
    } else if (static_cast<uint64_t>(size) <= kox::kHeaderSize) {
      kox::FreshHeader(file);
      ok = kox::WriteHeader(file);
    } else {
      unsigned char bytes[kox::kHeaderSize];
      ok = FdSeek(file->fd, 0, SeekFrom::kStart) == 0 &&
           kox::plat::FdRead(file->fd, bytes, sizeof(bytes)) ==
               static_cast<int64_t>(sizeof(bytes));
      file->header.offset = kox::GetLe64(bytes);
      file->header.count = kox::GetLe64(bytes + 8);
      ok = ok && kox::DropUncountedTail(file, size);
    }
  }
  if (!ok) {
    kox::plat::FdClose(file->fd);
    std::free(file->path);
    std::free(file);
    return nullptr;
  }
  return file;
}

int FileSave(const char* path, const PDS* pds) {
  if (path == nullptr || pds == nullptr) return PDS_ERR_ARG;
  kox::plat::NewFile made;
  if (!kox::plat::NewFileStart(path, kox::kOwnerReadWrite,
                               kox::plat::NewRights::kFresh, &made))
    return PDS_SAVE_NOT_MADE;
  // A record file over the new file's own descriptor: nothing else can
  // have the temporary open, so it holds what was written.
  PdsFile file = {};
  file.fd = made.fd;
  kox::FreshHeader(&file);
  int rc = kox::WriteHeader(&file) ? FileWrite(&file, pds) : PDS_ERR_WRITE;
  if (rc != 0) {
    kox::plat::NewFileDrop(&made);
    return rc;
  }
  return kox::plat::NewFilePlace(&made, path) ? 0 : PDS_SAVE_NOT_PLACED;
}

void FileClose(PdsFile* file) {
  if (file == nullptr) return;
  if (file->fd >= 0) {
    kox::WriteHeader(file);
    kox::plat::FdClose(file->fd);
  }
  std::free(file->path);
  std::free(file);
}

int FileWrite(PdsFile* file, const PDS* pds) {
  if (file == nullptr || pds == nullptr || file->fd < 0)
    return PDS_ERR_ARG;
  uint64_t used = pds->buffer == nullptr ? 0 : pds->used;
  if (used > UINT32_MAX) return PDS_ERR_ARG;
  int64_t start = FdSeek(file->fd, 0, SeekFrom::kEnd);
  if (start < 0) return PDS_ERR_END;
  unsigned char head[kox::kRecordHeadSize];
  kox::PutLe32(head, 1);
  kox::PutLe32(head + 4, static_cast<uint32_t>(used));
  bool ok = kox::plat::FdWrite(file->fd, head, sizeof(head)) ==
                static_cast<int64_t>(sizeof(head)) &&
            (used == 0 ||
             kox::plat::FdWrite(file->fd, pds->buffer, used) ==
                 static_cast<int64_t>(used));
  if (ok) {
    file->header.count++;
    ok = kox::WriteHeader(file);
    if (!ok) {
      file->header.count--;
      kox::WriteHeader(file);  // best effort: the record goes below
    }
  }
  if (!ok) {
    // No partial or uncounted record may stay behind for later reads.
    kox::plat::FdTruncate(file->fd, start);
    return PDS_ERR_WRITE;
  }
  return 0;
}

int FileRead(PdsFile* file, PDS** pds, size_t* size, int mark) {
  if (file == nullptr || pds == nullptr || file->fd < 0) return PDS_ERR_ARG;
  *pds = nullptr;
  if (size != nullptr) *size = 0;
  kox::RecordHead head;
  int r = kox::ReadOldestHead(file, &head);
  if (r != 0) return r;
  if (head.flag == 0) return PDS_ERR_END;
  if (head.size == 0) {
    // An empty record delivers nothing; a marking read consumes it so that
    // the queue moves on.
    return mark != 0 ? kox::MarkOldest(file, head) : 0;
  }
  // A size that runs past the end of the file is a short read: found out
  // before any memory is given to it.
  int64_t file_size = kox::plat::FdSize(file->fd);
  if (file_size < 0) return PDS_ERR_WRITE;
  uint64_t data_at = file->header.offset + kox::kRecordHeadSize;
  if (data_at > static_cast<uint64_t>(file_size) ||
      head.size > static_cast<uint64_t>(file_size) - data_at)
    return PDS_ERR_SHORT_READ;
  PDS* made = pdsCreateSize(head.size);
  if (made == nullptr) return PDS_ERR_NO_MEMORY;
  if (kox::plat::FdRead(file->fd, made->buffer, head.size) !=
      static_cast<int64_t>(head.size)) {
    pdsDelete(made);
    return PDS_ERR_SHORT_READ;
  }
  made->used = head.size;
  made->write_end = made->buffer + head.size;
  if (mark != 0) {
    r = kox::MarkOldest(file, head);
    if (r != 0) {
      pdsDelete(made);
      return r;
    }
  }
  *pds = made;
  if (size != nullptr) *size = head.size;
  return 0;
}

int FileMarkRead(PdsFile* file) {
  if (file == nullptr || file->fd < 0) return PDS_ERR_ARG;
  kox::RecordHead head;
  int r = kox::ReadOldestHead(file, &head);
  if (r != 0) return r;
  return kox::MarkOldest(file, head);
}

int FileReset(PdsFile* file) {
  if (file == nullptr || file->path == nullptr) return -1;
  kox::plat::FdClose(file->fd);
  file->fd = kox::OpenRecordFile(file->path);
  kox::FreshHeader(file);
  if (file->fd < 0) return -1;
  if (!kox::plat::FdTruncate(file->fd, 0)) {
    kox::plat::FdClose(file->fd);
    file->fd = -1;
    return -1;
  }
  if (!kox::WriteHeader(file)) {
    kox::plat::FdClose(file->fd);
    file->fd = -1;
    return -1;
  }
  return static_cast<int>(kox::kHeaderSize);
}

int FileDump(PdsFile* file) {
  if (file == nullptr || file->fd < 0) return 1;
  int64_t file_size = kox::plat::FdSize(file->fd);
  uint64_t pos = kox::kHeaderSize;
  long number = 0;
  while (file_size >= 0 && pos + kox::kRecordHeadSize <=
                               static_cast<uint64_t>(file_size)) {
    unsigned char bytes[kox::kRecordHeadSize];
    if (FdSeek(file->fd, static_cast<int64_t>(pos), SeekFrom::kStart) !=
            static_cast<int64_t>(pos) ||
        kox::plat::FdRead(file->fd, bytes, sizeof(bytes)) !=
            static_cast<int64_t>(sizeof(bytes)))
      break;
    uint32_t flag = kox::GetLe32(bytes);
    uint32_t size = kox::GetLe32(bytes + 4);
    std::printf("[%04ld] size=%" PRIu32 " flg=%" PRIu32 " pos=%" PRIu64 "\n",
                ++number, size, flag, pos);
    pos += kox::kRecordHeadSize + size;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace kox::pds
