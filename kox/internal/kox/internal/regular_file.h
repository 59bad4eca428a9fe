// Files of the project's own programs and plug-ins, opened and written by
// the platform layer's rules (a link at a file's own name is not followed,
// a FIFO or device is not waited on, a file is written whole under a
// temporary name of its own and renamed into place). kox_shared keeps the
// platform layer to itself, so that its process state exists once: these
// few calls are exported from it (and are in kox_static as well) under
// library-internal names, for the programs and plug-ins that need them.
// Not part of the public interface.
#ifndef KOX_INTERNAL_REGULAR_FILE_H_
#define KOX_INTERNAL_REGULAR_FILE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(__GNUC__) || defined(__clang__)
#define KOX_FILES_API __attribute__((visibility("default")))
#else
#define KOX_FILES_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Only a regular file at `path` is used: a symbolic link there is not
// followed and a FIFO or device is not waited on. On failure errno tells
// why: ENOENT when nothing is there, ELOOP for a link, EISDIR for a folder,
// EINVAL for any other kind of file; nothing at `path` is changed then.

// Writes `size` bytes as the whole new content of `path` (the permission
// the umask leaves): they go to a temporary file of this writer's own
// beside it ("<name>.new.XXXXXX"), which then replaces `path` in one step;
// temporaries that earlier writers of `path` left when they died are
// removed first. 1 when written; 0 (errno set) when the file could not be
// written whole: `path` is unchanged then and no temporary is left.
KOX_FILES_API int _koxWriteRegularFile(const char* path, const void* bytes,
                                       size_t size);

// Reads up to `size` bytes of the file `path`, then removes it (when the
// name still names the file that was read). The count read, or -1 (errno
// set) when the file could not be opened or read.
KOX_FILES_API int64_t _koxTakeRegularFile(const char* path, void* buffer,
                                          size_t size);

// The regular file `path` opened for reading as a stream ("rb"); NULL
// (errno set) when it did not open.
KOX_FILES_API FILE* _koxReadRegularStream(const char* path);

// Renames `from` over `to` in one step (a link at `to` is replaced, not
// followed) and puts the folder entry on disk. 1, or 0 (errno set; `from`
// stays).
KOX_FILES_API int _koxReplaceFile(const char* from, const char* to);

// Removes whatever stands at `path` but a folder (a link itself, never
// what it leads to). 1 when something was removed, else 0.
KOX_FILES_API int _koxRemoveUnlessFolder(const char* path);

// Removes the temporary files that saves in `folder` left when their
// writer died ("<name>.new.XXXXXX" regular files of this user that carry
// the mark a save gives its temporary and whose writer no longer holds
// them); those of live writers, and files that only have that shape,
// stay. For a folder
// only the program's own files live in. The count removed, or -1 (errno
// set) when the folder cannot be read.
KOX_FILES_API int _koxClearDeadSavesIn(const char* folder);

#ifdef __cplusplus
}
#endif

#endif  // KOX_INTERNAL_REGULAR_FILE_H_
