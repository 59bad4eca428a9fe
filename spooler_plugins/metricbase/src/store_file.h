// The plug-in's file-system steps around its record files: putting a
// written file on disk, putting it in place of the old one in one step,
// and telling a damaged record file from a sound one. The only file of the
// plug-in that calls the operating system directly.
#ifndef METRICBASE_STORE_FILE_H_
#define METRICBASE_STORE_FILE_H_

namespace metricbase {

// Asks the system to put the bytes of the file at `path` on disk; false
// when the file cannot be opened or flushed.
bool flush_file_to_disk(const char* path);

// Renames `from` over `to` (which need not exist; it is never removed
// first, so a reader sees the old file or the new one), then flushes the
// folder entry. false when the rename failed; `from` stays then.
bool replace_file(const char* from, const char* to);

// Moves the file at `path` to `path` + `suffix`, replacing an older file of
// that name. false when it could not be moved.
bool keep_file_aside(const char* path, const char* suffix);

enum class RecordFileShape {
  kMissing,   // nothing at the path
  kNotAFile,  // a folder or other non-regular file
  kNoData,    // a header at most: nothing a load could lose
  kSound,     // header and counted records fill the file exactly
  kDamaged,   // anything else: records that do not fit, bytes left over
};

// The shape of the PDS record file at `path`, read without changing it.
RecordFileShape inspect_record_file(const char* path);

}  // namespace metricbase

#endif  // METRICBASE_STORE_FILE_H_
