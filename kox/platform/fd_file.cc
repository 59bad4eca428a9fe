// Platform stand-in: files used through a descriptor.
#include "platform/fd_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kox/internal/regular_file.h"

namespace kox::plat {

int FdOpen(const char* path, bool truncate) {
  if (path == nullptr) return -1;
  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  if (truncate) flags |= O_TRUNC;
  int fd;
  do {
    fd = ::open(path, flags, S_IRUSR | S_IWUSR);
  } while (fd < 0 && errno == EINTR);
  return fd;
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

int FdOpenRegular(const char* path, bool write) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // No O_TRUNC here: only a file found to be a regular one is emptied.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
              (write ? O_WRONLY | O_CREAT : O_RDONLY);
  int fd;
  do {
    fd = ::open(path, flags,
                S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENXIO) errno = EINVAL;  // a FIFO without reader, a socket
    return -1;
  }
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0)
    error = errno;
  else if (S_ISDIR(st.st_mode))
    error = EISDIR;
  else if (!S_ISREG(st.st_mode))
    error = EINVAL;
  else if (write && !FdTruncate(fd, 0))
    error = errno;
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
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
  int fd = FdOpenRegular(path, true);
  if (fd < 0) return false;
  int64_t written = FdWrite(fd, bytes, size);
  int error = errno;
  bool closed = FdClose(fd);
  if (written != static_cast<int64_t>(size)) {
    errno = written < 0 ? error : ENOSPC;
    return false;
  }
  return closed;
}

int64_t TakeRegularFile(const char* path, void* buffer, size_t size) {
  int fd = FdOpenRegular(path, false);
  if (fd < 0) return -1;
  int64_t read = FdRead(fd, buffer, size);
  int error = errno;
  FdRemoveOpened(path, fd);
  FdClose(fd);
  errno = error;
  return read;
}

}  // namespace kox::plat
