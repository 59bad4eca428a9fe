// Platform stand-in: files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/fd_file.h"
#include "platform/platform.h"

namespace kox::plat {

bool FlushToDisk(std::FILE* stream) {
  if (stream == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (std::fflush(stream) != 0) return false;
  return ::fsync(::fileno(stream)) == 0;
}

bool ReplaceFile(const char* from, const char* to) noexcept {
  if (from == nullptr || to == nullptr) {
    errno = EINVAL;
    return false;
  }
  // The directory's name is made before the rename: once the new file is
  // in place, nothing may fail and report the replacement as not made.
  std::string dir;
  try {
    dir = to;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  std::string::size_type slash = dir.find_last_of('/');
  if (slash == std::string::npos)
    dir = ".";
  else if (slash == 0)
    dir = "/";
  else
    dir.resize(slash);
  if (std::rename(from, to) != 0) return false;
  // Make the new directory entry durable too; the replacement itself has
  // already happened, so a failure here is not reported.
  int saved = errno;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  errno = saved;
  return true;
}

bool FdIsOwnFile(int fd, bool owner_only, std::string* why) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    *why = "not owned by this user";
  } else if (owner_only && (st.st_mode & 077) != 0) {
    *why = "readable or writable by others (mode must be 0600)";
  } else if ((st.st_mode & 022) != 0) {
    *why = "writable by others";
  } else {
    return true;
  }
  return false;
}

bool ReadPrivateFile(const char* path, std::size_t limit, std::string* out,
                     std::string* why) {
  out->clear();
  // Looked at before it is opened: a FIFO, device or folder there is
  // refused by its type, never opened.
  int fd = FdOpenExisting(path, false, AtLink::kRefuse);
  if (fd < 0) {
    *why = errno == EINVAL || errno == EISDIR ? "not a regular file"
                                              : std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = false;
  if (!FdIsOwnFile(fd, true, why)) {
    // *why says which rule the file breaks.
  } else if (::fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
  } else if (static_cast<unsigned long long>(st.st_size) > limit) {
    *why = "too large";
  } else {
    ok = true;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        *why = std::strerror(errno);
        ok = false;
        break;
      }
      out->append(buffer, static_cast<std::size_t>(n));
      if (out->size() > limit) {
        *why = "too large";
        ok = false;
        break;
      }
    }
    ::explicit_bzero(buffer, sizeof buffer);
  }
  ::close(fd);
  if (!ok) {
    ::explicit_bzero(out->data(), out->size());
    out->clear();
  }
  return ok;
}

bool WritePrivateFile(const char* path, const void* bytes, std::size_t size) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return false;
  }
  // Written once in a while (when the file is made): the dead writers'
  // temporaries go first.
  return FdWriteReplacing(path, bytes, size, S_IRUSR | S_IWUSR,
                          DeadSaves::kClear);
}

bool FdStillNamed(int fd, const char* path) {
  struct stat open_file, named;
  return path != nullptr && ::fstat(fd, &open_file) == 0 &&
         ::lstat(path, &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

bool FdTryLock(int fd) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0;
}

bool RestrictToOwner(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  // Through a descriptor of the regular file itself: a link at the name
  // is not followed to restrict whatever it leads to.
  int fd = FdOpenExisting(path, false, AtLink::kRefuse);
  if (fd < 0) return false;
  bool ok = FdSetMode(fd, S_IRUSR | S_IWUSR);
  int error = errno;
  FdClose(fd);
  errno = error;
  return ok;
}

}  // namespace kox::plat
