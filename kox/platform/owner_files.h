// Platform stand-in: what kind of thing a path names, and who owns a path
// or the other end of a local connection.
#ifndef KOX_PLATFORM_OWNER_FILES_H_
#define KOX_PLATFORM_OWNER_FILES_H_

#include <string>

namespace kox::plat {

enum class PathKind { kMissing, kFile, kOther };

// What `path` names (kOther also for a path that cannot be examined).
PathKind KindOf(const std::string& path);

// The user who owns `path` itself (a final symbolic link is not followed);
// false when the path cannot be examined.
bool OwnerOf(const std::string& path, unsigned* uid);

// The user of the process at the other end of the connected local socket
// `fd`, as the kernel recorded it when the connection was made; false when
// `fd` is no such socket.
bool LocalPeerUser(int fd, unsigned* uid);

}  // namespace kox::plat

#endif  // KOX_PLATFORM_OWNER_FILES_H_
