// Configuration sections carried in a PDS: "__file" and the table
// "sections" of one PDS per section with keys.
#include "cfg/cfg_pds.h"

#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "cfg/cfg_handle.h"
#include "cfg/cfg_tree.h"
#include "kox/cfg.h"
#include "kox/pds.h"
#include "pds/pds.h"

namespace kox::cfg {
namespace {

constexpr const char* kFileKey = "__file";
constexpr const char* kSectionsKey = "sections";
constexpr const char* kSectionKey = "__section";

// Appends the entry of one section (when it has keys): its path, then each
// key name once with its first value. A key called "__section" would take
// the place of the path and send the entry elsewhere on its way back, so it
// does not travel.
void PutSection(PDS* pds, const CfgSection* section, const std::string& path) {
  if (section->keys.empty()) return;
  UniquePds entry(pdsCreate());
  if (entry == nullptr) return;
  pdsPut_PCH(entry.get(), kSectionKey, path.c_str());
  std::unordered_set<std::string_view> seen;
  for (const CfgKey& key : section->keys) {
    if (key.key == kSectionKey || !seen.insert(key.key).second) continue;
    pdsPut_PCH(entry.get(), key.key.c_str(), key.value.c_str());
  }
  pdsPutTable(pds, PDS_PDS, kSectionsKey, entry.get());
}

// Puts every section of root's subtree, root first with path as its path
// and the others with their full paths.
void PutTree(PDS* pds, const CfgSection* root, const std::string& path) {
  PutSection(pds, root, path);
  for (const CfgSection* s = NextInOrder(root, root); s != nullptr;
       s = NextInOrder(s, root))
    PutSection(pds, s, SectionPath(s));
}

// "__file" names the file to change only when it is an existing regular
// file: a message must never create a file. An absolute path must not hold
// a ".." step; a relative one may (robot.cfg is found as
// "../robot/robot.cfg", and its sections come back under that name).
bool AcceptableFile(std::string_view path) {
  if (path.empty()) return false;
  const bool relative = path.front() != '/' && path.front() != '\\';
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = path.size();
    if (!relative && path.substr(begin, end - begin) == "..") return false;
    begin = end + 1;
  }
  std::error_code ec;
  return std::filesystem::is_regular_file(std::string(path), ec) && !ec;
}

}  // namespace

PDS* SectionsToPds(const char* path, const char* section, PDS* pds) {
  CfgHandle* handle = OpenFile(path, true);
  if (handle == nullptr) return nullptr;
  PDS* out = pds != nullptr ? pds : pdsCreate();
  if (out == nullptr) {
    CloseFile(handle);
    return nullptr;
  }
  try {
    pdsPut_PCH(out, kFileKey, path);
    bool top = section == nullptr || section[0] == '\0' ||
               std::strcmp(section, "/") == 0;
    if (top) {
      for (const CfgSection* s = handle->sections; s != nullptr; s = s->next)
        PutTree(out, s, SectionPath(s));
    } else if (const CfgSection* s = _cfgDSSecFind(handle, section)) {
      PutTree(out, s, section);
    }
  } catch (const std::bad_alloc&) {
    // What was packed so far stays; the caller gets the PDS as it is, and
    // the file is still closed.
  }
  CloseFile(handle);
  return out;
}

KoxStatus PdsToSections(const char* path, PDS* pds) {
  std::string target;
  if (path != nullptr) {
    target = path;
  } else {
    char* named = nullptr;
    if (pdsGet_CPCH(pds, kFileKey, &named) != 0 || named == nullptr ||
        !AcceptableFile(named))
      return KOX_INVALID_ARGUMENT;
    target = named;
  }
  CfgHandle* handle = OpenFile(target.c_str(), false);
  if (handle == nullptr) return KOX_INVALID_ARGUMENT;
  for (int32_t i = 0;; ++i) {
    PDS* entry = nullptr;
    if (pdsGetTable(pds, PDS_PDS, kSectionsKey, i, &entry) != 0) break;
    char* section = nullptr;
    if (pdsGet_CPCH(entry, kSectionKey, &section) == 0 &&
        section != nullptr) {
      pdsRewind(entry);
      char* key = nullptr;
      int32_t type = 0;
      int64_t size = 0;
      char* data = nullptr;
      while (pdsGetNext(entry, &key, &type, &size, &data) == 0) {
        if (key == nullptr || std::strcmp(key, kSectionKey) == 0) continue;
        // The element's stored text: its bytes up to the first NUL.
        std::size_t length = data != nullptr && size > 0
                                 ? strnlen(data, static_cast<std::size_t>(size))
                                 : 0;
        try {
          std::string value(data != nullptr ? data : "", length);
          WriteKey(handle, section, key, value.c_str());
        } catch (const std::bad_alloc&) {
          // A key that cannot be copied is left out, like a failed write,
          // and the rest still reach the file.
        }
      }
    }
    pdsDelete(entry);
  }
  return CloseFile(handle) ? KOX_OK : KOX_ERROR;
}

}  // namespace kox::cfg
