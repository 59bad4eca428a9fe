// Small converters: yes/no words, durations, number bases, numeric test,
// formatted allocation and case folding.
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kox/csl.h"

namespace kox::csl {
namespace {

// This is the size of the first formatting attempt; longer results are formatted a second time on
// the heap.
constexpr size_t kPrintfBuffer = 5000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Only text is folded, so lower_word must be lower case. Both must end together, so "yess" does
// not match "yes".
bool EqualsFolded(const char* text, const char* lower_word) {
  for (; *text != '\0' && *lower_word != '\0'; ++text, ++lower_word) {
    if (std::tolower(static_cast<unsigned char>(*text)) != *lower_word) {
      return false;
    }
  }
  return *text == '\0' && *lower_word == '\0';
}

}  // namespace
}  // namespace kox::csl

namespace kox::csl {

// Case is ignored: "YES" and "Enable" give 1, "true" gives 0. A non-zero release frees text
// whatever the answer.
int YesOrNo(char* text, int release) {
  if (text == nullptr) return 0;
  int yes = 0;
  static const char* const kYesWords[] = {"y", "yes", "enable", "1"};
  for (const char* word : kYesWords) {
    if (kox::csl::EqualsFolded(text, word)) yes = 1;
  }
  if (release != 0) std::free(text);
  return yes;
}

// Each number is scaled by the letter after it, with spaces or tabs allowed between, and the rest
// of that word is skipped. So "1h 30m" gives 3600 + 1800 = 5400 and "90" gives 90, but "1h30"
// gives 3600, and an unknown unit as in "5x" adds 0.
int StrToSec(const char* text) {
  if (text == nullptr) return 0;
  using kox::csl::IsDigit;
  int64_t sum = 0;
  bool unit_seen = false;
  const char* p = text;
  while (*p != '\0') {
    // Numbers beyond INT_MAX saturate; so does the sum.
    int64_t value = 0;
    for (; IsDigit(*p); ++p) {
      value = value * 10 + (*p - '0');
      if (value > INT_MAX) value = INT_MAX;
    }
    if (*p == '\0') {
      // Digits without a unit count only in a text of digits alone.
      if (!unit_seen) sum = value;
      break;
    }
    unit_seen = true;
    while (*p == ' ' || *p == '\t') ++p;
    switch (*p) {
      case 'd':
      case 'D':
        sum += value * 86400;
        break;
      case 'h':
      case 'H':
        sum += value * 3600;
        break;
      case 'm':
      case 'M':
        sum += value * 60;
        break;
      case 's':
      case 'S':
        sum += value;
        break;
      default:
        break;
    }
    if (sum > INT_MAX) sum = INT_MAX;
    while (*p != '\0' && !IsDigit(*p)) ++p;
  }
  return static_cast<int>(sum);
}

// Digits come out least significant first and are reversed into result. 255 in base 16 gives "FF"
// and 0 gives "0"; a negative value, or a base outside 2..16, gives null.
char* ConvertBase(int value, int base) {
  // Shared by every caller: the next call overwrites it.
  static char result[32];
  static const char kDigits[] = "0123456789ABCDEF";
  if (value < 0 || base < 2 || base > 16) return nullptr;
  char digits[32];
  int n = 0;
  do {
    digits[n++] = kDigits[value % base];
    value /= base;
  } while (value > 0);  // INT_MAX in base 2 is 31 digits
  for (int i = 0; i < n; ++i) result[i] = digits[n - 1 - i];
  result[n] = '\0';
  return result;
}

// Only the characters are checked, not their order: "1-2,3" and "+" both give 1.
int IsNumeric(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  for (; *text != '\0'; ++text) {
    char c = *text;
    if (!kox::csl::IsDigit(c) && c != '+' && c != ',' && c != '-' && c != '.') {
      return 0;
    }
  }
  return 1;
}

// The result is malloc'ed for the caller to free; an empty or failed format gives null.
char* VaPrintf(const char* format, va_list args) {
  if (format == nullptr) return nullptr;
  char buffer[kox::csl::kPrintfBuffer];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  char* out = nullptr;
  if (n > 0 && static_cast<size_t>(n) < sizeof buffer) {
    // Using strlen rather than n makes the copy stop at an embedded NUL.
    size_t len = std::strlen(buffer);
    if (len > 0) {
      out = static_cast<char*>(std::malloc(len + 1));
      if (out != nullptr) std::memcpy(out, buffer, len + 1);
    }
  } else if (n > 0) {
    // Longer than the working buffer: format the whole text on the heap
    // rather than cut it.
    out = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (out != nullptr) {
      std::vsnprintf(out, static_cast<size_t>(n) + 1, format, again);
    }
  }
  va_end(again);
  if (out != nullptr && *out == '\0') {
    std::free(out);
    out = nullptr;
  }
  return out;
}

// Changes text in place and returns it; an empty string gives null.
char* ToLower(char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  for (char* p = text; *p != '\0'; ++p) {
    *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  return text;
}

char* ToUpper(char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  for (char* p = text; *p != '\0'; ++p) {
    *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  return text;
}

}  // namespace kox::csl
