/*
 * Answers ownership and liveness questions with direct system calls: lstat for a path's owner,
 * SO_PEERCRED for a connected local socket's peer, and a throwaway non-blocking connect whose
 * errno classifies a local socket path. LockUserFile opens or makes the file through
 * FdOpenOrCreate, checks the owner of the open descriptor, then retries a non-blocking flock in 10
 * ms steps; the lock lives on that descriptor, so UnlockUserFile only closes it.
 */
#include "platform/owner_files.h"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/fd_file.h"

namespace kox::plat {

bool OwnerOf(const std::string& path, unsigned* uid) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  *uid = static_cast<unsigned>(st.st_uid);
  return true;
}

bool LocalPeerUser(int fd, unsigned* uid) {
  struct ucred cred = {};
  socklen_t size = sizeof cred;
  // A reply the kernel filled only in part fails the size check, so *uid is written only from a
  // whole record.
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
      size != sizeof cred) {
    return false;
  }
  *uid = static_cast<unsigned>(cred.uid);
  return true;
}

LocalSocketState ProbeLocalSocket(const std::string& path) {
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path as long as the field is reported
  // kUnknown rather than cut short.
  if (path.empty() || path.size() >= sizeof address.sun_path)
    return LocalSocketState::kUnknown;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return LocalSocketState::kUnknown;
  int rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&address),
                     sizeof address);
  // errno is taken before close, which could change it.
  int error = rc == 0 ? 0 : errno;
  ::close(fd);
  switch (error) {
    case 0:
    case EAGAIN:  // a full queue: someone listens
      return LocalSocketState::kAnswers;
    case ECONNREFUSED:
      return LocalSocketState::kRefused;
    case ENOENT:
      return LocalSocketState::kMissing;
    default:
      return LocalSocketState::kUnknown;
  }
}

FileLock LockUserFile(const std::string& path, unsigned user, int wait_ms,
                      int* fd) {
  *fd = -1;
  int file = FdOpenOrCreate(path.c_str(), 0600, false);
  if (file < 0) {
    int error = errno;
    // A link, anything but a regular file, or a file of another user
    // (also where the folder forbids opening it: a shared temporary
    // folder).
    unsigned owner = 0;
    if (error == ELOOP || error == EINVAL ||
        (OwnerOf(path, &owner) && owner != user))
      return FileLock::kOtherUsers;
    errno = error;
    return FileLock::kFailed;
  }
  struct stat st;
  // Ownership is checked again on the descriptor itself, so the answer is about the file actually
  // opened even if the path was replaced after the open.
  if (::fstat(file, &st) != 0 || static_cast<unsigned>(st.st_uid) != user) {
    FdClose(file);
    return FileLock::kOtherUsers;
  }
  // Waits in steps: a lock is seldom held for more than a few of them.
  constexpr int kStepMs = 10;
  // The limit is checked after each try, so wait_ms 25 tries at 0, 10, 20 and 30 ms (four tries,
  // three sleeps), and wait_ms 0 or less tries once.
  for (int waited = 0;; waited += kStepMs) {
    if (::flock(file, LOCK_EX | LOCK_NB) == 0) {
      *fd = file;
      return FileLock::kHeld;
    }
    int error = errno;
    // An interrupted flock is retried like a held lock; any other error ends the wait.
    if (error != EWOULDBLOCK && error != EINTR) {
      FdClose(file);
      errno = error;
      return FileLock::kFailed;
    }
    if (waited >= wait_ms) break;
    struct timespec step = {0, kStepMs * 1000000L};
    ::nanosleep(&step, nullptr);
  }
  FdClose(file);
  return FileLock::kBusy;
}

void UnlockUserFile(int fd) { FdClose(fd); }

}  // namespace kox::plat
