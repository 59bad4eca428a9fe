// The exported configuration file interface.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "cfg/cfg_handle.h"
#include "cfg/cfg_io.h"
#include "cfg/cfg_syntax.h"
#include "cfg/cfg_tree.h"
#include "kox/cfg.h"
#include "kox/csl.h"
#include "kox/log.h"

namespace kox::cfg {
namespace {

// Runs body, turning any exception into the fallback result: nothing may
// cross the C boundary.
template <typename T, typename Body>
T Guard(T fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

bool IsNumberBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

const CfgKey* FindKey(CfgHandle* handle, const char* section, const char* key) {
  if (handle == nullptr || section == nullptr || key == nullptr) return nullptr;
  return _cfgDSKeyFind(_cfgDSSecFind(handle, section), key);
}

// A value present and not empty, or NULL.
const std::string* Present(CfgHandle* handle, const char* section,
                           const char* key) {
  const CfgKey* found = FindKey(handle, section, key);
  if (found == nullptr || found->value.empty()) return nullptr;
  return &found->value;
}

bool KeyFits(const char* key) {
  return key == nullptr || std::strlen(key) < kKeyLimit;
}

// Walks path as creation would, without creating: the deepest section
// reached (NULL when none) and whether every name was found.
CfgSection* Reach(CfgHandle* handle, std::string_view path, bool* complete) {
  CfgSection* reached = nullptr;
  CfgSection* chain = handle->sections;
  *complete = false;
  for (std::string_view name : PathNames(path)) {
    CfgSection* s = chain;
    while (s != nullptr && s->name != name) s = s->next;
    if (s == nullptr) return reached;
    reached = s;
    chain = s->child;
  }
  *complete = true;
  return reached;
}

template <typename Number>
int WriteNumber(CfgHandle* handle, const char* section, const char* key,
                Number value) {
  char text[1024];
  std::to_chars_result made;
  if constexpr (std::is_floating_point_v<Number>)
    made = std::to_chars(text, text + sizeof(text) - 1, value,
                         std::chars_format::fixed, 6);
  else
    made = std::to_chars(text, text + sizeof(text) - 1, value);
  if (made.ec != std::errc()) return 0;
  *made.ptr = '\0';
  return cfgKeyWrite(handle, section, key, text);
}

}  // namespace

CfgHandle* _cfgNew(const char* path, cfgReader* reader, cfgWriter* writer) {
  auto* handle = static_cast<CfgHandle*>(std::calloc(1, sizeof(CfgHandle)));
  if (handle == nullptr || path == nullptr ||
      (reader == nullptr && writer == nullptr)) {
    std::free(handle);
    if (reader != nullptr) reader->release(reader);
    if (writer != nullptr) writer->release(writer);
    return nullptr;
  }
  handle->section_start = -1;
  handle->section_end = -1;
  handle->section_depth = -1;
  handle->current_line = 0;
  handle->reader = reader;
  handle->writer = writer;
  handle->owns_reader = 1;
  handle->owns_writer = 1;
  handle->read_only = writer == nullptr ? 1 : 0;
  handle->path = CopyText(path);
  if (handle->path == nullptr || _cfgDSReadFile(handle) != 0) {
    ReleaseHandle(handle);
    return nullptr;
  }
  return handle;
}

void ReleaseHandle(CfgHandle* handle) {
  if (handle == nullptr) return;
  _cfgDSFree(handle);
  if (handle->owns_reader && handle->reader != nullptr)
    handle->reader->release(handle->reader);
  if (handle->owns_writer && handle->writer != nullptr)
    handle->writer->release(handle->writer);
  cslTblFree(handle->lines);
  std::free(handle->path);
  std::free(handle);
}

int _cfgKeyReadPath(CfgHandle* handle, const char* section, const char* key,
                    char* buffer, std::size_t size) {
  if (handle == nullptr || section == nullptr || key == nullptr ||
      buffer == nullptr || size == 0)
    return 3;
  const std::string* value = Present(handle, section, key);
  if (value == nullptr) return 4;
  std::size_t n = std::min(value->size(), size - 1);
  std::memcpy(buffer, value->data(), n);
  buffer[n] = '\0';
  if (n < value->size()) {
    koxLog(0, "Path for '%s' exceeds maximum size (%d bytes)", key,
           static_cast<int>(std::min<std::size_t>(size - 1, INT_MAX)));
    return 1;
  }
  if (value->size() >= 260 && value->compare(0, 4, "\\\\?\\") != 0) {
    koxLog(0,
           "Path for '%s' exceeds Windows maximum size (259 bytes); use a "
           "long UNC path (e.g., '\\\\?\\C:\\...')",
           key);
    return 1;
  }
  return 0;
}

long ReadLong(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsNumberBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  // Accumulated negatively so that LONG_MIN is reachable.
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (value < (LONG_MIN + digit) / 10) {
      value = LONG_MIN;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      break;
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  return value == LONG_MIN ? LONG_MAX : -value;
}

double ReadDouble(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsNumberBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) return 0.0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  double value = 0.0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: tell which from the magnitude
    // the text writes, as an infinity or zero.
    long long magnitude = 0;
    const char* p = first;
    bool seen_digit = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      if (*p != '0') seen_digit = true;
      if (seen_digit) ++magnitude;
    }
    if (p < end && *p == '.') {
      for (++p; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (seen_digit) break;
        if (*p != '0') seen_digit = true;
        --magnitude;
      }
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E'))
      magnitude += ReadLong(std::string_view(p + 1, end - p - 1));
    value = magnitude > 0 ? HUGE_VAL : 0.0;
  } else if (ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

char* CopyText(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

CslTable MakeTable(const std::vector<std::string_view>& rows) {
  auto table =
      static_cast<CslTable>(std::calloc(rows.size() + 1, sizeof(char*)));
  if (table == nullptr) return nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    table[i] = CopyText(rows[i]);
    if (table[i] == nullptr) return cslTblFree(table);
  }
  return table;
}

}  // namespace kox::cfg

using kox::cfg::Guard;
namespace cfg = kox::cfg;

// ---- Handle -----------------------------------------------------------------

extern "C" KOX_API CfgHandle* cfgOpen(const char* path, int read_only) {
  if (path == nullptr) return nullptr;
  if (!read_only && cfg::_cfgWriteCheck(path) != 0) return nullptr;
  cfgReader* reader = cfg::_cfgReaderFileNew(nullptr);
  cfgWriter* writer = read_only ? nullptr : cfg::_cfgWriterFileNew(nullptr);
  if (reader == nullptr || (!read_only && writer == nullptr)) {
    if (reader != nullptr) reader->release(reader);
    if (writer != nullptr) writer->release(writer);
    return nullptr;
  }
  return cfg::_cfgNew(path, reader, writer);
}

extern "C" KOX_API int cfgClose(CfgHandle* handle) {
  if (handle == nullptr) return 0;
  bool saved = true;
  if (!handle->read_only && handle->dirty)
    saved = cfg::_cfgDSWriteFile(handle) == 0;
  cfg::ReleaseHandle(handle);
  return saved ? 1 : 0;
}

extern "C" KOX_API int cfgSync(CfgHandle* handle) {
  if (handle == nullptr || handle->read_only) return 0;
  if (!handle->dirty) return 1;
  return cfg::_cfgDSWriteFile(handle) == 0 ? 1 : 0;
}

extern "C" KOX_API int cfgSaveAs(CfgHandle* handle, const char* path) {
  if (handle == nullptr || path == nullptr) return 0;
  char* copy = cfg::CopyText(path);
  if (copy == nullptr) return 0;
  std::free(handle->path);
  handle->path = copy;
  if (handle->read_only) return 0;
  return cfg::_cfgDSWriteFile(handle) == 0 ? 1 : 0;
}

// ---- Reading keys
// -------------------------------------------------------------

extern "C" KOX_API char* cfgKeyRead(CfgHandle* handle, const char* section,
                                    const char* key) {
  const CfgKey* found = cfg::FindKey(handle, section, key);
  return found != nullptr ? cfg::CopyText(found->value) : nullptr;
}

extern "C" KOX_API char* cfgKeyReadStr(CfgHandle* handle, const char* section,
                                       const char* key, const char* def) {
  const std::string* value = cfg::Present(handle, section, key);
  if (value != nullptr) return cfg::CopyText(*value);
  return def != nullptr ? cfg::CopyText(def) : nullptr;
}

extern "C" KOX_API int cfgKeyReadInt(CfgHandle* handle, const char* section,
                                     const char* key, int def) {
  const std::string* value = cfg::Present(handle, section, key);
  if (value == nullptr) return def;
  long n = cfg::ReadLong(*value);
  return static_cast<int>(std::clamp<long>(n, INT_MIN, INT_MAX));
}

extern "C" KOX_API long cfgKeyReadLong(CfgHandle* handle, const char* section,
                                       const char* key, long def) {
  const std::string* value = cfg::Present(handle, section, key);
  if (value == nullptr) return def;
  // The file format's long is 32 bits wide: larger numbers read as its
  // limits, the same on every platform.
  long n = cfg::ReadLong(*value);
  return std::clamp<long>(n, INT32_MIN, INT32_MAX);
}

extern "C" KOX_API double cfgKeyReadDouble(CfgHandle* handle,
                                           const char* section, const char* key,
                                           double def) {
  const std::string* value = cfg::Present(handle, section, key);
  return value != nullptr ? cfg::ReadDouble(*value) : def;
}

extern "C" KOX_API int cfgKeyReadYesNo(CfgHandle* handle, const char* section,
                                       const char* key, int def) {
  const std::string* value = cfg::Present(handle, section, key);
  if (value == nullptr) return def;
  static constexpr std::string_view kYes[] = {"yes", "true", "on", "enable",
                                              "1"};
  for (std::string_view yes : kYes) {
    if (value->size() == yes.size() &&
        std::equal(yes.begin(), yes.end(), value->begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        }))
      return 1;
  }
  return 0;
}

// ---- Writing keys
// -------------------------------------------------------------

extern "C" KOX_API int cfgKeyWrite(CfgHandle* handle, const char* section,
                                   const char* key, const char* value) {
  if (handle == nullptr || section == nullptr || handle->read_only ||
      !cfg::KeyFits(key))
    return 0;
  CfgSection* s = cfg::_cfgDSSecCreate(handle, section);
  if (s == nullptr) return 0;
  handle->dirty = 1;
  if (key == nullptr) return 1;
  return cfg::_cfgDSKeyCreate(s, key, value) == 0 ? 1 : 0;
}

extern "C" KOX_API int cfgKeyWriteInt(CfgHandle* handle, const char* section,
                                      const char* key, int value) {
  return cfg::WriteNumber(handle, section, key, value);
}

extern "C" KOX_API int cfgKeyWriteLong(CfgHandle* handle, const char* section,
                                       const char* key, long value) {
  return cfg::WriteNumber(handle, section, key, value);
}

extern "C" KOX_API int cfgKeyWriteDouble(CfgHandle* handle, const char* section,
                                         const char* key, double value) {
  return cfg::WriteNumber(handle, section, key, value);
}

extern "C" KOX_API int cfgKeyDelete(CfgHandle* handle, const char* section,
                                    const char* key) {
  if (handle == nullptr || section == nullptr || key == nullptr) return 0;
  CfgSection* s = cfg::_cfgDSSecFind(handle, section);
  if (s == nullptr || cfg::_cfgDSKeyDelete(s, key) != 0) return 0;
  handle->dirty = 1;
  return 1;
}

extern "C" KOX_API int cfgKeyRename(CfgHandle* handle, const char* section,
                                    const char* old_key, const char* new_key) {
  if (handle == nullptr || section == nullptr || old_key == nullptr ||
      new_key == nullptr || handle->read_only || !cfg::KeyFits(new_key))
    return 0;
  CfgSection* s = cfg::_cfgDSSecFind(handle, section);
  CfgKey* found = cfg::_cfgDSKeyFind(s, old_key);
  if (found == nullptr || cfg::_cfgDSKeyFind(s, new_key) != nullptr) return 0;
  return Guard(0, [&] {
    found->key = new_key;
    handle->dirty = 1;
    return 1;
  });
}

extern "C" KOX_API int cfgListWrite(CfgHandle* handle, const char* section,
                                    const char* prefix, CslTable values) {
  if (handle == nullptr || section == nullptr || prefix == nullptr ||
      values == nullptr)
    return 0;
  return Guard(0, [&] {
    std::vector<CfgKey> keys;
    for (int i = 0; values[i] != nullptr; ++i) {
      std::string name = std::string(prefix) + "_" + std::to_string(i);
      if (name.size() >= cfg::kKeyLimit) return 0;
      keys.push_back(CfgKey{std::move(name), values[i]});
    }
    CfgSection* s = cfg::_cfgDSSecCreate(handle, section);
    if (s == nullptr) return 0;
    s->keys = std::move(keys);
    handle->dirty = 1;
    return 1;
  });
}

// ---- Lists
// --------------------------------------------------------------------

extern "C" KOX_API CslTable cfgKeyList(CfgHandle* handle, const char* section) {
  if (handle == nullptr || section == nullptr) return nullptr;
  CfgSection* s = cfg::_cfgDSSecFind(handle, section);
  if (s == nullptr || s->keys.empty()) return nullptr;
  return Guard<CslTable>(nullptr, [&] {
    std::vector<std::string_view> rows;
    for (const CfgKey& key : s->keys) rows.push_back(key.key);
    return cfg::MakeTable(rows);
  });
}

extern "C" KOX_API CslTable cfgListRead(CfgHandle* handle,
                                        const char* section) {
  if (handle == nullptr || section == nullptr) return nullptr;
  CfgSection* s = cfg::_cfgDSSecFind(handle, section);
  if (s == nullptr || s->keys.empty()) return nullptr;
  return Guard<CslTable>(nullptr, [&] {
    std::vector<std::string_view> rows;
    for (const CfgKey& key : s->keys) rows.push_back(key.value);
    return cfg::MakeTable(rows);
  });
}

extern "C" KOX_API CslTable cfgSectionList(CfgHandle* handle,
                                           const char* section, int recursive) {
  if (handle == nullptr) return nullptr;
  const CfgSection* start = nullptr;
  bool top = section == nullptr || section[0] == '\0' ||
             std::strcmp(section, "/") == 0;
  if (!top) {
    start = cfg::_cfgDSSecFind(handle, section);
    if (start == nullptr) return nullptr;
  }
  return Guard<CslTable>(nullptr, [&]() -> CslTable {
    std::string path = top ? std::string() : cfg::SectionPath(start);
    std::vector<std::string> rows;
    std::vector<std::size_t> marks;  // path lengths of the open levels
    const CfgSection* s = top ? handle->sections : start->child;
    while (s != nullptr) {
      std::size_t mark = path.size();
      path.push_back('/');
      path.append(s->name);
      rows.push_back(path);
      if (recursive && s->child != nullptr) {
        marks.push_back(mark);
        s = s->child;
        continue;
      }
      path.resize(mark);
      while (s != nullptr && s->next == nullptr) {
        if (marks.empty()) {
          s = nullptr;
        } else {
          s = s->parent;
          path.resize(marks.back());
          marks.pop_back();
        }
      }
      if (s != nullptr) s = s->next;
    }
    if (rows.empty()) return nullptr;
    std::vector<std::string_view> views(rows.begin(), rows.end());
    return cfg::MakeTable(views);
  });
}

// ---- Sections
// -----------------------------------------------------------------

extern "C" KOX_API int cfgSectionExist(CfgHandle* handle, const char* path) {
  return cfg::_cfgDSSecFind(handle, path) != nullptr ? 1 : 0;
}

extern "C" KOX_API int cfgSectionDelete(CfgHandle* handle, const char* path) {
  if (handle == nullptr || path == nullptr || handle->read_only) return 0;
  if (cfg::_cfgDSSecDelete(handle, path) != 0) return 0;
  handle->dirty = 1;
  return 1;
}

extern "C" KOX_API int cfgSectionRename(CfgHandle* handle, const char* path,
                                        const char* new_name) {
  if (handle == nullptr || path == nullptr || new_name == nullptr ||
      handle->read_only)
    return 0;
  CfgSection* s = cfg::_cfgDSSecFind(handle, path);
  if (s == nullptr) return 0;
  CfgSection* sibling =
      s->parent != nullptr ? s->parent->child : handle->sections;
  for (; sibling != nullptr; sibling = sibling->next)
    if (sibling->name == new_name) return 0;
  return Guard(0, [&] {
    s->name = new_name;
    handle->dirty = 1;
    return 1;
  });
}

extern "C" KOX_API int cfgSectionMoveLast(CfgHandle* handle, const char* path) {
  if (handle == nullptr || path == nullptr || handle->read_only) return 0;
  CfgSection* s = cfg::_cfgDSSecFind(handle, path);
  if (s == nullptr) return 0;
  if (s->next == nullptr) return 1;
  CfgSection* parent = s->parent;
  cfg::Unlink(handle, s);
  cfg::LinkLast(handle, parent, s);
  handle->dirty = 1;
  return 1;
}

extern "C" KOX_API int cfgSectionCopy(CfgHandle* handle, const char* source,
                                      const char* target) {
  if (handle == nullptr || source == nullptr || target == nullptr ||
      handle->read_only)
    return 0;
  CfgSection* from = cfg::_cfgDSSecFind(handle, source);
  if (from == nullptr) return 0;
  if (target[0] == '/') {
    bool exists = false;
    bool inside = false;
    if (!Guard(false, [&] {
          CfgSection* reached = cfg::Reach(handle, target, &exists);
          inside = reached != nullptr && cfg::IsWithin(reached, from);
          return true;
        }))
      return 0;
    // The copy must not land inside its own source: it would take part in
    // what it copies.
    if (exists || inside) return 0;
    CfgSection* to = cfg::_cfgDSSecCreate(handle, target);
    if (to == nullptr) return 0;
    handle->dirty = 1;
    CfgSection* keys = cfg::_cfgDSSecClone(from);
    if (keys == nullptr) return 0;
    to->keys = std::move(keys->keys);
    delete keys;
    return cfg::CloneChildrenInto(from, to) ? 1 : 0;
  }
  CfgSection* copy = cfg::_cfgDSSecClone(from);
  if (copy == nullptr) return 0;
  if (!Guard(false,
             [&] {
               copy->name = target;
               return true;
             }) ||
      !cfg::CloneChildrenInto(from, copy)) {
    cfg::_cfgDSTreeFree(copy);
    return 0;
  }
  cfg::LinkAfter(from, copy);
  handle->dirty = 1;
  return 1;
}
