// The exported configuration file interface and sections in a PDS.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "cfg/cfg_handle.h"
#include "cfg/cfg_pds.h"
#include "cfg/cfg_tree.h"
#include "kox/cfg.h"
#include "kox/internal/c_boundary.h"

namespace cfg = kox::cfg;
using kox::CBoundary;
using kox::PointerBoundary;

extern "C" {

// ---- Handle -----------------------------------------------------------------

CfgHandle* cfgOpen(const char* path, int read_only) {
  // A null path returns null before the boundary is entered. Any nonzero read_only opens the file
  // for reading only. Otherwise OpenFile first checks that the path can be written, and clears the
  // temporaries that dead saves of it left behind.
  if (path == nullptr) return nullptr;
  return PointerBoundary<CfgHandle>(
      __func__, [&] { return cfg::OpenFile(path, read_only != 0); });
}

// CloseFile releases the handle whether its save succeeds, fails or throws. The handle must
// therefore not be used after this call, even when the call returns 0.
int cfgClose(CfgHandle* handle) {
  if (handle == nullptr) return 0;
  return CBoundary(__func__, 0, 0,
                   [&] { return cfg::CloseFile(handle) ? 1 : 0; });
}

// Returns 1 without writing when nothing changed since the last save. Returns 0 for a read-only
// handle.
int cfgSync(CfgHandle* handle) {
  if (handle == nullptr) return 0;
  return CBoundary(__func__, 0, 0,
                   [&] { return cfg::SyncFile(handle) ? 1 : 0; });
}

// The new path replaces the old one before the read-only test. A read-only handle therefore
// returns 0 but keeps pointing at the new path afterwards.
int cfgSaveAs(CfgHandle* handle, const char* path) {
  if (handle == nullptr || path == nullptr) return 0;
  return CBoundary(__func__, 0, 0,
                   [&] { return cfg::SaveFileAs(handle, path) ? 1 : 0; });
}

// ---- Reading keys -----------------------------------------------------------

char* cfgKeyRead(CfgHandle* handle, const char* section, const char* key) {
  // There is no null test here, because FindKey returns null for a null handle, section or key. An
  // empty value still gives an empty string here, unlike cfgKeyReadStr. The result is malloc'd
  // text that the caller frees.
  return PointerBoundary<char>(__func__, [&]() -> char* {
    const CfgKey* found = cfg::FindKey(handle, section, key);
    return found != nullptr ? cfg::CopyText(found->value) : nullptr;
  });
}

char* cfgKeyReadStr(CfgHandle* handle, const char* section, const char* key,
                    const char* def) {
  return PointerBoundary<char>(__func__, [&]() -> char* {
    // Present treats an empty value as missing, so "key=" yields a copy of def. If def is also
    // null, the result is null.
    const std::string* value = cfg::Present(handle, section, key);
    if (value != nullptr) return cfg::CopyText(*value);
    return def != nullptr ? cfg::CopyText(def) : nullptr;
  });
}

int cfgKeyReadInt(CfgHandle* handle, const char* section, const char* key,
                  int def) {
  return CBoundary(__func__, def, def, [&] {
    const std::string* value = cfg::Present(handle, section, key);
    if (value == nullptr) return def;
    // Text without leading digits reads as 0 here, not as def. For example, "abc" gives 0 and
    // "12abc" gives 12. A value such as "99999999999" clamps to INT_MAX.
    long n = cfg::ReadLong(*value);
    return static_cast<int>(std::clamp<long>(n, INT_MIN, INT_MAX));
  });
}

long cfgKeyReadLong(CfgHandle* handle, const char* section, const char* key,
                    long def) {
  return CBoundary(__func__, def, def, [&] {
    const std::string* value = cfg::Present(handle, section, key);
    if (value == nullptr) return def;
    // The file format's long is 32 bits wide: larger numbers read as its
    // limits, the same on every platform.
    long n = cfg::ReadLong(*value);
    // Where long is itself 32 bits, this clamp changes nothing.
    return std::clamp<long>(n, INT32_MIN, INT32_MAX);
  });
}

double cfgKeyReadDouble(CfgHandle* handle, const char* section, const char* key,
                        double def) {
  return CBoundary(__func__, def, def, [&] {
    const std::string* value = cfg::Present(handle, section, key);
    // Only a missing or empty key gives def. Text that is not a number reads as 0.0.
    return value != nullptr ? cfg::ReadDouble(*value) : def;
  });
}

int cfgKeyReadYesNo(CfgHandle* handle, const char* section, const char* key,
                    int def) {
  return CBoundary(__func__, def, def, [&] {
    const std::string* value = cfg::Present(handle, section, key);
    if (value == nullptr) return def;
    // Any present value other than IsYes's words gives 0, never def. That holds for "no" as much
    // as for unreadable text.
    return cfg::IsYes(*value) ? 1 : 0;
  });
}

// ---- Writing keys -----------------------------------------------------------

int cfgKeyWrite(CfgHandle* handle, const char* section, const char* key,
                const char* value) {
  // A null key creates the section and marks the handle dirty without writing any key. A key of
  // kKeyLimit characters or more is refused.
  return CBoundary(__func__, 0, 0, [&] {
    return cfg::WriteKey(handle, section, key, value) ? 1 : 0;
  });
}

int cfgKeyWriteInt(CfgHandle* handle, const char* section, const char* key,
                   int value) {
  return CBoundary(__func__, 0, 0, [&] {
    // The int widens to long and is written in decimal, the same way as cfgKeyWriteLong.
    return cfg::WriteInteger(handle, section, key, value) ? 1 : 0;
  });
}

int cfgKeyWriteLong(CfgHandle* handle, const char* section, const char* key,
                    long value) {
  return CBoundary(__func__, 0, 0, [&] {
    return cfg::WriteInteger(handle, section, key, value) ? 1 : 0;
  });
}

int cfgKeyWriteDouble(CfgHandle* handle, const char* section, const char* key,
                      double value) {
  return CBoundary(__func__, 0, 0, [&] {
    // The value is written in fixed notation with six decimals, so 0.1 is stored as "0.100000".
    return cfg::WriteDouble(handle, section, key, value) ? 1 : 0;
  });
}

int cfgKeyDelete(CfgHandle* handle, const char* section, const char* key) {
  if (handle == nullptr || section == nullptr || key == nullptr) return 0;
  return CBoundary(__func__, 0, 0, [&] {
    return cfg::DeleteKey(handle, section, key) ? 1 : 0;
  });
}

int cfgKeyRename(CfgHandle* handle, const char* section, const char* old_key,
                 const char* new_key) {
  // Fails when old_key is absent from the section, or when new_key already names a key there.
  if (handle == nullptr || section == nullptr || old_key == nullptr ||
      new_key == nullptr)
    return 0;
  return CBoundary(__func__, 0, 0, [&] {
    return cfg::RenameKey(handle, section, old_key, new_key) ? 1 : 0;
  });
}

int cfgListWrite(CfgHandle* handle, const char* section, const char* prefix,
                 CslTable values) {
  // values must end with a null entry. The keys become prefix_0, prefix_1 and so on, and they
  // replace every key the section had.
  if (handle == nullptr || section == nullptr || prefix == nullptr ||
      values == nullptr)
    return 0;
  return CBoundary(__func__, 0, 0, [&] {
    return cfg::WriteList(handle, section, prefix, values) ? 1 : 0;
  });
}

// ---- Lists ------------------------------------------------------------------

CslTable cfgKeyList(CfgHandle* handle, const char* section) {
  if (handle == nullptr || section == nullptr) return nullptr;
  // Returns null both for a missing section and for a section without keys.
  return PointerBoundary<char*>(__func__,
                                [&] { return cfg::KeyNames(handle, section); });
}

CslTable cfgListRead(CfgHandle* handle, const char* section) {
  if (handle == nullptr || section == nullptr) return nullptr;
  // The values come in the same order as the names from cfgKeyList, so the two tables line up row
  // by row.
  return PointerBoundary<char*>(
      __func__, [&] { return cfg::KeyValues(handle, section); });
}

CslTable cfgSectionList(CfgHandle* handle, const char* section, int recursive) {
  if (handle == nullptr) return nullptr;
  return PointerBoundary<char*>(__func__, [&] {
    // Any nonzero recursive counts as true.
    return cfg::SectionNames(handle, section, recursive != 0);
  });
}

// ---- Sections ---------------------------------------------------------------

int cfgSectionExist(CfgHandle* handle, const char* path) {
  return CBoundary(__func__, 0, 0, [&] {
    return cfg::_cfgDSSecFind(handle, path) != nullptr ? 1 : 0;
  });
}

int cfgSectionDelete(CfgHandle* handle, const char* path) {
  if (handle == nullptr || path == nullptr) return 0;
  return CBoundary(__func__, 0, 0,
                   [&] { return cfg::DeleteSection(handle, path) ? 1 : 0; });
}

int cfgSectionRename(CfgHandle* handle, const char* path,
                     const char* new_name) {
  if (handle == nullptr || path == nullptr || new_name == nullptr) return 0;
  return CBoundary(__func__, 0, 0, [&] {
    return cfg::RenameSection(handle, path, new_name) ? 1 : 0;
  });
}

int cfgSectionMoveLast(CfgHandle* handle, const char* path) {
  if (handle == nullptr || path == nullptr) return 0;
  return CBoundary(__func__, 0, 0,
                   [&] { return cfg::MoveSectionLast(handle, path) ? 1 : 0; });
}

int cfgSectionCopy(CfgHandle* handle, const char* source, const char* target) {
  if (handle == nullptr || source == nullptr || target == nullptr) return 0;
  return CBoundary(__func__, 0, 0, [&] {
    return cfg::CopySection(handle, source, target) ? 1 : 0;
  });
}

// ---- Sections in a PDS ------------------------------------------------------

PDS* koxSection2PDS(const char* path, const char* section, PDS* pds) {
  if (path == nullptr) return nullptr;
  return PointerBoundary<PDS>(
      __func__, [&] { return cfg::SectionsToPds(path, section, pds); });
}

KoxStatus koxPDS2section(const char* path, PDS* pds) {
  if (pds == nullptr) return KOX_INVALID_ARGUMENT;
  // Only this call returns a KoxStatus rather than 1 or 0. A null pds gives KOX_INVALID_ARGUMENT
  // before the boundary; the boundary's two fallback statuses are KOX_OUT_OF_RESOURCES and
  // KOX_ERROR.
  return CBoundary<KoxStatus>(__func__, KOX_OUT_OF_RESOURCES, KOX_ERROR,
                              [&] { return cfg::PdsToSections(path, pds); });
}

}  // extern "C"
