// The exported line classifiers and text-line layer.
#include "cfg/cfg_lines.h"
#include "cfg/cfg_syntax.h"
#include "kox/cfg.h"
#include "kox/internal/c_boundary.h"

namespace cfg = kox::cfg;
using kox::CBoundary;

extern "C" {

// The NULL test comes first, so a NULL line gives 0 and is never read; the tag rule itself lives
// in cfg_syntax and is shared with the tree reader.
int _cfgSecIsStart(const char* line) {
  return line != nullptr && cfg::IsStartTag(line) ? 1 : 0;
}

int _cfgSecIsEnd(const char* line) {
  return line != nullptr && cfg::IsEndTag(line) ? 1 : 0;
}

// The classifiers are called directly, outside CBoundary, since their header declares that they
// never throw; each bool is turned into the C 1 or 0.
int _cfgSecExtract(const char* line, char* name, size_t size) {
  return cfg::SectionName(line, name, size) ? 1 : 0;
}

int _cfgKeyValuePair(const char* line, char* key, size_t key_size, char* value,
                     size_t value_size) {
  return cfg::KeyValuePair(line, key, key_size, value, value_size) ? 1 : 0;
}

int _cfgSecMatchStart(const char* line, const char* name) {
  return cfg::MatchesStartTag(line, name) ? 1 : 0;
}

int _cfgSecMatchEnd(const char* line, const char* name) {
  return cfg::MatchesEndTag(line, name) ? 1 : 0;
}

int _cfgKeyMatch(const char* line, const char* key) {
  return cfg::MatchesKey(line, key) ? 1 : 0;
}

// KeyLinePart serves both extractors: false copies the key part, true the value part, each cut to
// size - 1 characters.
int _cfgKeyExtract(const char* line, char* key, size_t size) {
  return cfg::KeyLinePart(line, false, key, size) ? 1 : 0;
}

int _cfgValExtract(const char* line, char* value, size_t size) {
  return cfg::KeyLinePart(line, true, value, size) ? 1 : 0;
}

char* _cfgIndentString(char* buffer, int levels) {
  return cfg::Indent(buffer, levels);
}

// The text-line layer may throw std::bad_alloc, so its call is handed as a lambda to CBoundary
// with this function's name instead of being made directly; a NULL handle returns 0 before that.
int _cfgSecFind(CfgHandle* handle, const char* path) {
  if (handle == nullptr) return 0;
  return CBoundary(__func__, 0, 0,
                   [&] { return cfg::FindSectionLines(handle, path) ? 1 : 0; });
}

int _cfgSecInsert(CfgHandle* handle, const char* name, int line) {
  if (handle == nullptr || name == nullptr) return 0;
  return CBoundary(__func__, 0, 0, [&] {
    return cfg::InsertSectionLines(handle, name, line) ? 1 : 0;
  });
}

int _cfgSecCreate(CfgHandle* handle, const char* path) {
  // An empty path is refused here as well as a NULL one, so the layer never receives a path with
  // no section name.
  if (handle == nullptr || path == nullptr || path[0] == '\0') return 0;
  return CBoundary(__func__, 0, 0, [&] {
    return cfg::CreateSectionLines(handle, path) ? 1 : 0;
  });
}

int _cfgSecDelete(CfgHandle* handle) {
  if (handle == nullptr) return 0;
  return CBoundary(__func__, 0, 0,
                   [&] { return cfg::DeleteSectionLines(handle) ? 1 : 0; });
}

int _cfgSecRename(CfgHandle* handle, const char* name) {
  if (handle == nullptr || name == nullptr) return 0;
  return CBoundary(__func__, 0, 0, [&] {
    return cfg::RenameSectionLines(handle, name) ? 1 : 0;
  });
}

int _cfgSecCopy(CfgHandle* handle, const char* name) {
  if (handle == nullptr || name == nullptr) return 0;
  return CBoundary(__func__, 0, 0,
                   [&] { return cfg::CopySectionLines(handle, name) ? 1 : 0; });
}

int _cfgKeyFind(CfgHandle* handle, const char* key) {
  if (handle == nullptr || key == nullptr) return 0;
  return cfg::FindKeyLine(handle, key) ? 1 : 0;
}

int _cfgKeyCreate(CfgHandle* handle, const char* key, const char* value) {
  if (handle == nullptr || key == nullptr) return 0;
  return CBoundary(__func__, 0, 0, [&] {
    return cfg::CreateKeyLine(handle, key, value) ? 1 : 0;
  });
}

// Insert and replace share PutKeyLine: false puts a new key line at the current line, and true
// overwrites the current line instead.
int _cfgKeyInsert(CfgHandle* handle, const char* key, const char* value) {
  if (handle == nullptr || key == nullptr) return 0;
  return CBoundary(__func__, 0, 0, [&] {
    return cfg::PutKeyLine(handle, key, value, false) ? 1 : 0;
  });
}

int _cfgKeyReplace(CfgHandle* handle, const char* key, const char* value) {
  if (handle == nullptr || key == nullptr) return 0;
  return CBoundary(__func__, 0, 0, [&] {
    return cfg::PutKeyLine(handle, key, value, true) ? 1 : 0;
  });
}

// The result is a heap copy of the current line's value, or NULL; a NULL handle gives NULL without
// calling the layer.
char* _cfgValGet(CfgHandle* handle) {
  return handle != nullptr ? cfg::CurrentValue(handle) : nullptr;
}

}  // extern "C"
