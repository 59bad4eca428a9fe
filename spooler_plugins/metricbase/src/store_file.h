// The plug-in's file-system steps around its record files: saving a
// record file whole, clearing what saves that never finished left behind,
// keeping a file aside, and telling a damaged record file from a sound
// one. Its files are its own: none is read or written through a symbolic
// link, and only regular files are opened, so that nothing planted in the
// metrics folder leads a save or a load elsewhere or holds it. The only
// file of the plug-in that reaches the file system itself, through the
// library's platform layer (the calls kox_shared exports for that).
#ifndef METRICBASE_STORE_FILE_H_
#define METRICBASE_STORE_FILE_H_

#include "kox/pds.h"

namespace metricbase {

// Saves `pds` as the one record of a new record file (mode 0600) in place
// of `path`: written through its own descriptor under a temporary name of
// this save's own beside `path` ("<name>.new.XXXXXX"), put on disk and
// renamed over `path` (a link there is replaced, not followed), so that a
// reader sees the old file or the new one whole. 0, PDS_SAVE_NOT_MADE,
// PDS_SAVE_NOT_PLACED (kox/internal/record_file.h) or the record write's PDS_ERR_*; on failure `path` is
// unchanged and the temporary removed.
int save_record_file(const char* path, const PDS* pds);

// Removes the temporary files of saves in `folder` whose writer died (a
// save in progress keeps its own); true when the folder could be read.
bool clear_dead_saves(const char* folder);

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
