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
#include <string>

namespace kox::plat {

enum class SeekFrom { kStart, kEnd };

// Where the name itself is a symbolic link: kRefuse opens nothing there
// (ELOOP), kFollow opens what the link leads to. Links among the folders
// of a path are always followed: whoever names the path names its folders.
enum class AtLink { kRefuse, kFollow };

// Opens the existing file `path` only when it is a regular file, for
// reading (with `write`, for reading and writing), in binary mode and not
// inherited by child processes. What stands at the name (with kFollow,
// what a link there leads to) is taken first without being opened
// (O_PATH) and looked at, and only a regular file is opened, that very
// file: a FIFO or device is refused by its type without being opened, also
// one given the name in between, so nothing is created, emptied, waited on
// or set going. Where the process list (/proc) is not mounted, the name is
// opened again and the open must reach the file looked at; a name given to
// another file in between is looked at again, up to eight times. -1 with
// errno set: ENOENT when nothing is
// there (with kFollow also a link that leads nowhere), ELOOP for a link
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

// A new whole content of the file at a name, written under a temporary
// name of its writer's own beside it and then put in its place in one
// step. The temporary is "<name>.new.XXXXXX" (a name too long to take that
// suffix within NAME_MAX gives only its first NAME_MAX - 11 bytes to it),
// where the six characters are the ones that its inode and the whole name
// of the file saved give, its mark. It is made without a name in the
// folder, locked by its writer (who holds the lock until it is renamed or
// removed), given the new file's permission bits (and owner and group,
// when they are kept), and only then linked at its marked name, replacing
// nothing: a writer that dies before that leaves nothing. Where the file
// system or kernel has no unnamed files (or cannot link one), it is
// created exclusively without following a link under six random letters
// and digits, locked, and renamed to its mark without replacing anything;
// a writer that dies in between leaves a file without the mark, which no
// clean-up removes. So two writers of one file never meet: each renames its
// own whole file over the name, and the last rename wins. A writer that
// dies later leaves its temporary, unlocked, until ClearDeadSaves removes
// it; the mark tells it from a person's file of the same shape
// ("app.cfg.new.backup").
struct NewFile {
  // The temporary, open for reading and writing: the caller writes the
  // content here, and closes it itself (a stream made of it closes it) or
  // leaves that to NewFilePlace and NewFileDrop. Set it to -1 once closed.
  int fd = -1;
  int held = -1;     // holds the lock until NewFilePlace or NewFileDrop
  std::string temp;  // the temporary's name
};

// The permission bits, owner and group the new file gets.
enum class NewRights {
  kFresh,  // `mode`, as the umask leaves it; owned by the writer
  // Those of the regular file that stands at the name (a link there is
  // followed), exactly, owner and group included; kFresh when there is
  // none. Failing to give them fails the start.
  kKeep,
};

// Starts a new content of `path`: makes and locks its temporary and opens
// it (out->fd). false (errno set; nothing left behind, out->temp the name
// last tried) when it could not be made, given its rights, or locked.
bool NewFileStart(const char* path, unsigned mode, NewRights rights,
                  NewFile* out);
// Puts what was written on disk and renames the temporary over `path` (a
// link at `path` is replaced, never written through), then lets the lock
// go. false (errno set) when a step failed: `path` is unchanged then and
// the temporary removed.
bool NewFilePlace(NewFile* file, const char* path);
// Drops the new content: removes the temporary (while the name still
// names it) and lets the lock go. Nothing for a NewFile never started.
void NewFileDrop(NewFile* file);

// Removes the temporaries of saves of `path` whose writer died: regular
// files of this user with one name at "<name>.new.XXXXXX" beside it that
// carry the mark of a temporary made for `path` (and at "<name>.new", the
// name every save used before) whose lock can be taken, while the name
// still names the file locked. A live writer's temporary, a name of that
// shape without the mark (a person's own file, a temporary of another file,
// `path` itself), another user's file and anything but a regular file stay.
// Reads the folder once. The count removed, or -1 (errno set) when the
// folder cannot be read.
int ClearDeadSaves(const char* path);
// The same for the saves of every file in `folder` (any "*.new.XXXXXX"
// that carries the mark for the file its name starts with, or for a file
// of the folder whose longer name starts that way), for a folder that only
// the program's own files live in.
int ClearDeadSavesIn(const char* folder);

// What a whole-file save does first about the temporaries that earlier
// saves of the same file left when their writer died.
enum class DeadSaves {
  kClear,  // removes them (ClearDeadSaves): for a file saved once a run
  kLeave,  // leaves them to the file's owner, which clears its folder
};

// Writes `size` bytes as the whole new content of `path` through a
// NewFile (with `mode` as the umask leaves it). false (errno set) when a
// step failed; `path` is unchanged then and no temporary is left. With
// `failed_temp`, the temporary's name is put there when it could not be
// made (and left as it is when a later step failed).
bool FdWriteReplacing(const char* path, const void* bytes, size_t size,
                      unsigned mode, DeadSaves dead,
                      std::string* failed_temp = nullptr);

// Writes `size` bytes as the whole new content of `path` (the permission
// the umask leaves) when nothing or a regular file stands there: ELOOP for
// a link, EISDIR for a folder, EINVAL for any other kind of file, and
// nothing at `path` is changed then. Dead saves of `path` are cleared
// first. false (errno set) when the file could not be written whole.
bool WriteRegularFile(const char* path, const void* bytes, size_t size);

// Reads up to `size` bytes of the regular file `path` (a link is not
// followed, errno as FdOpenExisting sets it), then removes it (when the
// name still names the file that was read). The count read, or -1 (errno
// set) when the file could not be opened or read.
int64_t TakeRegularFile(const char* path, void* buffer, size_t size);

// What stands at `path` itself (a link is not followed); with kFollow,
// what a link there leads to. kNothing when nothing can be looked at
// there: errno then tells why (ENOENT when nothing is there, otherwise the
// path could not be examined, which is not the same as missing).
enum class FileKind { kNothing, kRegular, kFolder, kLink, kOther };
FileKind KindAt(const char* path, AtLink links = AtLink::kRefuse);

// A stream over `fd` with the stdio `mode` ("r", "w", "a+" ...) that the
// descriptor's access allows; closing the stream closes `fd`. nullptr
// (errno set) when none could be made: `fd` is closed then too. For -1
// (a failed open) nullptr, errno left as that open set it.
std::FILE* FdStream(int fd, const char* mode);

// FdOpenExisting for reading, as a stream ("rb"); nullptr (errno set as
// FdOpenExisting sets it) when it did not open.
std::FILE* ReadRegularStream(const char* path, AtLink links);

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
