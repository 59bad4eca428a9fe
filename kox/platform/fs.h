// Platform stand-in: files.
#ifndef KOX_PLATFORM_FS_H_
#define KOX_PLATFORM_FS_H_

#include <cstddef>
#include <cstdio>
#include <string>

namespace kox::plat {

// Writes what the stream still buffers and asks the system to put the
// file's bytes on disk. false (errno set) when either step fails.
bool FlushToDisk(std::FILE* stream);

// Puts the file `from` in place of `to` in one step: a reader sees either
// the old `to` or the new one, never neither; `to` need not exist. The
// directory entry is then flushed to disk as well. false (errno set) when
// the replacement failed (ENOMEM when there was no memory to name the
// directory); `from` is left in place then.
bool ReplaceFile(const char* from, const char* to) noexcept;

// Reads a whole file that only its owner may read or write: a regular file
// (no symbolic link) owned by the effective user, with no permission bits
// for group or others, of at most `limit` bytes. false with a short reason
// in *why (never the file's contents) otherwise.
bool ReadPrivateFile(const char* path, std::size_t limit, std::string* out,
                     std::string* why);

// Whether the open file `fd` is the user's own, as ReadPrivateFile wants
// its file: a regular file owned by the effective user that nobody else
// may write, and with `owner_only` that nobody else may read either. false
// with a short reason in *why otherwise.
bool FdIsOwnFile(int fd, bool owner_only, std::string* why);

// Writes `size` bytes as the whole new content of `path`, readable and
// writable by the owner only, through a temporary file of this writer's
// own beside it (FdWriteReplacing; temporaries that earlier writers of
// `path` left when they died are removed first), which then replaces
// `path` in one step (a reader never sees half a file, a link at `path` is
// replaced, not written through, and of two writers at once the last one
// wins whole). false (errno set) when any step failed; `path` is unchanged
// then and no temporary file is left behind.
bool WritePrivateFile(const char* path, const void* bytes, std::size_t size);

// Whether `path` itself (a link there is not followed) still names the file
// open as `fd`: false when another file or nothing stands there now (the
// file was renamed or removed meanwhile) or it cannot be looked at.
bool FdStillNamed(int fd, const char* path);

// Takes the exclusive advisory lock of the file open as `fd` without
// waiting. The lock is one for every process that opens the file; it is
// held by an opening (the descriptors an open made, and their copies in
// children of a fork), not by a process, and goes when the opening's last
// descriptor is closed. false (errno EWOULDBLOCK when another opening
// holds it).
bool FdTryLock(int fd);

// Restricts an existing regular file to its owner (read and write); a
// link at `path` is not followed. false (errno set) when that failed.
bool RestrictToOwner(const char* path);

}  // namespace kox::plat

#endif  // KOX_PLATFORM_FS_H_
