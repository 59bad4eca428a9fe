// Platform stand-in: files.
#ifndef KOX_PLATFORM_FS_H_
#define KOX_PLATFORM_FS_H_

#include <cstdio>

namespace kox::plat {

// Writes what the stream still buffers and asks the system to put the
// file's bytes on disk. false (errno set) when either step fails.
bool FlushToDisk(std::FILE* stream);

// Puts the file `from` in place of `to` in one step: a reader sees either
// the old `to` or the new one, never neither; `to` need not exist. The
// directory entry is then flushed to disk as well. false (errno set) when
// the replacement failed; `from` is left in place then.
bool ReplaceFile(const char* from, const char* to);

}  // namespace kox::plat

#endif  // KOX_PLATFORM_FS_H_
