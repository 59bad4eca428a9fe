/*
 * Gives text checks that accept null, a path joiner, a file-name check for ids and a fixed-point
 * formatter that ignores the locale, each function standing alone.
 */
#include "text_util.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace metricbase {

int strings_differ(const char* a, const char* b) {
  // Two nulls count as equal, and a single null counts as different.
  if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
  return std::strcmp(a, b) == 0 ? 0 : 1;
}

int is_empty_text(const char* text) {
  return text == nullptr || text[0] == '\0' ? 1 : 0;
}

int is_blank_text(const char* text) {
  if (text == nullptr) return 1;
  for (const char* p = text; *p != '\0'; ++p) {
    // Only the six ASCII white-space bytes count, so any byte above 0x7f makes the text non-blank.
    if (std::strchr(" \t\r\n\v\f", *p) == nullptr) return 0;
  }
  return 1;
}

int table_count(CslTable table) {
  int n = 0;
  if (table != nullptr) {
    while (table[n] != nullptr) ++n;
  }
  return n;
}

char* join_path(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return nullptr;
  size_t la = std::strlen(a);
  size_t lb = std::strlen(b);
  // Room for both texts, the slash and the terminator: "a" and "bc" take 5 bytes.
  auto* out = static_cast<char*>(std::malloc(la + lb + 2));
  if (out == nullptr) return nullptr;
  std::memcpy(out, a, la);
  out[la] = '/';
  std::memcpy(out + la + 1, b, lb + 1);
  return out;
}

bool is_safe_file_id(const char* id) {
  if (id == nullptr || id[0] == '\0' || id[0] == '.') return false;
  size_t length = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(id);
       *p != '\0'; ++p) {
    // Bytes are read unsigned, so bytes from 0x80 up, as in UTF-8 names, pass.
    if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7f) return false;
    // A 250-byte id passes, and the 251st byte fails it.
    if (++length > kMaxFileIdLength) return false;
  }
  return true;
}

std::string fixed_text(double value, int precision) {
  char text[400];  // the longest fixed text of a double at precision <= 40
  // Out-of-range precisions are clamped: a precision of -1 formats 3.0 as "3".
  if (precision < 0) precision = 0;
  if (precision > 40) precision = 40;
  auto r = std::to_chars(text, text + sizeof text, value,
                         std::chars_format::fixed, precision);
  // A failed conversion gives empty text.
  return r.ec == std::errc() ? std::string(text, r.ptr) : std::string();
}

}  // namespace metricbase
