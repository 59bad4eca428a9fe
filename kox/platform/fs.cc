// Platform stand-in: files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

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

bool ReplaceFile(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (std::rename(from, to) != 0) return false;
  // Make the new directory entry durable too; the replacement itself has
  // already happened, so a failure here is not reported.
  std::string dir(to);
  std::string::size_type slash = dir.find_last_of('/');
  if (slash == std::string::npos)
    dir = ".";
  else if (slash == 0)
    dir = "/";
  else
    dir.resize(slash);
  int saved = errno;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  errno = saved;
  return true;
}

}  // namespace kox::plat
