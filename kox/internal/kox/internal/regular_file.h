// Small files read and written whole through the platform layer, for the
// project's own programs, which link kox_static into themselves. Not part
// of the public interface and not exported from kox_shared.
#ifndef KOX_INTERNAL_REGULAR_FILE_H_
#define KOX_INTERNAL_REGULAR_FILE_H_

#include <cstddef>
#include <cstdint>

namespace kox::plat {

// Only a regular file at `path` is used: a symbolic link there is not
// followed and a FIFO or device is not waited on. On failure errno tells
// why: ENOENT when nothing is there, ELOOP for a link, EISDIR for a folder,
// EINVAL for any other kind of file; nothing at `path` is changed then.

// Writes `size` bytes as the whole new content of `path` (the permission
// the umask leaves): they go to `path` + ".new", made anew (whatever stood
// at that name is removed first), which then replaces `path` in one step.
// false (errno set) when the file could not be written whole; `path` is
// unchanged then and no ".new" file is left.
bool WriteRegularFile(const char* path, const void* bytes, size_t size);

// Reads up to `size` bytes of the file `path`, then removes it (when the
// name still names the file that was read). The count read, or -1 (errno
// set) when the file could not be opened or read.
int64_t TakeRegularFile(const char* path, void* buffer, size_t size);

}  // namespace kox::plat

#endif  // KOX_INTERNAL_REGULAR_FILE_H_
