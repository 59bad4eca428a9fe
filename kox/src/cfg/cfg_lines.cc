// Line classifiers and the text-line layer, which edits a configuration
// held as a line table in the handle.
#include "cfg/cfg_lines.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// Copies text into out (at most size - 1 characters); true when whole.
bool CopyOut(std::string_view text, char* out, std::size_t size) {
  // The caller must pass a size of at least 1, or size - 1 wraps around. For example, text
  // "abcdef" with size 4 leaves "abc" in out and returns false.
  std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return n == text.size();
}

void Clear(char* out, std::size_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
}

// Counts entries up to the table's terminating NULL; a handle without a table has 0 rows.
int RowCount(const CfgHandle* handle) {
  int n = 0;
  if (handle->lines != nullptr)
    while (handle->lines[n] != nullptr) ++n;
  return n;
}

// The stored range is checked against the current table, so a section whose rows no longer exist
// after an edit counts as no section.
bool HasSection(const CfgHandle* handle) {
  int n = RowCount(handle);
  return handle->section_start >= 0 &&
         handle->section_start <= handle->section_end &&
         handle->section_end < n;
}

// -1 in all three fields means no current section.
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

// Key lines sit one indent level deeper than their section's tags; widening to long long keeps
// depth + 1 from overflowing. A NULL value writes "key = ".
std::string KeyLine(int depth, std::string_view key, const char* value) {
  std::string line(IndentWidth(static_cast<long long>(depth) + 1), ' ');
  line.append(key);
  line += " = ";
  line += value != nullptr ? value : "";
  return line;
}

// The rows of the handle's table as views (valid until it is replaced).
std::vector<std::string_view> Rows(const CfgHandle* handle) {
  // The views point into the handle's strings and are only valid while that table is alive.
  std::vector<std::string_view> rows;
  if (handle->lines != nullptr)
    for (int i = 0; handle->lines[i] != nullptr; ++i)
      rows.emplace_back(handle->lines[i]);
  return rows;
}

// Puts a new table made of rows in place of the handle's; the old one
// stays when memory runs out. Marks the handle dirty.
bool Replace(CfgHandle* handle, const std::vector<std::string_view>& rows) {
  // The new table is built first, while the views in rows still point into the old table; the old
  // one is freed only afterwards, so this order must stay.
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
  // Rows inserted at or before the start tag move the whole section. Rows inserted after the start
  // tag, up to and including the end tag's row, extend it. For example, with a section on rows
  // 2..5, one row at 2 gives 3..6, one at 4 gives 2..6, and one at 6 leaves 2..5.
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
  // An index outside the table fails and leaves it unchanged.
  if (index < 0 || index >= static_cast<int>(rows.size())) return false;
  rows[index] = line;
  return Replace(handle, rows);
}

// Finds the section named by path in rows [0, n); start, end and depth.
bool FindSection(const CfgHandle* handle, const char* path, int* start,
                 int* end, int* depth) {
  // Walks the path one name at a time. Each name is matched only among sections directly inside
  // the range found so far, and [lo, hi) then narrows to that section's inside. An empty first
  // name finds nothing.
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
        // Only start tags at nesting level 0 of the range are compared; deeper ones only raise the
        // level, so a nested section of the same name is passed over.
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
    // Finds the matching end tag by counting nesting. For rows "<a>", "<b>", "</b>", "</a>", found
    // is 0, level rises to 1 at row 1 and drops to 0 at row 2, and row 3 closes.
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
    // A section without its end tag makes the whole lookup fail.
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

// ---- Classifiers ------------------------------------------------------------

bool SectionName(const char* line, char* name, std::size_t size) {
  // Accepts start and end tags alike, so "  </db>" yields "db". It returns false when there is no
  // '>' or the name was cut, though name still holds what was copied.
  if (name == nullptr || size == 0) return false;
  name[0] = '\0';
  if (line == nullptr) return false;
  std::string_view text(line);
  std::size_t lt = SkipTagLead(text);
  if (lt >= text.size() || text[lt] != '<') return false;
  std::size_t from = lt + 1;
  if (from < text.size() && text[from] == '/') ++from;
  std::size_t gt = text.find('>', from);
  std::string_view inner = text.substr(
      from, gt == std::string_view::npos ? std::string_view::npos : gt - from);
  bool whole = CopyOut(inner, name, size);
  return whole && gt != std::string_view::npos;
}

bool KeyValuePair(const char* line, char* key, std::size_t key_size,
                  char* value, std::size_t value_size) {
  Clear(key, key_size);
  Clear(value, value_size);
  if (line == nullptr || key == nullptr || value == nullptr || key_size == 0 ||
      value_size == 0)
    return false;
  std::string_view k;
  std::string_view v;
  // key_size must exceed the key's length plus one: key "abc" needs a key_size of at least 5.
  if (!SplitKeyLine(line, &k, &v) || k.empty() || k.size() + 1 >= key_size)
    return false;
  CopyOut(k, key, key_size);
  // A value that does not fit is logged at level 0 and left empty, yet the pair still counts as
  // read. The length is capped so it fits the %d.
  if (v.size() < value_size) {
    CopyOut(v, value, value_size);
  } else {
    koxLog(0,
           "ERROR: Value for key %s is %d, should be less than 2048 bytes so "
           "will be left blank",
           key, static_cast<int>(std::min<std::size_t>(v.size(), INT32_MAX)));
  }
  return true;
}

bool MatchesStartTag(const char* line, const char* name) {
  if (line == nullptr || name == nullptr) return false;
  std::string_view text(line);
  std::size_t lt = SkipTagLead(text);
  if (lt >= text.size() || text[lt] != '<') return false;
  std::size_t gt = text.find('>', lt + 1);
  if (gt == std::string_view::npos) return false;
  // The whole text between '<' and '>' is compared, so "</x>" gives "/x" and never matches "x";
  // anything after '>' is ignored.
  return text.substr(lt + 1, gt - lt - 1) == name;
}

bool MatchesEndTag(const char* line, const char* name) {
  std::string_view inner;
  if (line == nullptr || name == nullptr || !IsEndTag(line, &inner))
    return false;
  return inner == name;
}

bool MatchesKey(const char* line, const char* key) {
  std::string_view k;
  std::string_view v;
  if (line == nullptr || key == nullptr || !SplitKeyLine(line, &k, &v))
    return false;
  return k == key;
}

bool KeyLinePart(const char* line, bool want_value, char* out,
                 std::size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  std::string_view k;
  std::string_view v;
  if (line == nullptr || !SplitKeyLine(line, &k, &v)) return false;
  // Returns true even when the part was cut to size - 1 characters.
  CopyOut(want_value ? v : k, out, size);
  return true;
}

char* Indent(char* buffer, int levels) {
  if (buffer == nullptr) return nullptr;
  // Three spaces per level, so buffer needs room for levels * 3 + 1 bytes; zero or negative levels
  // give an empty string.
  std::size_t n = levels > 0 ? static_cast<std::size_t>(levels) * 3 : 0;
  std::memset(buffer, ' ', n);
  buffer[n] = '\0';
  return buffer;
}

// ---- Text-line layer --------------------------------------------------------

bool FindSectionLines(CfgHandle* handle, const char* path) {
  // No section stays current when the search fails, also by an exception.
  ClearSection(handle);
  int start = -1;
  int end = -1;
  int depth = -1;
  if (path == nullptr || path[0] == '\0' ||
      !FindSection(handle, path, &start, &end, &depth))
    return false;
  handle->section_start = start;
  handle->section_end = end;
  handle->section_depth = depth;
  return true;
}

bool InsertSectionLines(CfgHandle* handle, const char* name, int line) {
  // The tags are indented for the current section_depth, clamped to 0; CreateSectionLines sets
  // that depth before calling.
  int depth = std::max(handle->section_depth, 0);
  std::vector<std::string> tags{TagLine(depth, name, false),
                                TagLine(depth, name, true)};
  return InsertRows(handle, line, tags);
}

bool CreateSectionLines(CfgHandle* handle, const char* path) {
  std::vector<std::string_view> names = PathNames(path);
  if (names.front().empty()) return false;
  std::string prefix;
  // Each missing prefix is created in turn: a top-level one at the end of the table, a deeper one
  // just before its parent's end tag. For "a/b" with only "a" on rows 0..3, "<b>" and "</b>" go in
  // at row 3, giving "a" rows 0..5, and "a/b" becomes current.
  for (std::size_t k = 0; k < names.size(); ++k) {
    std::string parent = prefix;
    if (k > 0) prefix += '/';
    prefix.append(names[k]);
    // Existing sections are left untouched; on success the full path ends up current.
    if (FindSectionLines(handle, prefix.c_str())) continue;
    int line = RowCount(handle);
    if (k > 0) {
      if (!FindSectionLines(handle, parent.c_str())) return false;
      line = handle->section_end;
    }
    handle->section_depth = static_cast<int>(k);
    std::string name(names[k]);
    if (!InsertSectionLines(handle, name.c_str(), line)) return false;
    if (!FindSectionLines(handle, prefix.c_str())) return false;
  }
  return true;
}

bool DeleteSectionLines(CfgHandle* handle) {
  if (!HasSection(handle)) return false;
  std::vector<std::string_view> rows = Rows(handle);
  // Removes both tags and everything between them, nested sections included.
  rows.erase(rows.begin() + handle->section_start,
             rows.begin() + handle->section_end + 1);
  if (!Replace(handle, rows)) return false;
  ClearSection(handle);
  return true;
}

bool RenameSectionLines(CfgHandle* handle, const char* name) {
  if (!HasSection(handle)) return false;
  // Only the two tags are rewritten, at the section's depth; the lines inside keep their text and
  // indentation.
  std::string start = TagLine(handle->section_depth, name, false);
  std::string end = TagLine(handle->section_depth, name, true);
  std::vector<std::string_view> rows = Rows(handle);
  rows[handle->section_start] = start;
  rows[handle->section_end] = end;
  return Replace(handle, rows);
}

bool CopySectionLines(CfgHandle* handle, const char* name) {
  if (!HasSection(handle)) return false;
  int start = handle->section_start;
  int end = handle->section_end;
  std::vector<std::string> copy;
  // The rows are copied into strings, since inserting them replaces the table they come from.
  for (int i = start; i <= end; ++i) copy.emplace_back(handle->lines[i]);
  copy.front() = TagLine(handle->section_depth, name, false);
  copy.back() = TagLine(handle->section_depth, name, true);
  // Inserting after the end tag leaves the current range as it was, so it is then pointed at the
  // copy. A section on rows 2..5 is copied to 6..9.
  if (!InsertRows(handle, end + 1, copy)) return false;
  handle->section_start = end + 1;
  handle->section_end = end + static_cast<int>(copy.size());
  return true;
}

bool FindKeyLine(CfgHandle* handle, const char* key) {
  if (!HasSection(handle)) return false;
  int level = 0;
  // Only keys directly in the section match; level skips the keys of nested sections. The match is
  // stored in current_line, which PutKeyLine and CurrentValue use.
  for (int i = handle->section_start + 1; i < handle->section_end; ++i) {
    std::string_view line(handle->lines[i]);
    std::string_view k;
    std::string_view v;
    if (IsStartTag(line)) {
      ++level;
    } else if (IsEndTag(line)) {
      --level;
    } else if (level == 0 && SplitKeyLine(line, &k, &v) && k == key) {
      handle->current_line = i;
      return true;
    }
  }
  return false;
}

bool CreateKeyLine(CfgHandle* handle, const char* key, const char* value) {
  if (!HasSection(handle)) return false;
  std::string line = KeyLine(handle->section_depth, key, value);
  // An over-long line returns true and leaves the table unchanged.
  if (line.size() > kLineLimit) return true;
  if (FindKeyLine(handle, key))
    return ReplaceRow(handle, handle->current_line, line);
  // A new key goes just before the end tag, which extends the section through InsertRows.
  return InsertRows(handle, handle->section_end, {line});
}

bool PutKeyLine(CfgHandle* handle, const char* key, const char* value,
                bool replace) {
  std::string line = KeyLine(handle->section_depth, key, value);
  if (line.size() > kLineLimit) return false;
  // Relies on current_line as set by FindKeyLine. Replacing overwrites that row; otherwise the
  // line is inserted before it. An index out of range makes the replacement fail, while the
  // insertion index is clamped.
  if (replace) return ReplaceRow(handle, handle->current_line, line);
  return InsertRows(handle, handle->current_line, {line});
}

char* CurrentValue(CfgHandle* handle) {
  if (handle->current_line < 0 || handle->current_line >= RowCount(handle))
    return nullptr;
  std::string_view line(handle->lines[handle->current_line]);
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return nullptr;
  // The value is the text after the first '=', trimmed, as a malloc'd copy for the caller to free.
  // It is NULL without a valid current line, without '=', or when memory runs out.
  return CopyText(Trim(line.substr(eq + 1)));
}

}  // namespace kox::cfg
