// The library-internal C functions of kox/internal/regular_file.h.
#include "kox/internal/regular_file.h"
#include "platform/fd_file.h"
#include "platform/fs.h"

namespace plat = kox::plat;

extern "C" {

int _koxWriteRegularFile(const char* path, const void* bytes, size_t size) {
  // The bool becomes 1 or 0 for C callers; errno stays as WriteRegularFile set it.
  return plat::WriteRegularFile(path, bytes, size) ? 1 : 0;
}

int64_t _koxTakeRegularFile(const char* path, void* buffer, size_t size) {
  return plat::TakeRegularFile(path, buffer, size);
}

FILE* _koxReadRegularStream(const char* path) {
  return plat::ReadRegularStream(path, plat::AtLink::kRefuse);
}

int _koxReplaceFile(const char* from, const char* to) {
  return plat::ReplaceFile(from, to) ? 1 : 0;
}

int _koxRemoveUnlessFolder(const char* path) {
  // KindAt does not follow a link here, so a link at `path` is removed itself, never what it leads
  // to.
  plat::FileKind kind = plat::KindAt(path);
  // Returns 0 without trying a removal when nothing stands there, the path cannot be examined, or
  // it is a folder.
  if (kind == plat::FileKind::kNothing || kind == plat::FileKind::kFolder)
    return 0;
  return plat::RemoveUnlessFolder(path) ? 1 : 0;
}

int _koxClearDeadSavesIn(const char* folder) {
  return plat::ClearDeadSavesIn(folder);
}

}  // extern "C"
