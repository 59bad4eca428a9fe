// The plug-in's file-system steps around its record files: making a
// temporary record file anew, putting a written file on disk, putting it
// in place of the old one in one step, and telling a damaged record file
// from a sound one. Its files are its own: none is read or written through
// a symbolic link, and only regular files are opened, so that nothing
// planted in the metrics folder leads a save or a load elsewhere or holds
// it. The only file of the plug-in that reaches the file system itself
// (through the library's platform layer).
#ifndef METRICBASE_STORE_FILE_H_
#define METRICBASE_STORE_FILE_H_

#include "kox/pds.h"

namespace metricbase {

// Makes `path` a new, empty record file (mode 0600) and opens it: whatever
// stood at the name is removed first (a folder stays, and nothing opens),
// and the file is created exclusively, so a link planted there is never
// written through. nullptr when it could not be made.
PdsFile* create_record_file(const char* path);

// Asks the system to put the bytes of the regular file at `path` (not a
// link) on disk; false when it cannot be opened or flushed.
bool flush_file_to_disk(const char* path);

// Renames `from` over `to` (which need not exist; it is never removed
// first, so a reader sees the old file or the new one; a link at `to` is
// replaced, not followed), then flushes the folder entry. false when the
// rename failed; `from` stays then.
bool replace_file(const char* from, const char* to);

// Moves the file at `path` to `path` + `suffix`, replacing an older file of
// that name. false when it could not be moved.
bool keep_file_aside(const char* path, const char* suffix);

// Removes whatever stands at `path` but a folder (a link itself, never what
// it leads to); true when something was removed.
bool remove_left_file(const char* path);

enum class RecordFileShape {
  kMissing,   // nothing at the path
  kNotAFile,  // a link, a folder or other non-regular file
  kNoData,    // a header at most: nothing a load could lose
  kSound,     // header and counted records fill the file exactly
  kDamaged,   // anything else: records that do not fit, bytes left over
};

// The shape of the PDS record file at `path`, read without changing it and
// without following a link there.
RecordFileShape inspect_record_file(const char* path);

}  // namespace metricbase

#endif  // METRICBASE_STORE_FILE_H_
