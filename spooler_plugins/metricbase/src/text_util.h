// Small text helpers of the plug-in, and the one check every id read from
// a message or a store file passes before it becomes part of a file path.
#ifndef METRICBASE_TEXT_UTIL_H_
#define METRICBASE_TEXT_UTIL_H_

#include <cstddef>
#include <string>

#include "kox/csl.h"

namespace metricbase {

// 0 when both are missing or both equal, 1 otherwise.
int strings_differ(const char* a, const char* b);
// 1 when missing or empty.
int is_empty_text(const char* text);
// 0 when the text holds a character that is not white space, else 1.
int is_blank_text(const char* text);
// Rows of a line table before its terminating entry (0 for none).
int table_count(CslTable table);
// New heap text "a/b" (free it), or none when either is missing.
char* join_path(const char* a, const char* b);

// The value as "%.<precision>f" writes it, with a dot whatever the
// process locale ("nan", "inf" and "-inf" for those values).
std::string fixed_text(double value, int precision);

// The longest id that names files: with a dot before it and a four-byte
// suffix after it (".<id>.tmp", the temporary name of earlier versions'
// saves) it still fits a file name of 255 bytes.
constexpr size_t kMaxFileIdLength = 250;

// true when `id` may name a file inside one of the plug-in's folders: not
// missing, not empty, not starting with '.', not longer than
// kMaxFileIdLength, and holding no '/', no '\\' and no control byte. Ids
// that fail are refused before any path is built from them.
bool is_safe_file_id(const char* id);

}  // namespace metricbase

#endif  // METRICBASE_TEXT_UTIL_H_
