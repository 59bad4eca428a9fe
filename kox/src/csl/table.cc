// Line tables: NULL-terminated malloc'ed arrays of malloc'ed rows.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kox/csl.h"

namespace kox::csl {
namespace {

// fgets buffer of cslFileRead: a longer line is split into several rows.
constexpr int kLineBuffer = 2048;
// FileRead starts with room for 500 pointers and grows by 500 whenever the next row and its NULL
// entry would not fit.
constexpr size_t kReadStep = 500;
// StrTokTable starts with no array and grows by 200 pointers at a time.
constexpr size_t kTokenStep = 200;

// Counts the rows before the NULL entry; a null table counts as 0 rows.
size_t CountRows(const CslTable tbl) {
  size_t n = 0;
  if (tbl != nullptr) {
    while (tbl[n] != nullptr) ++n;
  }
  return n;
}

// Copies the first n bytes of s and adds a NUL, so s does not need a terminator at n. Returns
// nullptr when malloc fails.
char* CopyBytes(const char* s, size_t n) {
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p != nullptr) {
    std::memcpy(p, s, n);
    p[n] = '\0';
  }
  return p;
}

// Index -1, any other negative index and an index at or past `end` select
// `end`.
size_t ClampIndex(int index, size_t end) {
  // For example, with end 3: an index of -1 gives 3, 5 gives 3, 3 gives 3 and 2 gives 2.
  if (index < 0 || static_cast<size_t>(index) > end) return end;
  return static_cast<size_t>(index);
}

// Shrinks an array of `rows` rows (its NULL entry already stored) to
// rows + 1 entries; keeps the larger array when realloc refuses.
CslTable Shrink(CslTable tbl, size_t rows) {
  void* p = std::realloc(tbl, (rows + 1) * sizeof(char*));
  return p != nullptr ? static_cast<CslTable>(p) : tbl;
}

}  // namespace
}  // namespace kox::csl

namespace kox::csl {

// Frees every row and then the array. It always returns nullptr, so a caller can write tbl =
// TblFree(tbl).
CslTable TblFree(CslTable tbl) {
  if (tbl != nullptr) {
    for (char** row = tbl; *row != nullptr; ++row) std::free(*row);
    std::free(tbl);
  }
  return nullptr;
}

// Returns nullptr for a null stream, a stream already at end of file, or a memory failure. A
// readable empty file gives a table holding only its NULL entry. Rows lose their trailing newline,
// and a line longer than 2047 characters comes back as several rows.
CslTable FileRead(FILE* fp) {
  if (fp == nullptr || std::feof(fp)) return nullptr;
  size_t capacity = kox::csl::kReadStep;
  size_t rows = 0;
  CslTable tbl = static_cast<CslTable>(std::malloc(capacity * sizeof(char*)));
  if (tbl == nullptr) return nullptr;
  tbl[0] = nullptr;
  char line[kox::csl::kLineBuffer];
  while (std::fgets(line, sizeof line, fp) != nullptr) {
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') --n;
    // Keeps room for the new row plus the NULL entry. With a capacity of 500, the array grows to
    // 1000 when rows reaches 499.
    if (rows + 1 >= capacity) {
      void* p =
          std::realloc(tbl, (capacity + kox::csl::kReadStep) * sizeof(char*));
      // Any memory failure frees all the rows read so far and returns nullptr.
      if (p == nullptr) return cslTblFree(tbl);
      tbl = static_cast<CslTable>(p);
      capacity += kox::csl::kReadStep;
    }
    char* row = CopyBytes(line, n);
    if (row == nullptr) return cslTblFree(tbl);
    tbl[rows++] = row;
    // The NULL entry is stored after every row, so tbl is a complete table at each step.
    tbl[rows] = nullptr;
  }
  return kox::csl::Shrink(tbl, rows);
}

// Returns the number of rows counted, empty rows included even though they write nothing, not even
// a newline. A row that already ends in '\n' gets no second one. Returns 0 for a null argument or
// a failed write, and also for an empty table.
int FileWrite(FILE* fp, CslTable tbl) {
  if (fp == nullptr || tbl == nullptr) return 0;
  int rows = 0;
  for (char** row = tbl; *row != nullptr; ++row, ++rows) {
    size_t n = std::strlen(*row);
    if (n == 0) continue;
    if (std::fwrite(*row, 1, n, fp) != n) return 0;
    if ((*row)[n - 1] != '\n' && std::fputc('\n', fp) == EOF) return 0;
  }
  return rows;
}

// A null line leaves the table unchanged, and a null table becomes a one-row table. On a memory
// failure the whole table is freed and nullptr is returned, so the caller's old pointer is no
// longer valid.
CslTable LineInsert(CslTable tbl, const char* line, int index) {
  if (line == nullptr) return tbl;
  size_t rows = CountRows(tbl);
  // Copy first so that a failure leaves nothing half done.
  char* copy = CopyBytes(line, std::strlen(line));
  if (copy == nullptr) return cslTblFree(tbl);
  // Room for the existing rows, the new row and the NULL entry.
  void* p = std::realloc(tbl, (rows + 2) * sizeof(char*));
  if (p == nullptr) {
    std::free(copy);
    return cslTblFree(tbl);
  }
  tbl = static_cast<CslTable>(p);
  size_t at = ClampIndex(index, rows);
  // Move the rows from `at` on, and the NULL entry, down by one.
  if (rows == 0) tbl[0] = nullptr;
  // For example, with 3 rows and index 1, at is 1 and 3 entries (rows 1 and 2 and the NULL entry)
  // move to indexes 2 to 4.
  std::memmove(tbl + at + 1, tbl + at, (rows - at + 1) * sizeof(char*));
  tbl[at] = copy;
  return tbl;
}

// A null or empty table, or a null line, is returned unchanged. Index -1 or any out-of-range index
// replaces the last row. If the copy fails, the whole table is freed.
CslTable LineReplace(CslTable tbl, const char* line, int index) {
  size_t rows = CountRows(tbl);
  if (rows == 0 || line == nullptr) return tbl;
  char* copy = CopyBytes(line, std::strlen(line));
  if (copy == nullptr) return cslTblFree(tbl);
  size_t at = ClampIndex(index, rows - 1);
  std::free(tbl[at]);
  tbl[at] = copy;
  return tbl;
}

CslTable LineDelete(CslTable tbl, int index) {
  size_t rows = CountRows(tbl);
  if (rows == 0) return tbl;
  // With 3 rows and index 1, 2 entries move up: row 2 and the NULL entry. The array keeps its
  // size.
  size_t at = ClampIndex(index, rows - 1);
  std::free(tbl[at]);
  // The following rows and the NULL entry move up by one.
  std::memmove(tbl + at, tbl + at + 1, (rows - at) * sizeof(char*));
  return tbl;
}

// Splits at most length bytes of text, stopping early at a NUL. A run of delimiters produces no
// empty rows. Returns nullptr when there is no token at all, or on a memory failure.
CslTable StrTokTable(const char* text, size_t length,
                        const char* delimiters) {
  if (text == nullptr || delimiters == nullptr) return nullptr;
  size_t end = strnlen(text, length);
  size_t capacity = 0;
  size_t rows = 0;
  CslTable tbl = nullptr;
  auto is_delimiter = [delimiters](char c) {
    return std::strchr(delimiters, c) != nullptr;
  };
  size_t i = 0;
  while (i < end) {
    while (i < end && is_delimiter(text[i])) ++i;
    if (i >= end) break;
    size_t n = 0;
    while (i + n < end && !is_delimiter(text[i + n])) ++n;
    // The first token grows the array from 0 to 200 entries.
    if (rows + 1 >= capacity) {
      void* p =
          std::realloc(tbl, (capacity + kox::csl::kTokenStep) * sizeof(char*));
      if (p == nullptr) return cslTblFree(tbl);
      tbl = static_cast<CslTable>(p);
      capacity += kox::csl::kTokenStep;
    }
    char* row = CopyBytes(text + i, n);
    if (row == nullptr) return cslTblFree(tbl);
    tbl[rows++] = row;
    tbl[rows] = nullptr;
    i += n;
  }
  // Text made only of delimiters gives nullptr, not an empty table.
  if (tbl == nullptr) return nullptr;
  return kox::csl::Shrink(tbl, rows);
}

// The separator follows every row, the last one included: rows "a" and "bc" with "," give "a,bc,".
// A null or empty table gives "". The caller frees the result.
char* TblToStr(CslTable tbl, const char* separator) {
  size_t sep_len = separator != nullptr ? std::strlen(separator) : 0;
  size_t total = 0;
  size_t rows = CountRows(tbl);
  for (size_t r = 0; r < rows; ++r) total += std::strlen(tbl[r]) + sep_len;
  // The result grows in 1024-byte steps from 1024 bytes.
  size_t room = (total / 1024 + 1) * 1024;
  char* out = static_cast<char*>(std::malloc(room));
  if (out == nullptr) return nullptr;
  char* w = out;
  for (size_t r = 0; r < rows; ++r) {
    size_t n = std::strlen(tbl[r]);
    std::memcpy(w, tbl[r], n);
    w += n;
    if (sep_len > 0) {
      std::memcpy(w, separator, sep_len);
      w += sep_len;
    }
  }
  *w = '\0';
  return out;
}

}  // namespace kox::csl
