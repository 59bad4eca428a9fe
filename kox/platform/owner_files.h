// Platform stand-in: files that only their owner may read (settings that
// hold keys), and what kind of thing a path names.
#ifndef KOX_PLATFORM_OWNER_FILES_H_
#define KOX_PLATFORM_OWNER_FILES_H_

#include <string>

namespace kox::plat {

enum class PathKind { kMissing, kFile, kOther };

// What `path` names (kOther also for a path that cannot be examined).
PathKind KindOf(const std::string& path);

// Creates `path` empty with mode 0600, or gives an existing file that mode,
// so that whatever is written into it next is never readable by others.
// false (errno set) on failure.
bool PrepareOwnerOnlyFile(const std::string& path);

// Gives `path` mode 0600; false (errno set) on failure.
bool SetOwnerOnly(const std::string& path);

}  // namespace kox::plat

#endif  // KOX_PLATFORM_OWNER_FILES_H_
