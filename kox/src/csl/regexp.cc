// Regular expressions over the pcre compile/exec interface, and the
// translation of wildcard patterns into regular expressions.
#include "csl/regexp.h"

#include <pcre.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kox/csl.h"

namespace kox::csl {
namespace {

// Every later compilation is caseless while this is 1.
std::atomic<int> g_caseless{0};

// Offset vector of the match helpers: a multiple of three, as pcre wants.
constexpr int kMatchOffsets = 99;

struct PcreFree {
  void operator()(pcre* re) const { pcre_free(re); }
};
using UniquePcre = std::unique_ptr<pcre, PcreFree>;

// Translation into out, which has room for 2 * strlen(pattern) + 3 bytes.
// Returns the number of bytes written before the terminator.
size_t Translate(const char* pattern, char* out) {
  size_t len = std::strlen(pattern);
  char* w = out;
  if (len >= 2 && pattern[0] == '/' && pattern[len - 1] == '/') {
    // A regular expression written out between slashes.
    std::memcpy(w, pattern + 1, len - 2);
    w += len - 2;
    *w = '\0';
    return static_cast<size_t>(w - out);
  }
  if (len == 1 && pattern[0] == '/') {
    *w = '\0';
    return 0;
  }
  if (len == 0) {
    std::memcpy(w, "^$", 3);
    return 2;
  }
  bool ends_with_star = false;
  bool in_class = false;
  for (size_t i = 0; i < len; ++i) {
    char c = pattern[i];
    ends_with_star = false;
    if (in_class) {
      *w++ = c;
      if (c == ']') in_class = false;
      continue;
    }
    switch (c) {
      case '*':
        *w++ = '.';
        *w++ = '*';
        ends_with_star = true;
        break;
      case '?':
        *w++ = '.';
        break;
      case '.':
      case '(':
      case ')':
      case '/':
        *w++ = '\\';
        *w++ = c;
        break;
      case '[':
        *w++ = c;
        in_class = true;
        break;
      case '\\':
        // Copied with the character after it; dropped at the very end.
        if (i + 1 < len) {
          *w++ = c;
          *w++ = pattern[++i];
        }
        break;
      default:
        // An ordinary first character anchors the pattern at the start.
        if (i == 0) *w++ = '^';
        *w++ = c;
        break;
    }
  }
  if (!ends_with_star) *w++ = '$';
  *w = '\0';
  return static_cast<size_t>(w - out);
}

}  // namespace

std::string PatternToRegExp(const char* pattern) {
  if (pattern == nullptr) return std::string();
  std::string out(2 * std::strlen(pattern) + 3, '\0');
  out.resize(Translate(pattern, out.data()));
  return out;
}

int Caseless() { return g_caseless.load(std::memory_order_relaxed); }

pcre* Compile(const char* expression) {
  if (expression == nullptr) return nullptr;
  const char* error = nullptr;
  int error_offset = 0;
  return pcre_compile(expression, Caseless() != 0 ? PCRE_CASELESS : 0, &error,
                      &error_offset, nullptr);
}

int Exec(const char* subject, const pcre* re, int* offsets, int count) {
  if (subject == nullptr) return 0;
  if (re == nullptr) return PCRE_ERROR_NULL;
  size_t len = std::strlen(subject);
  // pcre takes the subject length as an int.
  if (len > static_cast<size_t>(INT_MAX)) return PCRE_ERROR_BADLENGTH;
  return pcre_exec(re, nullptr, subject, static_cast<int>(len), 0, 0, offsets,
                   count);
}

bool Matches(const char* subject, const pcre* re) {
  if (subject == nullptr || re == nullptr) return false;
  int offsets[kMatchOffsets];
  return Exec(subject, re, offsets, kMatchOffsets) >= 0;
}

int SetCaseless(int on) {
  int value = on != 0 ? 1 : 0;
  g_caseless.store(value, std::memory_order_relaxed);
  return value;
}

void WritePatternRegExp(const char* pattern, char* output) {
  *output = '\0';
  if (pattern == nullptr) return;
  Translate(pattern, output);
}

bool MatchesPattern(const char* subject, const char* pattern) {
  size_t len = std::strlen(pattern);
  // Room for the translation (at most 2 * len + 3 bytes) with margin.
  char* expression = static_cast<char*>(std::malloc(4 * len + 40));
  if (expression == nullptr) return false;
  Translate(pattern, expression);
  UniquePcre re(Compile(expression));
  std::free(expression);
  return Matches(subject, re.get());
}

}  // namespace kox::csl
