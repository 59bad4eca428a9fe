// Platform stand-in: files used through a descriptor.
#include "platform/fd_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "kox/internal/regular_file.h"
#include "platform/fs.h"

namespace kox::plat {

namespace {

int OpenRetrying(const char* path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Which existing files an open takes: any regular file, or for a file the
// program keeps at its own name only one that is the effective user's and
// has no other name (another user's file, or a second name of some other
// file, is not ours to write).
enum class Adopt { kAnyRegular, kOwnSingleName };

// 0 when what `st` describes may be opened under `adopt`, else the errno
// that refuses it.
int RefusalOf(const struct stat& st, Adopt adopt) {
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (adopt == Adopt::kOwnSingleName) {
    if (st.st_uid != ::geteuid()) return EPERM;
    if (st.st_nlink > 1) return EMLINK;
  }
  return 0;
}

// Keeps `fd` when it is open on the very file `seen` described (the name
// may have been given to another file between the look and the open) and
// that file may still be opened, with `status_flags` as its status flags
// (which drops the O_NONBLOCK it was opened with); else closes it and sets
// errno (EAGAIN for another file). The descriptor or -1.
int KeepRegular(int fd, const struct stat& seen, Adopt adopt,
                int status_flags) {
  struct stat st;
  int error = ::fstat(fd, &st) != 0 ? errno
              : st.st_dev != seen.st_dev || st.st_ino != seen.st_ino
                  ? EAGAIN
                  : RefusalOf(st, adopt);
  if (error == 0 && ::fcntl(fd, F_SETFL, status_flags) != 0) error = errno;
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Looks at what stands at `path` first and opens it only when it is a
// regular file, so that no device is ever opened (opening one can act: a
// serial line raises its modem lines, a tape rewinds, a watchdog arms) and
// no FIFO waits. The open then confirms that it reached the file looked at.
int OpenExisting(const char* path, int access, AtLink links, Adopt adopt,
                 int status_flags) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Non-blocking all the same: a FIFO put at the name between the look and
  // the open is found out by its type instead of holding the caller.
  int flags = access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == AtLink::kRefuse) flags |= O_NOFOLLOW;
  // Two rounds: a name given to another file between the look and the open
  // (a save renaming its new text over it, a log moved aside) is looked at
  // once more; a name that keeps changing is refused as a changed kind.
  for (int round = 0; round < 2; ++round) {
    struct stat seen;
    int looked =
        links == AtLink::kRefuse ? ::lstat(path, &seen) : ::stat(path, &seen);
    if (looked != 0) return -1;
    if (int refused = RefusalOf(seen, adopt); refused != 0) {
      errno = refused;
      return -1;
    }
    int fd = OpenRetrying(path, flags, 0);
    if (fd < 0) {
      if (errno == ENXIO) errno = EINVAL;  // a socket, a device without driver
      // The system's own EPERM (a file kept from being written) is told
      // apart from the refusal of another user's file.
      if (errno == EPERM && adopt == Adopt::kOwnSingleName) errno = EACCES;
      return -1;
    }
    fd = KeepRegular(fd, seen, adopt, status_flags);
    if (fd >= 0 || errno != EAGAIN) return fd;
  }
  errno = EINVAL;
  return -1;
}

}  // namespace

const char* KeptFileRefusal(int error) {
  switch (error) {
    case EPERM:
      return "belongs to another user";
    case EMLINK:
      return "has more than one link";
    default:
      return nullptr;
  }
}

int FdOpenExisting(const char* path, bool write, AtLink links) {
  return OpenExisting(path, write ? O_RDWR : O_RDONLY, links,
                      Adopt::kAnyRegular, 0);
}

int FdOpenOrCreate(const char* path, unsigned mode, bool append) {
  const int status_flags = append ? O_APPEND : 0;
  // Two rounds: a name that appears or goes between the two opens is
  // looked at once more, then the caller hears of it.
  for (int round = 0; round < 2; ++round) {
    int fd = OpenExisting(path, O_RDWR, AtLink::kRefuse, Adopt::kOwnSingleName,
                          status_flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Created exclusively: the file made here is the program's own, whoever
    // the folder belongs to.
    fd = OpenRetrying(path,
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC |
                          status_flags,
                      mode);
    if (fd < 0 && errno == EPERM) errno = EACCES;
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool RemoveUnlessFolder(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  struct stat st;
  if (::lstat(path, &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return ::unlink(path) == 0 || errno == ENOENT;
}

int FdCreateFresh(const char* path, unsigned mode) {
  if (!RemoveUnlessFolder(path)) return -1;
  return OpenRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode);
}

bool FdWriteReplacing(const char* path, const char* temp, const void* bytes,
                      size_t size, unsigned mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::string beside;
  if (temp == nullptr) {
    try {
      beside = std::string(path) + ".new";
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return false;
    }
    temp = beside.c_str();
  }
  int fd = FdCreateFresh(temp, mode);
  if (fd < 0) return false;
  int64_t written = FdWrite(fd, bytes, size);
  bool ok = written == static_cast<int64_t>(size);
  if (!ok && written >= 0) errno = ENOSPC;
  ok = ok && FdSync(fd);
  int error = errno;
  if (!FdClose(fd) && ok) {
    error = errno;
    ok = false;
  }
  if (ok && ReplaceFile(temp, path)) return true;
  if (ok) error = errno;
  ::unlink(temp);
  errno = error;
  return false;
}

FileKind KindAt(const char* path) {
  struct stat st;
  if (path == nullptr || ::lstat(path, &st) != 0) return FileKind::kNothing;
  if (S_ISREG(st.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(st.st_mode)) return FileKind::kFolder;
  if (S_ISLNK(st.st_mode)) return FileKind::kLink;
  return FileKind::kOther;
}

std::FILE* FdStream(int fd, const char* mode) {
  if (fd < 0) return nullptr;  // errno is the failed open's
  std::FILE* stream = ::fdopen(fd, mode);
  if (stream == nullptr) {
    int error = errno;
    ::close(fd);
    errno = error;
  }
  return stream;
}

std::FILE* ReadRegularStream(const char* path, AtLink links) {
  return FdStream(FdOpenExisting(path, false, links), "rb");
}

bool FdSameFile(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool FdSync(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool FdSetMode(int fd, unsigned mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

int64_t FdSeek(int fd, int64_t offset, SeekFrom from) {
  off_t r = ::lseek(fd, static_cast<off_t>(offset),
                    from == SeekFrom::kStart ? SEEK_SET : SEEK_END);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

namespace {

// Moves `size` bytes with `op` (read or write), retrying after signals and
// short transfers; stops at end of file. The count moved, or -1 when the
// first call fails.
template <typename Op>
int64_t Transfer(Op op, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = op(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

int64_t FdRead(int fd, void* buffer, size_t size) {
  auto* p = static_cast<char*>(buffer);
  return Transfer([&](size_t done) { return ::read(fd, p + done, size - done); },
                  size);
}

int64_t FdWrite(int fd, const void* buffer, size_t size) {
  const auto* p = static_cast<const char*>(buffer);
  return Transfer(
      [&](size_t done) { return ::write(fd, p + done, size - done); }, size);
}

bool FdTruncate(int fd, int64_t size) {
  int r;
  do {
    r = ::ftruncate(fd, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

int64_t FdSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool FdClose(int fd) {
  if (fd < 0) return true;
  // The descriptor is gone even when close reports an error: no retry.
  return ::close(fd) == 0 || errno == EINTR;
}

bool FdRemoveOpened(const char* path, int fd) {
  struct stat open_file, named;
  if (path == nullptr || ::fstat(fd, &open_file) != 0) {
    if (path == nullptr) errno = EINVAL;
    return false;
  }
  if (::lstat(path, &named) != 0) return false;
  if (named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino) {
    errno = ESTALE;
    return false;
  }
  return ::unlink(path) == 0;
}

bool WriteRegularFile(const char* path, const void* bytes, size_t size) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  // Only a regular file is replaced; anything else at the name is left.
  switch (KindAt(path)) {
    case FileKind::kNothing:
    case FileKind::kRegular:
      break;
    case FileKind::kLink:
      errno = ELOOP;
      return false;
    case FileKind::kFolder:
      errno = EISDIR;
      return false;
    case FileKind::kOther:
      errno = EINVAL;
      return false;
  }
  return FdWriteReplacing(path, nullptr, bytes, size,
                          S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH |
                              S_IWOTH);
}

int64_t TakeRegularFile(const char* path, void* buffer, size_t size) {
  int fd = FdOpenExisting(path, false, AtLink::kRefuse);
  if (fd < 0) return -1;
  int64_t read = FdRead(fd, buffer, size);
  int error = errno;
  FdRemoveOpened(path, fd);
  FdClose(fd);
  errno = error;
  return read;
}

}  // namespace kox::plat
