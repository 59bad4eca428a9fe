// Platform stand-in: who owns a path or the other end of a local
// connection, whether a local socket answers, and one user's lock files.
// What kind of thing a path names is platform/fd_file.h's KindAt.
#ifndef KOX_PLATFORM_OWNER_FILES_H_
#define KOX_PLATFORM_OWNER_FILES_H_

#include <string>

namespace kox::plat {

// The user who owns `path` itself (a final symbolic link is not followed);
// false when the path cannot be examined.
bool OwnerOf(const std::string& path, unsigned* uid);

// The user of the process at the other end of the connected local socket
// `fd`, as the kernel recorded it when the connection was made; false when
// `fd` is no such socket.
bool LocalPeerUser(int fd, unsigned* uid);

// What a connect to the local socket at `path` finds.
enum class LocalSocketState {
  kMissing,  // nothing at the path
  kAnswers,  // a listener (also one whose queue of connections is full)
  kRefused,  // nobody listens: a socket left behind, or not a socket
  kUnknown,  // anything else (no permission, a path that is too long, ...)
};
LocalSocketState ProbeLocalSocket(const std::string& path);

enum class FileLock {
  kHeld,        // *fd holds the lock until it is closed
  kOtherUsers,  // the path is a link or a file of another user: not used
  kBusy,        // another process held the lock all along the wait
  kFailed,      // the file cannot be made or locked (errno set)
};

// Opens the lock file `path` of `user` by the platform layer's rules
// (FdOpenOrCreate: made, mode 0600, when missing; a link there is not
// followed, nor anything but a regular file opened) and takes its
// exclusive lock, waiting up to
// `wait_ms` for another holder to let go. The lock ends with the process
// that holds it, so a holder that dies never leaves it taken.
FileLock LockUserFile(const std::string& path, unsigned user, int wait_ms,
                      int* fd);
// Lets the lock go (closes the descriptor).
void UnlockUserFile(int fd);

}  // namespace kox::plat

#endif  // KOX_PLATFORM_OWNER_FILES_H_
