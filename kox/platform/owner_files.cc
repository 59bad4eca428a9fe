#include "platform/owner_files.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

namespace kox::plat {

PathKind KindOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? PathKind::kMissing : PathKind::kOther;
  return S_ISREG(st.st_mode) ? PathKind::kFile : PathKind::kOther;
}

bool OwnerOf(const std::string& path, unsigned* uid) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  *uid = static_cast<unsigned>(st.st_uid);
  return true;
}

bool LocalPeerUser(int fd, unsigned* uid) {
  struct ucred cred = {};
  socklen_t size = sizeof cred;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
      size != sizeof cred) {
    return false;
  }
  *uid = static_cast<unsigned>(cred.uid);
  return true;
}

}  // namespace kox::plat
