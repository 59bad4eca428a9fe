// Configuration handles: opening, closing and saving, and reading and
// writing the keys of their section tree.
#include "cfg/cfg_handle.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "cfg/cfg_io.h"
#include "cfg/cfg_syntax.h"
#include "cfg/cfg_tree.h"
#include "kox/csl.h"
#include "kox/log.h"
#include "platform/fd_file.h"

namespace kox::cfg {
namespace {

// These are the same six characters that isspace accepts in the C locale. They are listed here so
// that number parsing never depends on the current locale.
bool IsNumberBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Where a number's digits start: after leading blanks and one sign.
std::size_t SkipBlanksAndSign(std::string_view text, bool* negative) {
  std::size_t i = 0;
  while (i < text.size() && IsNumberBlank(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    *negative = text[i++] == '-';
  return i;
}

// A null key passes, so that WriteKey can create a bare section. Any other key must be shorter
// than kKeyLimit.
bool KeyFits(const char* key) {
  return key == nullptr || std::strlen(key) < kKeyLimit;
}

template <typename Number>
bool WriteNumber(CfgHandle* handle, const char* section, const char* key,
                 Number value) {
  // One byte is kept for the terminator. The largest double in fixed form with six decimals takes
  // about 317 characters, well within 1023; any to_chars failure refuses the write.
  char text[1024];
  std::to_chars_result made;
  if constexpr (std::is_floating_point_v<Number>)
    made = std::to_chars(text, text + sizeof(text) - 1, value,
                         std::chars_format::fixed, 6);
  else
    made = std::to_chars(text, text + sizeof(text) - 1, value);
  if (made.ec != std::errc()) return false;
  *made.ptr = '\0';
  return WriteKey(handle, section, key, text);
}

// Rows of a section's keys, each taken by field.
CslTable KeyTable(CfgHandle* handle, const char* section,
                  std::string CfgKey::*field) {
  // The field pointer picks either the keys or the values. A missing or empty section gives null,
  // not an empty table. The rows are views into the keys, which MakeTable copies.
  CfgSection* s = _cfgDSSecFind(handle, section);
  if (s == nullptr || s->keys.empty()) return nullptr;
  std::vector<std::string_view> rows;
  for (const CfgKey& key : s->keys) rows.push_back(key.*field);
  return MakeTable(rows);
}

}  // namespace

CfgHandle* _cfgNew(const char* path, cfgReader* reader, cfgWriter* writer) {
  // calloc zeroes every field that is not set below, dirty and lines among them. On failure here,
  // the reader and writer passed in are released, so the caller never releases them itself.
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
  // A handle without a writer is read-only, and every write call tests this flag.
  handle->read_only = writer == nullptr ? 1 : 0;
  handle->path = CopyText(path);
  // From here on, ReleaseHandle does all the cleanup, including the reader and writer the handle
  // now owns.
  if (handle->path == nullptr || _cfgDSReadFile(handle) != 0) {
    ReleaseHandle(handle);
    return nullptr;
  }
  return handle;
}

CfgHandle* OpenFile(const char* path, bool read_only) {
  if (!read_only) {
    // A nonzero _cfgWriteCheck fails the open before any dead save is cleared.
    if (_cfgWriteCheck(path) != 0) return nullptr;
    // Opened to be saved: the temporary files that saves of it left when
    // their writer died go now, not at each save.
    plat::ClearDeadSaves(path);
  }
  cfgReader* reader = _cfgReaderFileNew(nullptr);
  cfgWriter* writer = read_only ? nullptr : _cfgWriterFileNew(nullptr);
  if (reader == nullptr || (!read_only && writer == nullptr)) {
    if (reader != nullptr) reader->release(reader);
    if (writer != nullptr) writer->release(writer);
    return nullptr;
  }
  // _cfgNew takes over both objects and releases them if it fails.
  return _cfgNew(path, reader, writer);
}

// The tree is freed first. The reader and writer are released only when the handle owns them, and
// the lines, path and handle are freed last.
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

bool CloseFile(CfgHandle* handle) {
  // Released in every case, also when the save stops on an exception.
  struct Release {
    CfgHandle* handle;
    ~Release() { ReleaseHandle(handle); }
  } release{handle};
  // Only a writable, changed handle is saved. Its result is returned, but the handle is gone
  // either way.
  if (!handle->read_only && handle->dirty) return _cfgDSWriteFile(handle) == 0;
  return true;
}

bool SyncFile(CfgHandle* handle) {
  if (handle->read_only) return false;
  if (!handle->dirty) return true;
  return _cfgDSWriteFile(handle) == 0;
}

bool SaveFileAs(CfgHandle* handle, const char* path) {
  // The path is copied before the old one is freed, so a failed copy leaves the handle unchanged.
  char* copy = CopyText(path);
  if (copy == nullptr) return false;
  std::free(handle->path);
  handle->path = copy;
  if (handle->read_only) return false;
  return _cfgDSWriteFile(handle) == 0;
}

const CfgKey* FindKey(CfgHandle* handle, const char* section, const char* key) {
  if (handle == nullptr || section == nullptr || key == nullptr) return nullptr;
  return _cfgDSKeyFind(_cfgDSSecFind(handle, section), key);
}

const std::string* Present(CfgHandle* handle, const char* section,
                           const char* key) {
  // An empty value counts as absent, so every typed reader falls back to its default for "key=".
  const CfgKey* found = FindKey(handle, section, key);
  if (found == nullptr || found->value.empty()) return nullptr;
  return &found->value;
}

bool IsYes(std::string_view value) {
  static constexpr std::string_view kYes[] = {"yes", "true", "on", "enable",
                                              "1"};
  for (std::string_view yes : kYes) {
    // Only the value's characters are lowered and compared against lower-case words. So "TRUE" and
    // "On" count as yes, while " yes" with a leading blank does not.
    if (value.size() == yes.size() &&
        std::equal(yes.begin(), yes.end(), value.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
  }
  return false;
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
    // The limit is clamped so that it fits the %d conversion.
    koxLog(0, "Path for '%s' exceeds maximum size (%d bytes)", key,
           static_cast<int>(std::min<std::size_t>(size - 1, INT_MAX)));
    return 1;
  }
  // This test runs only once the value already fits the buffer.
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
  bool negative = false;
  std::size_t i = SkipBlanksAndSign(text, &negative);
  // Accumulated negatively so that LONG_MIN is reachable.
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // The check runs before the step, so value*10-digit never goes below LONG_MIN. With a 64-bit
    // long at value -922337203685477580, digit 8 passes and gives exactly LONG_MIN. Digit 9 fails,
    // because that value is below (LONG_MIN+9)/10 = -922337203685477579. Once it fails, the
    // remaining digits are skipped.
    if (value < (LONG_MIN + digit) / 10) {
      value = LONG_MIN;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      break;
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  // Positive text that reached LONG_MIN saturates to LONG_MAX; this covers overflow and also
  // "9223372036854775808". Text with no digits gives 0.
  return value == LONG_MIN ? LONG_MAX : -value;
}

double ReadDouble(std::string_view text) {
  bool negative = false;
  std::size_t i = SkipBlanksAndSign(text, &negative);
  // The sign was already taken, so a second sign makes the whole text 0.0.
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
    // The magnitude counts the integer digits from the first non-zero one. Without such digits, it
    // is minus the fraction digits up to and including the first non-zero one. The exponent is
    // then added. For example, "1e400" gives 1+400 > 0, an infinity. "0.0001e-400" gives -4-400,
    // which is zero.
    if (p < end && (*p == 'e' || *p == 'E'))
      magnitude += ReadLong(std::string_view(p + 1, end - p - 1));
    value = magnitude > 0 ? HUGE_VAL : 0.0;
  } else if (ec != std::errc()) {
    // Text that from_chars cannot read at all gives 0.0.
    value = 0.0;
  }
  // The sign is applied last, so "-1e400" gives -HUGE_VAL.
  return negative ? -value : value;
}

bool WriteKey(CfgHandle* handle, const char* section, const char* key,
              const char* value) {
  if (handle == nullptr || section == nullptr || handle->read_only ||
      !KeyFits(key))
    return false;
  CfgSection* s = _cfgDSSecCreate(handle, section);
  if (s == nullptr) return false;
  // The section is created, and the handle is marked dirty, even when the key write below then
  // fails.
  handle->dirty = 1;
  if (key == nullptr) return true;
  return _cfgDSKeyCreate(s, key, value) == 0;
}

bool WriteInteger(CfgHandle* handle, const char* section, const char* key,
                  long value) {
  return WriteNumber(handle, section, key, value);
}

bool WriteDouble(CfgHandle* handle, const char* section, const char* key,
                 double value) {
  return WriteNumber(handle, section, key, value);
}

bool DeleteKey(CfgHandle* handle, const char* section, const char* key) {
  CfgSection* s = _cfgDSSecFind(handle, section);
  if (s == nullptr || _cfgDSKeyDelete(s, key) != 0) return false;
  handle->dirty = 1;
  return true;
}

bool RenameKey(CfgHandle* handle, const char* section, const char* old_key,
               const char* new_key) {
  if (handle->read_only || !KeyFits(new_key)) return false;
  CfgSection* s = _cfgDSSecFind(handle, section);
  CfgKey* found = _cfgDSKeyFind(s, old_key);
  // Renaming a key to its own name also fails, because new_key is then found. A rename therefore
  // never leaves two keys with one name.
  if (found == nullptr || _cfgDSKeyFind(s, new_key) != nullptr) return false;
  found->key = new_key;
  handle->dirty = 1;
  return true;
}

bool WriteList(CfgHandle* handle, const char* section, const char* prefix,
               CslTable values) {
  std::vector<CfgKey> keys;
  // Every name is built and checked before the section is touched. So a name reaching kKeyLimit,
  // such as the prefix plus "_10", leaves the file unchanged. An empty table replaces the
  // section's keys with none.
  for (int i = 0; values[i] != nullptr; ++i) {
    std::string name = std::string(prefix) + "_" + std::to_string(i);
    if (name.size() >= kKeyLimit) return false;
    keys.push_back(CfgKey{std::move(name), values[i]});
  }
  CfgSection* s = _cfgDSSecCreate(handle, section);
  if (s == nullptr) return false;
  s->keys = std::move(keys);
  handle->dirty = 1;
  return true;
}

CslTable KeyNames(CfgHandle* handle, const char* section) {
  return KeyTable(handle, section, &CfgKey::key);
}

CslTable KeyValues(CfgHandle* handle, const char* section) {
  return KeyTable(handle, section, &CfgKey::value);
}

// The text need not be terminated, but the copy always is. The caller frees it with free.
char* CopyText(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

CslTable MakeTable(const std::vector<std::string_view>& rows) {
  // There is one extra slot for the null terminator. calloc makes the unfilled slots null, so on a
  // failed copy cslTblFree frees only the rows made so far, and its result is returned in place of
  // the table.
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
