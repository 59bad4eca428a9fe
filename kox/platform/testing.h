// Switches of the platform layer that only tests set: they stop a save
// between its steps and choose the kind of temporary it makes, so that a
// test can kill a writer at each step and try the way taken where the
// file system has no unnamed files. Programs never include this header.
#ifndef KOX_PLATFORM_TESTING_H_
#define KOX_PLATFORM_TESTING_H_

#include <cstdint>
#include <string>

namespace kox::plat {

// The steps of NewFileStart and NewFilePlace (fd_file.h) a test may stop a
// writer at (to kill it there): the temporary made, locked, named at its
// mark (with its rights), and written whole and on disk just before it is
// renamed over the file.
enum class SaveStep { kMade, kLocked, kMarked, kWritten };
// `hook` is called at each step from then on, with the temporary's
// descriptor (nullptr: none).
using SaveStepHook = void (*)(SaveStep step, int fd);
void SetSaveStepHook(SaveStepHook hook);
// The name the temporary made as the inode `inode` for `path` carries at
// its mark.
std::string MarkedTempName(const char* path, uint64_t inode);
// false makes every temporary a named one, as where the file system has no
// unnamed files; true (the start) lets them be unnamed where it can.
void SetUnnamedTemporaries(bool on);

}  // namespace kox::plat

#endif  // KOX_PLATFORM_TESTING_H_
