// PDS dumps into the log: one line per element, nested PDSs and tables
// indented one blank per level.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kox/log.h"
#include "kox/pds.h"
#include "log/log.h"
#include "pds/pds.h"

namespace kox {
namespace {

// Writes a PDS to the log one element per line: indent, key padded to 15 columns, type name, size,
// then a rendering chosen by type. LogPds rewinds the PDS, writes an optional title line and walks
// it with DumpElements. DumpElements calls itself for tables of PDSs, and through DumpNested for
// elements whose bytes are mapped as a PDS of their own. Each level adds one to depth, which sets
// the indent and is capped by kMaxNesting. Every read of a key or value stays within the PDS's
// used bytes.
constexpr int kMaxIndent = 79;
// Nested dumps stop here: a PDS from outside may nest deeply enough to
// exhaust the stack otherwise.
constexpr int kMaxNesting = 256;
// The longest value printed whole when bit 0 of flags is clear; kLongValue replaces it when that
// bit is set. A value this long or longer is cut to the limit and marked with '~'.
constexpr int kShortValue = 300;
constexpr int kLongValue = 1022;
// Table indices tried for each PDS_PPDS element, 0 through 999.
constexpr int kTableEntries = 1000;
// Bytes of a PDS_VOID value shown, as two hex digits each.
constexpr int kHexBytes = 16;

// Source of the indent: "%.*s" prints its first indent characters, so indent must stay within
// 0..79.
constexpr char kBlanks[kMaxIndent + 1] =
    "                                                                      "
    "         ";
static_assert(sizeof kBlanks == kMaxIndent + 1);

// PDS_PDS elements with these keys are dumped as nested PDSs; any other key gets a header line
// marked as skipped.
bool ExpandedPds(std::string_view key) {
  return key == "udata" || key == "values" || key == "baselines" ||
         key == "buckets_table";
}

// Digits of a non-negative n, used to pad table names: 0 and 9 give 1, 10 gives 2, 999 gives 3.
int DecimalDigits(int n) {
  int digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

void DumpElements(PDS* pds, int depth, int level, int flags);

// Dumps `size` bytes of element data as a nested PDS, without copying.
void DumpNested(const char* data, int64_t size, int depth, int level,
                int flags) {
  // A null or empty buffer, or a depth past kMaxNesting, adds nothing; the caller has already
  // written the header line.
  if (data == nullptr || size <= 0 || depth > kMaxNesting) return;
  PDS* view = pdsMap(nullptr, data, static_cast<size_t>(size));
  // Bytes that do not map as a PDS are skipped without a line.
  if (view == nullptr) return;
  DumpElements(view, depth, level, flags);
  pdsDelete(view);
}

void DumpElements(PDS* pds, int depth, int level, int flags) {
  // Depth 0 and depths past kMaxIndent print no indent; depth 3 prints three blanks.
  int indent = depth >= 1 && depth <= kMaxIndent ? depth : 0;
  int limit = (flags & 1) ? kLongValue : kShortValue;
  char* key = nullptr;
  int32_t type = 0;
  int64_t size = 0;
  char* data = nullptr;
  // pdsGetNext advances the PDS's cursor, so the dump starts wherever the cursor stands; LogPds
  // rewinds first.
  while (pdsGetNext(pds, &key, &type, &size, &data) == 0) {
    // Keys and data are read only within the buffer, whatever the bytes say.
    const char* end = pds->buffer + pds->used;
    // A key outside the buffer ends the whole walk rather than skipping one element.
    if (key == nullptr || key < pds->buffer || key >= end) break;
    size_t key_length = strnlen(key, static_cast<size_t>(end - key));
    // False when no NUL occurs before the end of the buffer; a table lookup by such a key is then
    // not attempted.
    bool key_terminated = key_length < static_cast<size_t>(end - key);
    // Printed with "%-15.*s": the key's own length bounds the read.
    int kl = static_cast<int>(key_length);
    // Bytes of the value that lie inside the buffer. bytes is the declared size cut to that, so a
    // size of 500 with 120 bytes left reads only 120.
    int64_t available =
        data != nullptr && data >= pds->buffer && data < end ? end - data : 0;
    if (size < 0) size = 0;
    int64_t bytes = size < available ? size : available;
    const char* name = PdsTypeName(type);
    // The declared size is what gets printed, even where fewer bytes are read.
    int shown_size = static_cast<int>(size);

    switch (type) {
      case PDS_PPI:
      case PDS_PPCH:
        koxLog(level, "%.*s%-15.*s %-10s %8d ", indent, kBlanks, kl, key, name,
               shown_size);
        // PDS_PPI and PDS_PPCH values are also mapped and dumped as nested PDSs, one level deeper.
        DumpNested(data, bytes, depth + 1, level, flags);
        break;
      case PDS_PDS:
        if (ExpandedPds(std::string_view(key, key_length))) {
          koxLog(level, "%.*s%-15.*s %-10s %8d ", indent, kBlanks, kl, key,
                 name, shown_size);
          DumpNested(data, bytes, depth + 1, level, flags);
        } else {
          koxLog(level, "%.*s%-15.*s %-10s %8d [PDS CONTENT SKIPPED]", indent,
                 kBlanks, kl, key, name, shown_size);
        }
        break;
      case PDS_VOID: {
        char hex[2 * kHexBytes + 1] = "";
        // At most 16 bytes are shown: a 40-byte value prints 32 hex digits, a 3-byte one prints 6.
        int count = bytes < kHexBytes ? static_cast<int>(bytes) : kHexBytes;
        static constexpr char kDigits[] = "0123456789abcdef";
        for (int i = 0; i < count; ++i) {
          auto byte = static_cast<unsigned char>(data[i]);
          hex[2 * i] = kDigits[byte >> 4];
          hex[2 * i + 1] = kDigits[byte & 0xf];
        }
        hex[2 * count] = '\0';
        koxLog(level, "%.*s%-15.*s %-10s %8ld HEX:%s", indent, kBlanks, kl, key,
               name, static_cast<long>(size), hex);
        break;
      }
      case PDS_PPDS: {
        koxLog(level, "%.*s%-15.*s %-10s %8d ", indent, kBlanks, kl, key, name,
               shown_size);
        // The header is written even when the table is not expanded.
        if (depth + 1 > kMaxNesting || !key_terminated) break;
        // Every index is tried: a missing entry does not end the table.
        char* saved = pds->cursor;
        for (int i = 0; i < kTableEntries; ++i) {
          PDS* entry = nullptr;
          if (pdsGetTable(pds, PDS_PDS, key, i, &entry) != 0 ||
              entry == nullptr)
            continue;
          // The name "key[i]", padded to 15 like the other keys.
          int width = kl + DecimalDigits(i) + 2;
          int pad = width < 15 ? 15 - width : 0;
          koxLog(level, "%.*s%.*s[%d]%*s %-10s %8d ", indent, kBlanks, kl, key,
                 i, pad, "", name, static_cast<int>(entry->used));
          // Each entry is dumped one level deeper, then deleted here.
          DumpElements(entry, depth + 1, level, flags);
          pdsDelete(entry);
        }
        pds->cursor = saved;
        break;
      }
      default:
        // A type outside 1..PDS_PPDS gets only the header, with no value.
        if (type < 1 || type > PDS_PPDS) {
          koxLog(level, "%.*s%-15.*s %-10s %8d ", indent, kBlanks, kl, key,
                 name, shown_size);
        } else if (bytes == 0) {
          koxLog(level, "%.*s%-15.*s %-10s %8d NULL", indent, kBlanks, kl, key,
                 name, shown_size);
        } else if (bytes < limit) {
          // Example: with flags 0, a 120-byte value prints whole, while a 500-byte one prints its
          // first 300 bytes followed by '~'.
          koxLog(level, "%.*s%-15.*s %-10s %8d %.*s", indent, kBlanks, kl, key,
                 name, shown_size, static_cast<int>(bytes), data);
        } else {
          koxLog(level, "%.*s%-15.*s %-10s %8d %.*s~", indent, kBlanks, kl, key,
                 name, shown_size, limit, data);
        }
        break;
    }
  }
}

}  // namespace

void LogPds(PDS* pds, const char* title, int level, int flags) {
  // Nothing is walked when the log level would drop the lines.
  if (koxLogGetLevel() < level) return;
  // Rewinding before and after starts the dump at the first element and leaves the caller's cursor
  // at the start.
  pdsRewind(pds);
  if (title != nullptr)
    koxLog(level, "%s Size=%d", title, static_cast<int>(pds->used));
  DumpElements(pds, 0, level, flags);
  pdsRewind(pds);
}

void LogPdsElements(PDS* pds, int depth, int level, int flags) {
  // Unlike LogPds, there is no rewind and no level check: elements from the current cursor are
  // dumped at the given indent depth.
  DumpElements(pds, depth, level, flags);
}

}  // namespace kox
