// Typed values: what the data bytes of each type hold, the central writer
// and reader, and their typed wrappers.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pds/number_text.h"
#include "pds/pds.h"
#include "pds/scratch.h"

namespace kox {
namespace {

// Process-wide text validator; PutPch calls it with the key and the text before every append, and
// a null value means no check. The atomic only keeps stores and loads whole; relaxed order gives
// no ordering with other data.
std::atomic<PdsPchValidator> g_text_validator{nullptr};
// Process-wide array validator; PutPpch calls it once per text with the key, the text's position
// in the array and the text, before the put.
std::atomic<PdsPpchValidator> g_array_validator{nullptr};

// Records the error in the handle and returns false, so callers can write `return s->Append(...)
// || Fail(...)` and get false on a failed append.
bool Fail(PDS* pds, int error) {
  pds->last_error = error;
  return false;
}

// Bytes of a text put with an optional explicit size: the text and its NUL,
// or only the first `size` bytes when a smaller size is given. Never reads
// past the NUL or past `size` bytes.
size_t TextBytes(const char* text, size_t size) {
  // A size of 0 means no explicit size: the whole text and its NUL, so "ab" gives 3 bytes.
  if (size == 0) return std::strlen(text) + 1;
  // strnlen stops at `size`: with "ab" and size 4 the NUL is found and 3 bytes are kept; with
  // "abcdef" and size 4 no NUL is found and exactly 4 bytes are kept, with no NUL.
  size_t length = strnlen(text, size);
  return length < size ? length + 1 : size;
}

// "%d" of one integer, then its NUL, into `out`; the number of bytes.
size_t IntValue(int32_t v, char* out) { return FormatInt(v, out) + 1; }

// Writes the head of one nested entry as three NUL-ended decimal texts (entry number, type, data
// size), each append taking n + 1 bytes so the NUL is included; false when the scratch cannot
// grow.
bool AppendEntryHead(Scratch* s, size_t number, int32_t type, size_t size) {
  char text[kNumberTextSize];
  size_t n = FormatInt(static_cast<int64_t>(number), text);
  if (!s->Append(text, n + 1)) return false;
  n = FormatInt(type, text);
  if (!s->Append(text, n + 1)) return false;
  n = FormatInt(static_cast<int64_t>(size), text);
  return s->Append(text, n + 1);
}

// Encodes the data bytes of `type` into `s`. false with last error 4
// (refused type or argument) or 7 (no memory).
bool Encode(PDS* pds, int32_t type, const void* source, size_t size,
            Scratch* s) {
  char text[kNumberTextSize];
  switch (type) {
    case PDS_I: {
      if (source == nullptr) return Fail(pds, PDS_ERR_ARG);
      size_t n = IntValue(*static_cast<const int32_t*>(source), text);
      // An explicit size smaller than the text cuts it, dropping the NUL; a larger size is
      // ignored.
      if (size != 0 && size < n) n = size;
      return s->Append(text, n) || Fail(pds, PDS_ERR_NO_MEMORY);
    }
    case PDS_F: {
      if (source == nullptr) return Fail(pds, PDS_ERR_ARG);
      size_t n = FormatDouble(*static_cast<const double*>(source), text) + 1;
      if (size != 0 && size < n) n = size;
      return s->Append(text, n) || Fail(pds, PDS_ERR_NO_MEMORY);
    }
    case PDS_INT64: {
      if (source == nullptr) return Fail(pds, PDS_ERR_ARG);
      uint64_t v = *static_cast<const uint64_t*>(source);
      // The 64-bit value is stored as low 32 bits, a dot, then the high 32 bits, both decimal,
      // then a NUL: 0x100000005 becomes "5.1". Get splits it again at the first dot.
      size_t n = FormatUnsigned(v & 0xFFFFFFFFu, text);
      text[n++] = '.';
      n += FormatUnsigned(v >> 32, text + n) + 1;
      if (size != 0 && size < n) n = size;
      return s->Append(text, n) || Fail(pds, PDS_ERR_NO_MEMORY);
    }
    case PDS_PCH:
    case PDS_RGCH: {
      // A NULL text is not an error: the element is written with no data bytes.
      if (source == nullptr) return true;  // size 0
      const char* t = static_cast<const char*>(source);
      return s->Append(t, TextBytes(t, size)) || Fail(pds, PDS_ERR_NO_MEMORY);
    }
    case PDS_PI:
    case PDS_RGI: {
      // For arrays `size` is a count of values, not bytes; a NULL array encodes `size` zeros, each
      // value as "%d" and its NUL.
      const auto* values = static_cast<const int32_t*>(source);
      for (size_t i = 0; i < size; ++i) {
        size_t n = IntValue(values == nullptr ? 0 : values[i], text);
        if (!s->Append(text, n)) return Fail(pds, PDS_ERR_NO_MEMORY);
      }
      return true;
    }
    case PDS_PF: {
      const auto* values = static_cast<const double*>(source);
      for (size_t i = 0; i < size; ++i) {
        size_t n = FormatDouble(values == nullptr ? 0.0 : values[i], text);
        if (!s->Append(text, n + 1)) return Fail(pds, PDS_ERR_NO_MEMORY);
      }
      return true;
    }
    case PDS_PPI:
    case PDS_RGPI: {
      // One PDS_PI entry of one integer per value.
      const auto* values = static_cast<const int32_t*>(source);
      // Entries are keyed 0 to size-1 in order: {7, 9} gives entry "0" holding "7" and entry "1"
      // holding "9", each typed PDS_PI.
      for (size_t i = 0; i < size; ++i) {
        size_t n = IntValue(values == nullptr ? 0 : values[i], text);
        if (!AppendEntryHead(s, i, PDS_PI, n) || !s->Append(text, n))
          return Fail(pds, PDS_ERR_NO_MEMORY);
      }
      return true;
    }
    case PDS_PPCH:
    case PDS_RGPCH: {
      const auto* texts = static_cast<const char* const*>(source);
      for (size_t i = 0; i < size; ++i) {
        // A NULL slot becomes an entry with no data bytes rather than ending the array.
        const char* t = texts == nullptr ? nullptr : texts[i];
        size_t n = t == nullptr ? 0 : std::strlen(t) + 1;
        if (!AppendEntryHead(s, i, PDS_PCH, n) || !s->Append(t, n))
          return Fail(pds, PDS_ERR_NO_MEMORY);
      }
      return true;
    }
    case PDS_PDS:
    case PDS_VOID:
      // Nothing goes into the scratch for these types: Put appends them straight from `source`,
      // and a NULL source is only allowed with size 0.
      if (source == nullptr && size != 0) return Fail(pds, PDS_ERR_ARG);
      return true;  // appended straight from the source
    case PDS_SEP:
      // The data of a separator is fixed: the seven letters and their NUL.
      return s->Append("PDS_SEP", 8) || Fail(pds, PDS_ERR_NO_MEMORY);
    default:
      return Fail(pds, PDS_ERR_ARG);
  }
}

// Number of NUL-terminated texts in the data.
size_t CountTexts(const PdsElement& e) {
  // Counts NUL bytes in the data: "1\0" "2\0" "3" (5 bytes) gives 2, since the unterminated tail
  // is not a text.
  size_t n = 0;
  const char* p = e.data;
  const char* end = e.data + e.size;
  while (p < end) {
    const auto* nul = static_cast<const char*>(
        std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (nul == nullptr) break;  // an unterminated last text is ignored
    ++n;
    p = nul + 1;
  }
  return n;
}

// Calls fn(text, text_end) for each NUL-terminated text of the data.
template <typename Fn>
void ForEachText(const PdsElement& e, Fn fn) {
  // Visits exactly the texts CountTexts counts, so arrays sized by CountTexts are filled and never
  // overrun.
  const char* p = e.data;
  const char* end = e.data + e.size;
  while (p < end) {
    const auto* nul = static_cast<const char*>(
        std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (nul == nullptr) break;
    fn(p, nul);
    p = nul + 1;
  }
}

int32_t* ReadIntArray(const PdsElement& e, bool* failed) {
  *failed = false;
  // No texts gives NULL with *failed false, so callers cannot tell an empty array from a failed
  // one without the flag.
  size_t n = e.size > 0 ? CountTexts(e) : 0;
  if (n == 0) return nullptr;
  auto* values = static_cast<int32_t*>(std::malloc(n * sizeof(int32_t)));
  if (values == nullptr) {
    *failed = true;
    return nullptr;
  }
  size_t i = 0;
  ForEachText(e, [&](const char* t, const char* end) {
    values[i++] = ParseInt32(t, end);
  });
  return values;
}

// One table entry as a new integer array; entries that hold none give a
// one-value array {0}, so that the NULL-terminated result stays whole.
int32_t* ReadIntEntry(const PdsElement& entry, bool* failed) {
  int32_t* values = nullptr;
  // Only integer-holding entry types are parsed; any other type, or no texts, falls through to the
  // one-value array {0} below.
  if (entry.type == PDS_PI || entry.type == PDS_I || entry.type == PDS_RGI)
    values = ReadIntArray(entry, failed);
  else
    *failed = false;
  if (values == nullptr && !*failed) {
    values = static_cast<int32_t*>(std::calloc(1, sizeof(int32_t)));
    *failed = values == nullptr;
  }
  return values;
}

// Reads a table element's entries in stored order (keys are not looked at).
// kind: PDS_PPI, PDS_RGPI, PDS_PPCH, PDS_RGPCH or PDS_PPDS.
bool ReadTable(PDS* pds, int32_t kind, const PdsElement& table, void* dest) {
  char* end = table.data + table.size;
  // The entry count sizes the result; owned arrays get one more slot, zeroed by calloc, which
  // stays NULL as the terminator. A caller array for the RG kinds gets no terminator and must have
  // room for `count` slots.
  size_t count = static_cast<size_t>(
      _pdsCountElements(table.data, static_cast<size_t>(table.size)));
  bool into_caller = kind == PDS_RGPI || kind == PDS_RGPCH;
  if (count == 0) {
    // An empty table gives NULL for the owned kinds; a caller array is left untouched.
    if (!into_caller) *static_cast<void**>(dest) = nullptr;
    return true;
  }
  void** slots = nullptr;
  if (into_caller) {
    slots = static_cast<void**>(dest);
  } else {
    slots = static_cast<void**>(std::calloc(count + 1, sizeof(void*)));
    if (slots == nullptr) return Fail(pds, PDS_ERR_NO_MEMORY);
  }
  size_t i = 0;
  bool failed = false;
  // The loop stops at the first failure, so slots past it stay NULL.
  for (char* p = table.data; p < end && i < count && !failed; ++i) {
    PdsElement entry = ParseElement(p, end);
    p = entry.next;
    switch (kind) {
      case PDS_PPI:
        slots[i] = ReadIntEntry(entry, &failed);
        break;
      case PDS_RGPI:
        // Points into the PDS buffer at the entry's text, not a parsed integer and not a copy.
        slots[i] = entry.data;
        break;
      case PDS_PPCH:
        slots[i] = CopyText(entry.data, entry.size);
        failed = slots[i] == nullptr;
        break;
      case PDS_RGPCH:
        // Only entries whose data holds a NUL-ended text are handed out; others give NULL.
        slots[i] = HoldsText(entry) ? entry.data : nullptr;
        break;
      case PDS_PPDS:
        slots[i] = pdsSet(entry.data, static_cast<size_t>(entry.size));
        failed = slots[i] == nullptr;
        break;
    }
  }
  if (failed) {
    // The failing slot was left NULL, so a NULL-ended walk over the slots frees only what was
    // filled before it, then the slot array.
    if (!into_caller) pdsFreeTable(kind, slots);
    return Fail(pds, PDS_ERR_NO_MEMORY);
  }
  if (!into_caller) *static_cast<void**>(dest) = slots;
  return true;
}

}  // namespace

char* CopyText(const char* data, int64_t size) noexcept {
  // A negative size is treated as 0, giving an empty text; the copy is always NUL-ended, so data
  // "abc" with size 2 gives "ab". The caller owns it and frees it with free.
  if (size < 0) size = 0;
  auto* copy = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (copy == nullptr) return nullptr;
  if (size > 0) std::memcpy(copy, data, static_cast<size_t>(size));
  copy[size] = '\0';
  return copy;
}

}  // namespace kox

using kox::LocateElement;
using kox::PdsElement;

namespace {

bool BadKey(const char* key) { return key == nullptr || key[0] == '\0'; }

// Shared checks of the typed writers: 1 for a NULL handle, 1 with last
// error 4 for a missing key; -1 to go on.
int CheckWriter(PDS* pds, const char* key) {
  // Returns -1 to go on; last error is cleared only on that path, so a NULL handle has nothing to
  // record.
  if (pds == nullptr) return 1;
  if (BadKey(key)) {
    pds->last_error = PDS_ERR_ARG;
    return 1;
  }
  pds->last_error = PDS_ERR_NONE;
  return -1;
}

// Appends one element whose data bytes are encoded: a short append (a new
// key, a short value) in place, anything else through _pdsAppend.
[[gnu::always_inline]] inline int Append(PDS* pds, const char* key,
                                         int32_t type, size_t size,
                                         const void* data) {
  // The short path is only tried with an index; a negative result means it did not handle the
  // append, and the general _pdsAppend does it instead.
  if (pds->index != nullptr) {
    int r = kox::AppendShort(pds, kox::FirstBlock(pds->index), key, type,
                             size, data);
    if (r >= 0) return r;
  }
  return kox::_pdsAppend(pds, key, type, size, data);
}

// Stores one number text (already formatted, with its NUL) quickly.
int PutText(PDS* pds, const char* key, int32_t type, const char* text,
            size_t bytes) {
  return Append(pds, key, type, bytes, text);
}

// Shared checks of the typed readers that take a key: 1 for a NULL handle,
// 1 with last error 4 for a NULL key or destination; -1 to go on.
int CheckReader(PDS* pds, const char* key, const void* dest) {
  // Unlike CheckWriter this leaves last error untouched when going on; LocateTyped or pdsGet sets
  // it.
  if (pds == nullptr) return 1;
  if (key == nullptr || dest == nullptr) {
    pds->last_error = PDS_ERR_ARG;
    return 1;
  }
  return -1;
}

// The element with `key` read as `type` (any type for PDS_PCH), with the
// checks and last errors of pdsGet past its destination check: false (the
// read returns 1) for an empty PDS (last error untouched), a missing key
// (PDS_ERR_NOT_FOUND), no data (PDS_ERR_NOT_FOUND) or another type
// (PDS_ERR_TYPE). The typed readers come here directly, not through pdsGet.
[[gnu::always_inline]] inline bool LocateTyped(PDS* pds, int32_t type,
                                               const char* key,
                                               PdsElement* e) {
  if (pds->used == 0 || pds->buffer == nullptr) return false;
  pds->last_error = PDS_ERR_NONE;
  int error = LocateElement(pds, key, e);
  // An element with no data bytes counts as not found, so a NULL text put is not found by the
  // typed readers.
  if (error == 0 && e->size == 0) error = PDS_ERR_NOT_FOUND;
  // PDS_PCH accepts an element of any type, so any element's data can be read as a text copy.
  if (error == 0 && e->type != type && type != PDS_PCH) error = PDS_ERR_TYPE;
  if (error != 0) {
    pds->last_error = error;
    return false;
  }
  return true;
}

}  // namespace

namespace kox::pds {

int Put(PDS* pds, int32_t type, const char* key, const void* data,
                   size_t size) {
  if (pds == nullptr) return 1;
  if (BadKey(key)) {
    pds->last_error = PDS_ERR_ARG;
    return 1;
  }
  pds->last_error = PDS_ERR_NONE;
  kox::Scratch s;
  // Encode fails with last error already set, so 1 is returned as is.
  if (!kox::Encode(pds, type, data, size, &s)) return 1;
  // These types were not encoded: their data is the caller's bytes with the caller's size.
  if (type == PDS_PDS || type == PDS_VOID)
    return kox::_pdsAppend(pds, key, type, size, data);
  return kox::_pdsAppend(pds, key, type, s.size(), s.data());
}

int Get(PDS* pds, int32_t type, const char* key, void* dest) {
  if (pds == nullptr || pds->used == 0 || pds->buffer == nullptr) return 1;
  if (dest == nullptr) {
    pds->last_error = PDS_ERR_ARG;
    return 1;
  }
  PdsElement e;
  if (!LocateTyped(pds, type, key, &e)) return 1;
  const char* end = e.data + e.size;
  switch (type) {
    case PDS_I:
      *static_cast<int32_t*>(dest) = kox::ParseInt32(e.data, end);
      return 0;
    case PDS_F:
      *static_cast<double*>(dest) = kox::ParseDouble(e.data, end);
      return 0;
    case PDS_INT64: {
      const auto* dot = static_cast<const char*>(
          std::memchr(e.data, '.', static_cast<size_t>(e.size)));
      // A stored value without a dot is not an INT64 text: the destination gets 0 and last error
      // PDS_ERR_FORMAT.
      if (dot == nullptr) {
        *static_cast<uint64_t*>(dest) = 0;
        pds->last_error = PDS_ERR_FORMAT;
        return 1;
      }
      uint64_t low = kox::ParseUnsigned32(e.data, dot);
      // The high half is shifted back by 32, so "5.1" gives 0x100000005.
      uint64_t high = kox::ParseUnsigned32(dot + 1, end);
      *static_cast<uint64_t*>(dest) = low | (high << 32);
      return 0;
    }
    case PDS_PCH:
      // A failed copy stores NULL and still succeeds.
      *static_cast<char**>(dest) = kox::CopyText(e.data, e.size);
      return 0;
    case PDS_RGCH:
      // Copies all e.size bytes, so the caller's buffer must hold the whole data; GetRgch is the
      // bounded form.
      std::memcpy(dest, e.data, static_cast<size_t>(e.size));
      return 0;
    case PDS_PI:
    case PDS_RGI: {
      if (type == PDS_RGI) {
        auto* out = static_cast<int32_t*>(dest);
        // Fills the caller's array with one value per NUL-ended text; it must have room for
        // CountTexts of them.
        kox::ForEachText(e, [&](const char* t, const char* t_end) {
          *out++ = kox::ParseInt32(t, t_end);
        });
        return 0;
      }
      bool failed = false;
      // A new array the caller frees; data with no NUL-ended text gives NULL and success.
      int32_t* values = kox::ReadIntArray(e, &failed);
      if (failed) {
        pds->last_error = PDS_ERR_NO_MEMORY;
        return 1;
      }
      *static_cast<int32_t**>(dest) = values;
      return 0;
    }
    case PDS_PF:
    case PDS_RGF: {
      double* out = nullptr;
      if (type == PDS_RGF) {
        out = static_cast<double*>(dest);
      } else {
        // No texts leaves out NULL, and ForEachText then writes nothing through it.
        size_t n = kox::CountTexts(e);
        if (n > 0) {
          out = static_cast<double*>(std::malloc(n * sizeof(double)));
          if (out == nullptr) {
            pds->last_error = PDS_ERR_NO_MEMORY;
            return 1;
          }
        }
        *static_cast<double**>(dest) = out;
      }
      kox::ForEachText(e, [&](const char* t, const char* t_end) {
        *out++ = kox::ParseDouble(t, t_end);
      });
      return 0;
    }
    case PDS_PPI:
    case PDS_RGPI:
    case PDS_PPCH:
    case PDS_RGPCH:
    case PDS_PPDS:
      return kox::ReadTable(pds, type, e, dest) ? 0 : 1;
    case PDS_PDS:
    case PDS_VOID: {
      void* copy = std::malloc(static_cast<size_t>(e.size));
      if (copy != nullptr)
        std::memcpy(copy, e.data, static_cast<size_t>(e.size));
      else
        pds->last_error = PDS_ERR_NO_MEMORY;
      *static_cast<void**>(dest) = copy;
      // The result is the data size, not 0, and a failed copy still returns it with NULL stored;
      // callers must look at last error, as GetVoid does.
      return static_cast<int>(e.size);
    }
    case PDS_SEP:
      return 0;
    default:
      pds->last_error = PDS_ERR_TYPE;
      return 1;
  }
}

int PutInt(PDS* pds, const char* key, int32_t value) {
  int r = CheckWriter(pds, key);
  if (r >= 0) return r;
  char text[kox::kNumberTextSize];
  // Formats the integer here and skips Encode and the scratch; the bytes match Encode's PDS_I with
  // size 0.
  return PutText(pds, key, PDS_I, text, kox::FormatInt(value, text) + 1);
}

int PutLong(PDS* pds, const char* key, int32_t value) {
  return pdsPut_INT(pds, key, value);
}

int PutSize(PDS* pds, const char* key, size_t value) {
  // Narrowed to int32_t before storing, so values outside its range are not read back as given.
  return pdsPut_INT(pds, key, static_cast<int32_t>(value));
}

int PutTime(PDS* pds, const char* key, int64_t seconds) {
  return pdsPut_INT(pds, key, static_cast<int32_t>(seconds));
}

int PutF(PDS* pds, const char* key, double value) {
  int r = CheckWriter(pds, key);
  if (r >= 0) return r;
  char text[kox::kNumberTextSize];
  return PutText(pds, key, PDS_F, text, kox::FormatDouble(value, text) + 1);
}

int PutInt64(PDS* pds, const char* key, uint64_t value) {
  // Size 0 keeps the whole "low.high" text.
  return pdsPut(pds, PDS_INT64, key, &value, 0);
}

int PutPch(PDS* pds, const char* key, const char* text) {
  int r = CheckWriter(pds, key);
  if (r >= 0) return r;
  PdsPchValidator validator =
      kox::g_text_validator.load(std::memory_order_relaxed);
  // The validator sees the key and text before the append, also when the text is NULL.
  if (validator != nullptr) validator(key, text);
  // A NULL text is stored with no data bytes.
  size_t bytes = text == nullptr ? 0 : std::strlen(text) + 1;
  return Append(pds, key, PDS_PCH, bytes, text);
}

int PutRgch(PDS* pds, const char* key, const char* bytes,
                        size_t size) {
  // A NULL pointer is put as "", which with size 0 stores a single NUL.
  return pdsPut(pds, PDS_RGCH, key, bytes == nullptr ? "" : bytes, size);
}

int PutVoid(PDS* pds, const char* key, const void* bytes,
                        size_t size) {
  int r = CheckWriter(pds, key);
  if (r >= 0) return r;
  // NULL bytes are refused even with size 0, unlike the text writers.
  if (bytes == nullptr) {
    pds->last_error = PDS_ERR_ARG;
    return 1;
  }
  return kox::_pdsAppend(pds, key, PDS_VOID, size, bytes);
}

int PutPds(PDS* pds, const char* key, const PDS* nested) {
  int r = CheckWriter(pds, key);
  if (r >= 0) return r;
  if (nested == nullptr) {
    pds->last_error = PDS_ERR_ARG;
    return 1;
  }
  // The nested handle's used bytes become the data; a handle with no buffer gives an empty
  // element.
  size_t used = nested->buffer == nullptr ? 0 : nested->used;
  return kox::_pdsAppend(pds, key, PDS_PDS, used, nested->buffer);
}

int PutPpch(PDS* pds, const char* key, const char* const* texts) {
  int r = CheckWriter(pds, key);
  if (r >= 0) return r;
  size_t count = 0;
  if (texts != nullptr) {
    PdsPpchValidator validator =
        kox::g_array_validator.load(std::memory_order_relaxed);
    // The array ends at its first NULL; each text before it is passed to the validator with its
    // position, and Encode then writes entries 0 to count-1.
    for (; texts[count] != nullptr; ++count) {
      if (validator != nullptr)
        validator(key, static_cast<uint32_t>(count), texts[count]);
    }
  }
  return pdsPut(pds, PDS_PPCH, key, texts, count);
}

int PutPpds(PDS* pds, const char* key, const PDS* entries) {
  int r = CheckWriter(pds, key);
  if (r >= 0) return r;
  if (entries == nullptr) {
    pds->last_error = PDS_ERR_ARG;
    return 1;
  }
  size_t used = entries->buffer == nullptr ? 0 : entries->used;
  // The handle's used bytes are appended as they are, as the table's entries.
  return kox::_pdsAppend(pds, key, PDS_PPDS, used, entries->buffer);
}

int PutPpi(PDS* pds, const char* key, const int32_t* values) {
  int r = CheckWriter(pds, key);
  if (r >= 0) return r;
  size_t count = 0;
  // The array ends at its first 0, so a zero cannot be stored inside it: {4, 0, 5} stores only 4.
  if (values != nullptr)
    while (values[count] != 0) ++count;
  return pdsPut(pds, PDS_PPI, key, values, count);
}

int PutPpl(PDS* pds, const char* key, const int32_t* values) {
  return pdsPut_PPI(pds, key, values);
}

void PutPchValidatorSet(PdsPchValidator validator) {
  kox::g_text_validator.store(validator, std::memory_order_relaxed);
}

bool HasPchValidator() {
  return kox::g_text_validator.load(std::memory_order_relaxed) != nullptr;
}

void PutPpchValidatorSet(PdsPpchValidator validator) {
  kox::g_array_validator.store(validator, std::memory_order_relaxed);
}

// The typed readers below first try the element the index's guess knows
// (kox::GuessedNode), in a few instructions, and go the full way (with the
// same results) for anything else.
[[gnu::noinline]] int GetIntInFull(PDS* pds, const char* key,
                                   int32_t* value) {
  int r = CheckReader(pds, key, value);
  if (r >= 0) return r;
  PdsElement e;
  if (!LocateTyped(pds, PDS_I, key, &e)) return 1;
  *value = kox::ParseInt32(e.data, e.data + e.size);
  return 0;
}

// Reads into *value, with `parse`, the number element of type `kType` that
// the index's guess knows; false, nothing read, for any other element.
template <int32_t kType, typename T, T (*parse)(const char*, const char*)>
[[gnu::always_inline]] inline bool GetGuessedNumber(PDS* pds, const char* key,
                                                    T* value) {
  if (pds != nullptr && value != nullptr) {
    const PdsIndexNode* node = kox::GuessedNode(pds, key);
    // The fast path needs the guessed node to be of the wanted type with data; anything else,
    // including a miss, takes the full path, which gives the errors.
    if (node != nullptr && node->type == kType && node->data_size != 0) {
      pds->last_error = PDS_ERR_NONE;
      const char* data = kox::KnownData(node);
      *value = parse(data, data + node->data_size);
      return true;
    }
  }
  return false;
}

int GetInt(PDS* pds, const char* key, int32_t* value) {
  if (GetGuessedNumber<PDS_I, int32_t, kox::ParseInt32>(pds, key, value))
    return 0;
  return GetIntInFull(pds, key, value);
}

int GetLong(PDS* pds, const char* key, int32_t* value) {
  return pdsGet_INT(pds, key, value);
}

int GetSize(PDS* pds, const char* key, size_t* value) {
  int r = CheckReader(pds, key, value);
  if (r >= 0) return r;
  PdsElement e;
  if (!LocateTyped(pds, PDS_I, key, &e)) return 1;
  int32_t v = kox::ParseInt32(e.data, e.data + e.size);
  *value = static_cast<size_t>(static_cast<int64_t>(v));
  return 0;
}

int GetTime(PDS* pds, const char* key, int64_t* seconds) {
  int r = CheckReader(pds, key, seconds);
  if (r >= 0) return r;
  PdsElement e;
  if (!LocateTyped(pds, PDS_I, key, &e)) return 1;
  int32_t v = kox::ParseInt32(e.data, e.data + e.size);
  *seconds = v;
  return 0;
}

[[gnu::noinline]] int GetFInFull(PDS* pds, const char* key, double* value) {
  int r = CheckReader(pds, key, value);
  if (r >= 0) return r;
  PdsElement e;
  if (!LocateTyped(pds, PDS_F, key, &e)) return 1;
  *value = kox::ParseDouble(e.data, e.data + e.size);
  return 0;
}

int GetF(PDS* pds, const char* key, double* value) {
  if (GetGuessedNumber<PDS_F, double, kox::ParseDouble>(pds, key, value))
    return 0;
  return GetFInFull(pds, key, value);
}

int GetInt64(PDS* pds, const char* key, uint64_t* value) {
  int r = CheckReader(pds, key, value);
  return r >= 0 ? r : pdsGet(pds, PDS_INT64, key, value);
}

int GetPch(PDS* pds, const char* key, char** text) {
  int r = CheckReader(pds, key, text);
  return r >= 0 ? r : pdsGet(pds, PDS_PCH, key, text);
}

int GetPi(PDS* pds, const char* key, int32_t** values) {
  int r = CheckReader(pds, key, values);
  return r >= 0 ? r : pdsGet(pds, PDS_PI, key, values);
}

int GetPl(PDS* pds, const char* key, int32_t*** arrays) {
  int r = CheckReader(pds, key, arrays);
  return r >= 0 ? r : pdsGet(pds, PDS_PPI, key, arrays);
}

int GetPpch(PDS* pds, const char* key, char*** texts) {
  int r = CheckReader(pds, key, texts);
  return r >= 0 ? r : pdsGet(pds, PDS_PPCH, key, texts);
}

int GetPpds(PDS* pds, const char* key, PDS*** entries) {
  // The key is not checked here; pdsGet handles it.
  if (pds == nullptr) return 1;
  if (entries == nullptr) {
    pds->last_error = PDS_ERR_ARG;
    return 1;
  }
  return pdsGet(pds, PDS_PPDS, key, entries);
}

int GetVoid(PDS* pds, const char* key, void** bytes,
                        size_t* size) {
  int r = CheckReader(pds, key, bytes);
  if (r >= 0) return r;
  // On an empty PDS pdsGet returns 1 without setting last error, and the test below reads last
  // error, so this case is answered first.
  if (pds->used == 0 || pds->buffer == nullptr) return 1;  // as pdsGet
  if (size == nullptr) {
    pds->last_error = PDS_ERR_ARG;
    return 1;
  }
  void* copy = nullptr;
  // pdsGet gives the data size as its result, so success is judged by last error: a size of 1 and
  // a failure return the same number.
  int n = pdsGet(pds, PDS_VOID, key, &copy);
  if (pds->last_error != PDS_ERR_NONE) {
    std::free(copy);
    return 1;
  }
  *bytes = copy;
  *size = static_cast<size_t>(n);
  return 0;
}

[[gnu::noinline]] int GetCpchInFull(PDS* pds, const char* key, char** text) {
  if (pds == nullptr) return 1;
  pds->last_error = PDS_ERR_NONE;
  if (text == nullptr) {
    pds->last_error = PDS_ERR_ARG;
    return 1;
  }
  PdsElement e;
  int error = LocateElement(pds, key, &e);
  // Any type but nested or raw data can be read as a text pointer into the PDS's own bytes.
  if (error == 0 && (e.type == PDS_PDS || e.type == PDS_VOID))
    error = PDS_ERR_TYPE;
  // The pointer is handed out as a C text: it must end inside the data.
  if (error == 0 && e.size > 0 && !kox::HoldsText(e)) error = PDS_ERR_FORMAT;
  if (error != 0) {
    pds->last_error = error;
    return 1;
  }
  *text = e.data;
  return 0;
}

int GetCpch(PDS* pds, const char* key, char** text) {
  if (pds != nullptr && text != nullptr) {
    const PdsIndexNode* node = kox::GuessedNode(pds, key);
    if (node != nullptr && node->type != PDS_PDS && node->type != PDS_VOID) {
      char* data = kox::KnownData(node);
      // The pointer is handed out as a C text: it must end inside the data.
      if (data == nullptr || data[node->data_size - 1] == '\0') {
        pds->last_error = PDS_ERR_NONE;
        *text = data;
        return 0;
      }
    }
  }
  return GetCpchInFull(pds, key, text);
}

int GetCpds(PDS* pds, const char* key, PDS** view) {
  if (pds == nullptr) return 1;
  pds->last_error = PDS_ERR_NONE;
  if (view == nullptr) {
    pds->last_error = PDS_ERR_ARG;
    return 1;
  }
  *view = nullptr;
  PdsElement e;
  int error = LocateElement(pds, key, &e);
  if (error == 0 && e.type != PDS_PDS) error = PDS_ERR_TYPE;
  if (error == 0) {
    *view = pdsMap(nullptr, e.data, static_cast<size_t>(e.size));
    if (*view == nullptr) error = PDS_ERR_NO_MEMORY;
  }
  pds->last_error = error;
  return error == 0 ? 0 : 1;
}

int GetPds(PDS* pds, const char* key, PDS** copy) {
  if (pds == nullptr) return 1;
  pds->last_error = PDS_ERR_NONE;
  if (copy == nullptr) {
    pds->last_error = PDS_ERR_ARG;
    return 1;
  }
  PdsElement e;
  int error = LocateElement(pds, key, &e);
  if (error == 0) {
    // Any element type is accepted here, unlike GetCpds.
    PDS* made = pdsSet(e.data, static_cast<size_t>(e.size));
    if (made == nullptr)
      error = PDS_ERR_NO_MEMORY;
    else
      *copy = made;
  }
  pds->last_error = error;
  return error == 0 ? 0 : 1;
}

int GetRgch(PDS* pds, const char* key, char* buffer,
                        size_t length) {
  if (pds == nullptr) return 1;
  pds->last_error = PDS_ERR_NONE;
  if (buffer == nullptr || length == 0) {
    pds->last_error = PDS_ERR_ARG;
    return 1;
  }
  PdsElement e;
  int error = LocateElement(pds, key, &e);
  if (error == 0 && (e.type == PDS_PDS || e.type == PDS_VOID))
    error = PDS_ERR_TYPE;
  if (error == 0 && e.size == 0) error = PDS_ERR_NOT_FOUND;
  if (error != 0) {
    pds->last_error = error;
    return 1;
  }
  // At most `length` bytes are copied; the last byte of the buffer is always set to NUL, so at
  // most length-1 bytes come back as text. Size 10 and length 4 give three bytes then NUL; size 2
  // and length 4 give two bytes then NUL.
  size_t n = static_cast<size_t>(e.size) < length ? static_cast<size_t>(e.size)
                                                  : length;
  std::memcpy(buffer, e.data, n);
  if (n < length) buffer[n] = '\0';
  buffer[length - 1] = '\0';
  return 0;
}

}  // namespace kox::pds
