// Line classifiers and the text-line layer behind the exported _cfg line
// functions: the layer edits a configuration held as a line table in the
// handle, with the current section and line kept in the handle.
#ifndef KOX_SRC_CFG_CFG_LINES_H_
#define KOX_SRC_CFG_CFG_LINES_H_

#include <cstddef>

#include "kox/cfg.h"

namespace kox::cfg {

// Longest line the text-line layer writes.
inline constexpr std::size_t kLineLimit = 2047;

// ---- Classifiers (never throw) ----------------------------------------------

// The name inside a line's start or end tag into name; false for no tag, an
// unclosed tag or a name cut to size - 1 characters.
bool SectionName(const char* line, char* name, std::size_t size);
// Key and value of a key line; false when there is none or the key does not
// fit (a value that does not fit is left blank and logged).
bool KeyValuePair(const char* line, char* key, std::size_t key_size,
                  char* value, std::size_t value_size);
bool MatchesStartTag(const char* line, const char* name);
bool MatchesEndTag(const char* line, const char* name);
bool MatchesKey(const char* line, const char* key);
// The key (or with want_value the value) of a key line into out, cut to
// size - 1 characters; false for no key line.
bool KeyLinePart(const char* line, bool want_value, char* out,
                 std::size_t size);
// Three blanks per level into buffer; buffer, or NULL for NULL.
char* Indent(char* buffer, int levels);

// ---- Text-line layer --------------------------------------------------------
// The handle and the strings are not NULL. Each throws std::bad_alloc out of
// memory; a failed change leaves the lines as they were.

bool FindSectionLines(CfgHandle* handle, const char* path);
bool InsertSectionLines(CfgHandle* handle, const char* name, int line);
bool CreateSectionLines(CfgHandle* handle, const char* path);
bool DeleteSectionLines(CfgHandle* handle);
bool RenameSectionLines(CfgHandle* handle, const char* name);
bool CopySectionLines(CfgHandle* handle, const char* name);
bool FindKeyLine(CfgHandle* handle, const char* key);
bool CreateKeyLine(CfgHandle* handle, const char* key, const char* value);
// Inserts the key line at the current line, or replaces it with replace.
bool PutKeyLine(CfgHandle* handle, const char* key, const char* value,
                bool replace);
// Heap copy of the current line's value, or NULL.
char* CurrentValue(CfgHandle* handle);

}  // namespace kox::cfg

#endif  // KOX_SRC_CFG_CFG_LINES_H_
