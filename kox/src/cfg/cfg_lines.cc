// The exported line classifiers and the text-line layer, which edits a
// configuration held as a line table in the handle.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cfg/cfg_handle.h"
#include "cfg/cfg_syntax.h"
#include "kox/cfg.h"
#include "kox/csl.h"
#include "kox/log.h"

namespace kox::cfg {
namespace {

// Longest line the text-line layer writes.
constexpr std::size_t kLineLimit = 2047;

// Copies text into out (at most size - 1 characters); true when whole.
bool CopyOut(std::string_view text, char* out, std::size_t size) {
  std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return n == text.size();
}

void Clear(char* out, std::size_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
}

int RowCount(const CfgHandle* handle) {
  int n = 0;
  if (handle->lines != nullptr)
    while (handle->lines[n] != nullptr) ++n;
  return n;
}

bool HasSection(const CfgHandle* handle) {
  int n = RowCount(handle);
  return handle->section_start >= 0 &&
         handle->section_start <= handle->section_end &&
         handle->section_end < n;
}

void ClearSection(CfgHandle* handle) {
  handle->section_start = handle->section_end = handle->section_depth = -1;
}

std::string TagLine(int depth, std::string_view name, bool end) {
  std::string line(IndentWidth(depth), ' ');
  line += end ? "</" : "<";
  line.append(name);
  line += '>';
  return line;
}

std::string KeyLine(int depth, std::string_view key, const char* value) {
  std::string line(IndentWidth(static_cast<long long>(depth) + 1), ' ');
  line.append(key);
  line += " = ";
  line += value != nullptr ? value : "";
  return line;
}

// The rows of the handle's table as views (valid until it is replaced).
std::vector<std::string_view> Rows(const CfgHandle* handle) {
  std::vector<std::string_view> rows;
  if (handle->lines != nullptr)
    for (int i = 0; handle->lines[i] != nullptr; ++i)
      rows.emplace_back(handle->lines[i]);
  return rows;
}

// Puts a new table made of rows in place of the handle's; the old one
// stays when memory runs out. Marks the handle dirty.
bool Replace(CfgHandle* handle, const std::vector<std::string_view>& rows) {
  CslTable table = MakeTable(rows);
  if (table == nullptr) return false;
  cslTblFree(handle->lines);
  handle->lines = table;
  handle->dirty = 1;
  return true;
}

// Inserts rows at index (clamped to the table) and keeps the current
// section's lines on their rows.
bool InsertRows(CfgHandle* handle, int index,
                const std::vector<std::string>& added) {
  std::vector<std::string_view> rows = Rows(handle);
  int n = static_cast<int>(rows.size());
  index = std::clamp(index, 0, n);
  rows.insert(rows.begin() + index, added.begin(), added.end());
  if (!Replace(handle, rows)) return false;
  int count = static_cast<int>(added.size());
  if (handle->section_start >= 0 && index <= handle->section_start) {
    handle->section_start += count;
    handle->section_end += count;
  } else if (handle->section_end >= 0 && index <= handle->section_end) {
    handle->section_end += count;
  }
  return true;
}

bool ReplaceRow(CfgHandle* handle, int index, const std::string& line) {
  std::vector<std::string_view> rows = Rows(handle);
  if (index < 0 || index >= static_cast<int>(rows.size())) return false;
  rows[index] = line;
  return Replace(handle, rows);
}

// Finds the section named by path in rows [0, n); start, end and depth.
bool FindSection(const CfgHandle* handle, const char* path, int* start,
                 int* end, int* depth) {
  std::vector<std::string_view> names = PathNames(path);
  if (names.front().empty()) return false;
  std::vector<std::string_view> rows = Rows(handle);
  int lo = 0;
  int hi = static_cast<int>(rows.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    int found = -1;
    int level = 0;
    for (int i = lo; i < hi && found < 0; ++i) {
      std::string_view name;
      if (IsStartTag(rows[i], &name)) {
        if (level == 0 && name == names[k])
          found = i;
        else
          ++level;
      } else if (IsEndTag(rows[i])) {
        // An end tag with nothing open (only possible at the top level)
        // closes nothing.
        if (level > 0) --level;
      }
    }
    if (found < 0) return false;
    int closing = -1;
    level = 0;
    for (int j = found + 1; j < hi && closing < 0; ++j) {
      if (IsStartTag(rows[j])) {
        ++level;
      } else if (IsEndTag(rows[j])) {
        if (level == 0)
          closing = j;
        else
          --level;
      }
    }
    if (closing < 0) return false;
    *start = found;
    *end = closing;
    *depth = static_cast<int>(k);
    lo = found + 1;
    hi = closing;
  }
  return true;
}

}  // namespace
}  // namespace kox::cfg

namespace cfg = kox::cfg;

// ---- Classifiers
// --------------------------------------------------------------

extern "C" KOX_API int _cfgSecIsStart(const char* line) {
  return line != nullptr && cfg::IsStartTag(line) ? 1 : 0;
}

extern "C" KOX_API int _cfgSecIsEnd(const char* line) {
  return line != nullptr && cfg::IsEndTag(line) ? 1 : 0;
}

extern "C" KOX_API int _cfgSecExtract(const char* line, char* name,
                                      size_t size) {
  if (name == nullptr || size == 0) return 0;
  name[0] = '\0';
  if (line == nullptr) return 0;
  std::string_view text(line);
  std::size_t lt = cfg::SkipTagLead(text);
  if (lt >= text.size() || text[lt] != '<') return 0;
  std::size_t from = lt + 1;
  if (from < text.size() && text[from] == '/') ++from;
  std::size_t gt = text.find('>', from);
  std::string_view inner = text.substr(
      from, gt == std::string_view::npos ? std::string_view::npos : gt - from);
  bool whole = cfg::CopyOut(inner, name, size);
  return whole && gt != std::string_view::npos ? 1 : 0;
}

extern "C" KOX_API int _cfgKeyValuePair(const char* line, char* key,
                                        size_t key_size, char* value,
                                        size_t value_size) {
  cfg::Clear(key, key_size);
  cfg::Clear(value, value_size);
  if (line == nullptr || key == nullptr || value == nullptr || key_size == 0 ||
      value_size == 0)
    return 0;
  std::string_view k;
  std::string_view v;
  if (!cfg::SplitKeyLine(line, &k, &v) || k.empty() || k.size() + 1 >= key_size)
    return 0;
  cfg::CopyOut(k, key, key_size);
  if (v.size() < value_size) {
    cfg::CopyOut(v, value, value_size);
  } else {
    koxLog(0,
           "ERROR: Value for key %s is %d, should be less than 2048 bytes so "
           "will be left blank",
           key, static_cast<int>(std::min<std::size_t>(v.size(), INT32_MAX)));
  }
  return 1;
}

extern "C" KOX_API int _cfgSecMatchStart(const char* line, const char* name) {
  if (line == nullptr || name == nullptr) return 0;
  std::string_view text(line);
  std::size_t lt = cfg::SkipTagLead(text);
  if (lt >= text.size() || text[lt] != '<') return 0;
  std::size_t gt = text.find('>', lt + 1);
  if (gt == std::string_view::npos) return 0;
  return text.substr(lt + 1, gt - lt - 1) == name ? 1 : 0;
}

extern "C" KOX_API int _cfgSecMatchEnd(const char* line, const char* name) {
  std::string_view inner;
  if (line == nullptr || name == nullptr || !cfg::IsEndTag(line, &inner))
    return 0;
  return inner == name ? 1 : 0;
}

extern "C" KOX_API int _cfgKeyMatch(const char* line, const char* key) {
  std::string_view k;
  std::string_view v;
  if (line == nullptr || key == nullptr || !cfg::SplitKeyLine(line, &k, &v))
    return 0;
  return k == key ? 1 : 0;
}

extern "C" KOX_API int _cfgKeyExtract(const char* line, char* key,
                                      size_t size) {
  if (key == nullptr || size == 0) return 0;
  key[0] = '\0';
  std::string_view k;
  std::string_view v;
  if (line == nullptr || !cfg::SplitKeyLine(line, &k, &v)) return 0;
  cfg::CopyOut(k, key, size);
  return 1;
}

extern "C" KOX_API int _cfgValExtract(const char* line, char* value,
                                      size_t size) {
  if (value == nullptr || size == 0) return 0;
  value[0] = '\0';
  std::string_view k;
  std::string_view v;
  if (line == nullptr || !cfg::SplitKeyLine(line, &k, &v)) return 0;
  cfg::CopyOut(v, value, size);
  return 1;
}

extern "C" KOX_API char* _cfgIndentString(char* buffer, int levels) {
  if (buffer == nullptr) return nullptr;
  std::size_t n = levels > 0 ? static_cast<std::size_t>(levels) * 3 : 0;
  std::memset(buffer, ' ', n);
  buffer[n] = '\0';
  return buffer;
}

// ---- Text-line layer
// ----------------------------------------------------------

extern "C" KOX_API int _cfgSecFind(CfgHandle* handle, const char* path) {
  if (handle == nullptr) return 0;
  int start = -1;
  int end = -1;
  int depth = -1;
  bool found = false;
  try {
    found = path != nullptr && path[0] != '\0' &&
            cfg::FindSection(handle, path, &start, &end, &depth);
  } catch (const std::bad_alloc&) {
    found = false;
  }
  if (!found) {
    cfg::ClearSection(handle);
    return 0;
  }
  handle->section_start = start;
  handle->section_end = end;
  handle->section_depth = depth;
  return 1;
}

extern "C" KOX_API int _cfgSecInsert(CfgHandle* handle, const char* name,
                                     int line) {
  if (handle == nullptr || name == nullptr) return 0;
  try {
    int depth = std::max(handle->section_depth, 0);
    std::vector<std::string> tags{cfg::TagLine(depth, name, false),
                                  cfg::TagLine(depth, name, true)};
    return cfg::InsertRows(handle, line, tags) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

extern "C" KOX_API int _cfgSecCreate(CfgHandle* handle, const char* path) {
  if (handle == nullptr || path == nullptr || path[0] == '\0') return 0;
  try {
    std::vector<std::string_view> names = cfg::PathNames(path);
    if (names.front().empty()) return 0;
    std::string prefix;
    for (std::size_t k = 0; k < names.size(); ++k) {
      std::string parent = prefix;
      if (k > 0) prefix += '/';
      prefix.append(names[k]);
      if (_cfgSecFind(handle, prefix.c_str())) continue;
      int line = cfg::RowCount(handle);
      if (k > 0) {
        if (!_cfgSecFind(handle, parent.c_str())) return 0;
        line = handle->section_end;
      }
      handle->section_depth = static_cast<int>(k);
      std::string name(names[k]);
      if (!_cfgSecInsert(handle, name.c_str(), line)) return 0;
      if (!_cfgSecFind(handle, prefix.c_str())) return 0;
    }
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

extern "C" KOX_API int _cfgSecDelete(CfgHandle* handle) {
  if (handle == nullptr || !cfg::HasSection(handle)) return 0;
  try {
    std::vector<std::string_view> rows = cfg::Rows(handle);
    rows.erase(rows.begin() + handle->section_start,
               rows.begin() + handle->section_end + 1);
    if (!cfg::Replace(handle, rows)) return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  cfg::ClearSection(handle);
  return 1;
}

extern "C" KOX_API int _cfgSecRename(CfgHandle* handle, const char* name) {
  if (handle == nullptr || name == nullptr || !cfg::HasSection(handle))
    return 0;
  try {
    std::string start = cfg::TagLine(handle->section_depth, name, false);
    std::string end = cfg::TagLine(handle->section_depth, name, true);
    std::vector<std::string_view> rows = cfg::Rows(handle);
    rows[handle->section_start] = start;
    rows[handle->section_end] = end;
    return cfg::Replace(handle, rows) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

extern "C" KOX_API int _cfgSecCopy(CfgHandle* handle, const char* name) {
  if (handle == nullptr || name == nullptr || !cfg::HasSection(handle))
    return 0;
  try {
    int start = handle->section_start;
    int end = handle->section_end;
    std::vector<std::string> copy;
    for (int i = start; i <= end; ++i) copy.emplace_back(handle->lines[i]);
    copy.front() = cfg::TagLine(handle->section_depth, name, false);
    copy.back() = cfg::TagLine(handle->section_depth, name, true);
    if (!cfg::InsertRows(handle, end + 1, copy)) return 0;
    handle->section_start = end + 1;
    handle->section_end = end + static_cast<int>(copy.size());
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

extern "C" KOX_API int _cfgKeyFind(CfgHandle* handle, const char* key) {
  if (handle == nullptr || key == nullptr || !cfg::HasSection(handle)) return 0;
  int level = 0;
  for (int i = handle->section_start + 1; i < handle->section_end; ++i) {
    std::string_view line(handle->lines[i]);
    std::string_view k;
    std::string_view v;
    if (cfg::IsStartTag(line)) {
      ++level;
    } else if (cfg::IsEndTag(line)) {
      --level;
    } else if (level == 0 && cfg::SplitKeyLine(line, &k, &v) && k == key) {
      handle->current_line = i;
      return 1;
    }
  }
  return 0;
}

extern "C" KOX_API int _cfgKeyCreate(CfgHandle* handle, const char* key,
                                     const char* value) {
  if (handle == nullptr || key == nullptr || !cfg::HasSection(handle)) return 0;
  try {
    std::string line = cfg::KeyLine(handle->section_depth, key, value);
    if (line.size() > cfg::kLineLimit) return 1;
    if (_cfgKeyFind(handle, key))
      return cfg::ReplaceRow(handle, handle->current_line, line) ? 1 : 0;
    return cfg::InsertRows(handle, handle->section_end, {line}) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

extern "C" KOX_API int _cfgKeyInsert(CfgHandle* handle, const char* key,
                                     const char* value) {
  if (handle == nullptr || key == nullptr) return 0;
  try {
    std::string line = cfg::KeyLine(handle->section_depth, key, value);
    if (line.size() > cfg::kLineLimit) return 0;
    return cfg::InsertRows(handle, handle->current_line, {line}) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

extern "C" KOX_API int _cfgKeyReplace(CfgHandle* handle, const char* key,
                                      const char* value) {
  if (handle == nullptr || key == nullptr) return 0;
  try {
    std::string line = cfg::KeyLine(handle->section_depth, key, value);
    if (line.size() > cfg::kLineLimit) return 0;
    return cfg::ReplaceRow(handle, handle->current_line, line) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

extern "C" KOX_API char* _cfgValGet(CfgHandle* handle) {
  if (handle == nullptr || handle->current_line < 0 ||
      handle->current_line >= cfg::RowCount(handle))
    return nullptr;
  std::string_view line(handle->lines[handle->current_line]);
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return nullptr;
  return cfg::CopyText(cfg::Trim(line.substr(eq + 1)));
}
