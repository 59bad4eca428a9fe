// Platform stand-in: files used through a descriptor, for formats that are
// read and rewritten in place (positioned reads and writes, truncation).
#ifndef KOX_PLATFORM_FD_FILE_H_
#define KOX_PLATFORM_FD_FILE_H_

#include <cstddef>
#include <cstdint>

namespace kox::plat {

enum class SeekFrom { kStart, kEnd };

// Opens `path` for reading and writing in binary mode, creating it when
// missing with read and write permission for the owner only; the descriptor
// is not inherited by child processes. `truncate` empties the file.
// Returns the descriptor, or -1 (a folder at `path` fails too).
int FdOpen(const char* path, bool truncate);
// Moves the position; the position reached, or -1.
int64_t FdSeek(int fd, int64_t offset, SeekFrom from);
// Reads up to `size` bytes at the position, going on after short reads
// until the end of the file; the bytes read, or -1 on an error.
int64_t FdRead(int fd, void* buffer, size_t size);
// Writes `size` bytes at the position; the bytes written (fewer when the
// device or a limit refused the rest), or -1 on an error.
int64_t FdWrite(int fd, const void* buffer, size_t size);
// Cuts the file (or extends it with zeros) to `size` bytes.
bool FdTruncate(int fd, int64_t size);
// The file's size, or -1.
int64_t FdSize(int fd);
// Closes the descriptor (nothing for -1); false when the system reported an
// error, which can be the late failure of an earlier write.
bool FdClose(int fd);

// Opens `path` only when it is a regular file: a symbolic link at `path` is
// not followed, and a FIFO or device is not waited on. For reading the
// file must exist; for writing it is created when missing (permission as
// the umask leaves it) and emptied. Returns the descriptor (not inherited
// by child processes), or -1 with errno set: ENOENT when nothing is there,
// ELOOP for a link, EISDIR for a folder, EINVAL for any other kind of file;
// nothing at `path` is changed then.
int FdOpenRegular(const char* path, bool write);
// Removes the directory entry `path` if it still names the file open as
// `fd`; false (errno set) when it does not or the removal failed.
bool FdRemoveOpened(const char* path, int fd);

}  // namespace kox::plat

#endif  // KOX_PLATFORM_FD_FILE_H_
