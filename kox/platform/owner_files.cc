#include "platform/owner_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kox::plat {

PathKind KindOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? PathKind::kMissing : PathKind::kOther;
  return S_ISREG(st.st_mode) ? PathKind::kFile : PathKind::kOther;
}

bool PrepareOwnerOnlyFile(const std::string& path) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

bool SetOwnerOnly(const std::string& path) {
  return ::chmod(path.c_str(), 0600) == 0;
}

}  // namespace kox::plat
