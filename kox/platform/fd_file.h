// Platform stand-in: files used through a descriptor, for formats that are
// read and rewritten in place (positioned reads and writes, truncation),
// and the way every file the library and its programs make is opened: a
// file they keep themselves is never read or written through a symbolic
// link, a file made anew is created exclusively under its name, and
// nothing opened here waits on a FIFO or a device.
#ifndef KOX_PLATFORM_FD_FILE_H_
#define KOX_PLATFORM_FD_FILE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kox::plat {

enum class SeekFrom { kStart, kEnd };

// Where the name itself is a symbolic link: kRefuse opens nothing there
// (ELOOP), kFollow opens what the link leads to. Links among the folders
// of a path are always followed: whoever names the path names its folders.
enum class AtLink { kRefuse, kFollow };

// Opens the existing file `path` only when it is a regular file, for
// reading (with `write`, for reading and writing), in binary mode and not
// inherited by child processes. What stands at the name (with kFollow,
// what a link there leads to) is looked at first, and only a regular file
// is opened: a FIFO or device is refused by its type without being opened,
// so nothing is created, emptied, waited on or set going. The open must
// reach the file looked at; a name given to another file in between is
// looked at once more. -1 with errno set: ENOENT when nothing is there
// (with kFollow also a link that leads nowhere), ELOOP for a link
// (kRefuse), EISDIR for a folder, EINVAL for any other kind of file (and
// for a name that changed again).
int FdOpenExisting(const char* path, bool write, AtLink links);

// Why FdOpenOrCreate (below) refused an existing file at its name, in
// words for a log line ("belongs to another user", "has more than one
// link"); nullptr for an errno that is no such refusal.
const char* KeptFileRefusal(int error);

// Opens a file that is kept and changed in place (a record file, a log):
// an existing regular file at `path` is opened for reading and writing,
// never through a link, and only when it is the effective user's and has
// no other name; a missing one is created with `mode` (as the umask leaves
// it), exclusively, so that nothing planted at the name meanwhile is
// written through (the file made is the caller's own, whoever owns the
// folder). `append` makes every write go to the end. -1 with errno as
// FdOpenExisting (kRefuse) gives it, EPERM for a file another user owns,
// EMLINK for a file with a second hard link, or the creation's (where the
// system's own EPERM, a file it keeps from being written, is EACCES).
int FdOpenOrCreate(const char* path, unsigned mode, bool append);

// Makes `path` a new empty file, open for reading and writing: whatever
// stands at the name is removed first (a file, a link, a FIFO; a folder
// is left and gives EISDIR), then the file is created exclusively without
// following a link, with `mode` as the umask leaves it. Meant for names a
// program owns (temporary names of saves, files it writes whole). -1 with
// errno set; EEXIST when something took the name again in between.
int FdCreateFresh(const char* path, unsigned mode);

// Writes `size` bytes as the whole new content of `path`: they go to
// `temp`, made by FdCreateFresh with `mode`, put on disk, and `temp` then
// replaces `path` in one step (a link at `path` is replaced, never written
// through). false (errno set) when a step failed; `path` is unchanged then
// and `temp` removed. A null `temp` stands for "<path>.new".
bool FdWriteReplacing(const char* path, const char* temp, const void* bytes,
                      size_t size, unsigned mode);

// What stands at `path` itself (a link is not followed).
enum class FileKind { kNothing, kRegular, kFolder, kLink, kOther };
FileKind KindAt(const char* path);

// A stream over `fd` with the stdio `mode` ("r", "w", "a+" ...) that the
// descriptor's access allows; closing the stream closes `fd`. nullptr
// (errno set) when none could be made: `fd` is closed then too. For -1
// (a failed open) nullptr, errno left as that open set it.
std::FILE* FdStream(int fd, const char* mode);

// FdOpenExisting for reading, as a stream ("rb"); nullptr (errno set as
// FdOpenExisting sets it) when it did not open.
std::FILE* ReadRegularStream(const char* path, AtLink links);

// True when the two descriptors are open on the same file.
bool FdSameFile(int a, int b);
// Asks the system to put the file's bytes on disk.
bool FdSync(int fd);
// Sets the file's permission bits.
bool FdSetMode(int fd, unsigned mode);
// Removes `path` when it is anything but a folder (a link itself, never
// what it leads to). True when the name is free afterwards.
bool RemoveUnlessFolder(const char* path);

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

// Removes the directory entry `path` if it still names the file open as
// `fd`; false (errno set) when it does not or the removal failed.
bool FdRemoveOpened(const char* path, int fd);

}  // namespace kox::plat

#endif  // KOX_PLATFORM_FD_FILE_H_
