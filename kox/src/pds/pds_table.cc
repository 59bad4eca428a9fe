// Tables: numbered entry lists kept as the data of one element, appended to
// and read through two small caches in the handle.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pds/number_text.h"
#include "pds/pds.h"

namespace kox {
namespace {

constexpr int64_t kMaxTableSize = 999999999;  // nine-digit size text

int32_t TableTypeOf(int32_t entry_type) {
  switch (entry_type) {
    case PDS_I:
      return PDS_PPI;
    case PDS_PCH:
      return PDS_PPCH;
    case PDS_PDS:
      return PDS_PPDS;
    default:
      return 0;
  }
}

int SetError(PDS* pds, int error) {
  pds->last_error = error;
  return error;
}

// After positions changed wholesale: as after a removal.
void AfterMove(PDS* pds) {
  pds->cursor = pds->buffer;
  ClearTableCaches(pds);
  FreeIndex(pds);
  _pdsBuildIndex(pds);
}

// Makes the table element at `pos` the last element of the PDS with a
// nine-digit size text, so that entries can be appended into its data, and
// sets *moved to where it is then. Returns 0 or a PDS error; on error
// nothing has changed.
//
// The table is found by its place, not looked up again by its key: bytes
// from a peer or a file may hold the key more than once, and once the table
// is last another element with the key comes before it.
int MoveTableToEnd(PDS* pds, char* pos, char** moved) {
  PdsElement t = ParseElement(pos, pds->write_end);
  if (t.size > kMaxTableSize) return PDS_ERR_NO_MEMORY;
  bool nine_digits = t.size_text != nullptr && t.size_text_length == 9;
  size_t offset = static_cast<size_t>(pos - pds->buffer);
  if (nine_digits) {
    if (t.next == pds->write_end) {
      *moved = pos;
      return 0;
    }
    // Rotating in place needs no memory, so an out-of-memory condition
    // cannot leave the entry outside the table.
    if (IsBorrowed(pds) &&
        !ReplaceBuffer(pds, pds->capacity, pds->capacity))
      return PDS_ERR_NO_MEMORY;
    t = ParseElement(pds->buffer + offset, pds->write_end);
    std::rotate(t.key, t.next, pds->write_end);
    AfterMove(pds);
    *moved = pds->write_end - (t.next - t.key);
    return 0;
  }
  // A table from foreign bytes whose size text cannot be rewritten in
  // place: write it again, with its data copied aside first.
  char* data = nullptr;
  if (t.size > 0) {
    data = static_cast<char*>(std::malloc(static_cast<size_t>(t.size)));
    if (data == nullptr) return PDS_ERR_NO_MEMORY;
    std::memcpy(data, t.data, static_cast<size_t>(t.size));
  }
  char* key = CopyText(t.key, static_cast<int64_t>(t.key_length));
  if (key == nullptr) {
    std::free(data);
    return PDS_ERR_NO_MEMORY;
  }
  // The append replaces the element (a different size text length means a
  // different size or a forced rewrite): grow first so that nothing is
  // lost when memory runs out.
  char type_text[kNumberTextSize];
  uint64_t need = t.key_length + 1 + FormatInt(t.type, type_text) + 1 + 10 +
                  static_cast<uint64_t>(t.size);
  uint64_t extent = static_cast<uint64_t>(t.next - t.key);
  int error = 0;
  if (pds->capacity - (pds->used - extent) < need || IsBorrowed(pds)) {
    uint64_t capacity = pds->capacity;
    if (pds->capacity - (pds->used - extent) < need)
      capacity = _pdsIncreaseSize(pds, need);
    if (!ReplaceBuffer(pds, capacity, capacity)) error = PDS_ERR_NO_MEMORY;
  }
  if (error == 0) {
    // The buffer may have moved: the table is where its offset says.
    RemoveElement(pds, ParseElement(pds->buffer + offset, pds->write_end));
    size_t at = static_cast<size_t>(pds->used);
    // Only the raw-append bit is given back: the other bits describe the
    // buffer, which the append may have replaced.
    uint32_t saved = pds->flags & PDS_FLAG_RAW_APPEND;
    pds->flags |= PDS_FLAG_RAW_APPEND;  // the old element is already gone
    if (_pdsAppend(pds, key, t.type, static_cast<size_t>(t.size), data) != 0)
      error = pds->last_error;
    pds->flags = (pds->flags & ~static_cast<uint32_t>(PDS_FLAG_RAW_APPEND)) |
                 saved;
    AfterMove(pds);
    if (error == 0) *moved = pds->buffer + at;
  }
  std::free(key);
  std::free(data);
  return error;
}

// The number of whole entries of the table at `pos`, which must be the last
// element of the PDS and whole. A cut last entry (bytes cut short inside
// it) is dropped and the size text rewritten, so that the next entry does
// not continue it. -1 (last error 7, nothing changed) when borrowed bytes
// cannot be copied.
int32_t WholeEntries(PDS* pds, char* pos) {
  size_t offset = static_cast<size_t>(pos - pds->buffer);
  PdsElement t = ParseElement(pos, pds->write_end);
  if (t.data == nullptr || t.next != pds->write_end) return 0;
  char* end = t.next;
  int32_t count = 0;
  char* p = t.data;
  for (; p < end; ++count) {
    PdsElement e = ParseElement(p, end);
    if (!IsWhole(e, end)) break;
    p = e.next;
  }
  if (p >= end) return count;
  size_t cut = static_cast<size_t>(p - pds->buffer);
  if ((IsBorrowed(pds) || (pds->flags & kFlagNoGuard) != 0) &&
      !ReplaceBuffer(pds, pds->capacity, pds->capacity))
    return -1;
  CutAt(pds, pds->buffer + cut);
  t = ParseElement(pds->buffer + offset, pds->write_end);
  char digits[kNumberTextSize];
  FormatSize9(pds->write_end - (t.size_text + t.size_text_length + 1),
              digits);
  std::memcpy(t.size_text, digits, 9);
  return count;
}

// True when the entry's key is a run of decimal digits ended by its NUL.
bool NumericKey(const PdsElement& e, const char* end) {
  if (e.key_length == 0 || e.key + e.key_length >= end) return false;
  for (size_t i = 0; i < e.key_length; ++i) {
    if (e.key[i] < '0' || e.key[i] > '9') return false;
  }
  return true;
}

bool IsTextEntry(int32_t type) {
  return type == PDS_I || type == PDS_PCH || type == PDS_RGCH ||
         type == PDS_CPCH;
}

int Deliver(int32_t type, const PdsElement& e, void* dest) {
  switch (type) {
    case PDS_I:
      if (!IsTextEntry(e.type)) return PDS_ERR_TYPE;
      *static_cast<int32_t*>(dest) =
          e.size > 0 ? ParseInt32(e.data, e.data + e.size) : 0;
      return 0;
    case PDS_PCH: {
      if (!IsTextEntry(e.type)) return PDS_ERR_TYPE;
      char* copy = CopyText(e.data, e.size);
      if (copy == nullptr) return PDS_ERR_NO_MEMORY;
      *static_cast<char**>(dest) = copy;
      return 0;
    }
    case PDS_CPCH:
      if (!IsTextEntry(e.type)) return PDS_ERR_TYPE;
      if (e.size > 0 && !HoldsText(e)) return PDS_ERR_FORMAT;
      *static_cast<char**>(dest) = e.data;
      return 0;
    case PDS_PDS: {
      if (e.type != PDS_PDS) return PDS_ERR_TYPE;
      PDS* copy = pdsSet(e.data, static_cast<size_t>(e.size));
      if (copy == nullptr) return PDS_ERR_NO_MEMORY;
      *static_cast<PDS**>(dest) = copy;
      return 0;
    }
    case PDS_CPDS: {
      if (e.type != PDS_PDS) return PDS_ERR_TYPE;
      auto** view = static_cast<PDS**>(dest);
      PDS* mapped = pdsMap(*view, e.data, static_cast<size_t>(e.size));
      if (mapped == nullptr) return PDS_ERR_NO_MEMORY;
      *view = mapped;
      return 0;
    }
    default:
      return PDS_ERR_ARG;
  }
}

}  // namespace
}  // namespace kox

namespace kox::pds {

int PutTable(PDS* pds, int32_t type, const char* key,
                        const void* value) {
  using namespace kox;
  if (pds == nullptr) return PDS_ERR_ARG;
  if (key == nullptr || key[0] == '\0') return SetError(pds, PDS_ERR_ARG);
  int32_t table_type = TableTypeOf(type);
  if (table_type == 0) return SetError(pds, PDS_ERR_TYPE);
  if (type == PDS_PDS && value == nullptr) {
    // As the entry's own put would: last error 4, result 1.
    pds->last_error = PDS_ERR_ARG;
    return 1;
  }
  pds->last_error = PDS_ERR_NONE;
  size_t key_length = std::strlen(key);

  int32_t number = 0;
  if (pds->put_table != nullptr && pds->put_table_end == pds->write_end &&
      KeyAt(pds->put_table, pds->write_end, key, key_length)) {
    number = pds->put_table_next;
  } else {
    // Entries are appended at the end of the PDS: bytes cut short inside
    // their last element must not take the table in.
    DropCutElement(pds);
    char* pos = FindElement(pds, key, key_length);
    if (pos != nullptr) {
      PdsElement t = ParseElement(pos, pds->write_end);
      if (t.type != table_type) return SetError(pds, PDS_ERR_TYPE);
      int error = MoveTableToEnd(pds, pos, &pos);
      if (error != 0) return SetError(pds, error);
      // The table is now the last element.
      size_t table_offset = static_cast<size_t>(pos - pds->buffer);
      number = WholeEntries(pds, pos);
      if (number < 0) return SetError(pds, PDS_ERR_NO_MEMORY);
      pds->put_table = pds->buffer + table_offset;
    } else {
      if (_pdsAppend(pds, key, table_type, 0, nullptr) != 0)
        return pds->last_error;
      pds->put_table = FindElement(pds, key, key_length);
      if (pds->put_table == nullptr) return SetError(pds, PDS_ERR_NO_MEMORY);
    }
  }
  PdsElement table = ParseElement(pds->put_table, pds->write_end);
  // The cache only remembers the key: an entry of another kind must not
  // land in the table last appended to.
  if (table.type != table_type) return SetError(pds, PDS_ERR_TYPE);
  if (table.size_text == nullptr) return SetError(pds, PDS_ERR_FORMAT);
  char* data_start = table.size_text + table.size_text_length + 1;
  size_t put_table_offset = static_cast<size_t>(pds->put_table - pds->buffer);

  // The entry, encoded as an ordinary typed put.
  char entry_key[kNumberTextSize];
  FormatInt(number, entry_key);
  const void* source = nullptr;
  size_t size = 0;
  int32_t int_value = 0;
  switch (type) {
    case PDS_I:
      int_value = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
      source = &int_value;
      break;
    case PDS_PCH:
      source = value;
      break;
    case PDS_PDS: {
      const auto* nested = static_cast<const PDS*>(value);
      source = nested->buffer;
      size = nested->buffer == nullptr ? 0 : nested->used;
      break;
    }
  }
  // An entry must not push the table past its nine-digit size text.
  uint64_t bound = static_cast<uint64_t>(pds->write_end - data_start) +
                   std::strlen(entry_key) + 16 + kNumberTextSize +
                   (type == PDS_PCH && value != nullptr
                        ? std::strlen(static_cast<const char*>(value))
                        : size);
  if (bound > static_cast<uint64_t>(kMaxTableSize))
    return SetError(pds, PDS_ERR_NO_MEMORY);

  uint32_t saved = pds->flags & (PDS_FLAG_RAW_APPEND | PDS_FLAG_KEEP_PUT_CACHE);
  pds->flags |= PDS_FLAG_RAW_APPEND | PDS_FLAG_KEEP_PUT_CACHE;
  int put = 0;
  if (type == PDS_PCH) {
    // Through the text writer, so the validator sees the entry number as
    // the key.
    put = pdsPut_PCH(pds, entry_key, static_cast<const char*>(value));
  } else {
    put = pdsPut(pds, type, entry_key, source, size);
  }
  pds->flags = (pds->flags & ~static_cast<uint32_t>(PDS_FLAG_RAW_APPEND |
                                                    PDS_FLAG_KEEP_PUT_CACHE)) |
               saved;
  if (put != 0) return pds->last_error != 0 ? pds->last_error : put;

  // The buffer may have moved: the cached table position moved with it.
  pds->put_table = pds->buffer + put_table_offset;
  table = ParseElement(pds->put_table, pds->write_end);
  data_start = table.size_text + table.size_text_length + 1;
  char digits[kNumberTextSize];
  FormatSize9(pds->write_end - data_start, digits);
  std::memcpy(table.size_text, digits, 9);
  pds->put_table_end = pds->write_end;
  pds->put_table_next = number + 1;
  return 0;
}

int GetTable(PDS* pds, int32_t type, const char* key,
                        int32_t number, void* dest) {
  using namespace kox;
  if (pds == nullptr || key == nullptr || dest == nullptr || number < 0)
    return PDS_ERR_ARG;
  if (type != PDS_I && type != PDS_PCH && type != PDS_CPCH &&
      type != PDS_PDS && type != PDS_CPDS)
    return PDS_ERR_ARG;
  size_t key_length = std::strlen(key);
  char* end = pds->write_end;
  char* entry_pos = nullptr;
  PdsElement table;
  if (pds->get_table != nullptr && number == pds->get_table_next &&
      KeyAt(pds->get_table, end, key, key_length)) {
    table = ParseElement(pds->get_table, end);
    entry_pos = pds->get_table_entry;
  } else {
    char* pos = FindElement(pds, key, key_length);
    if (pos == nullptr) {
      pds->get_table = nullptr;
      pds->get_table_entry = nullptr;
      return PDS_ERR_NOT_FOUND;
    }
    pds->get_table = pos;
    table = ParseElement(pos, end);
    if (table.data != nullptr) {
      if (number == 0) {
        entry_pos = table.data;
      } else {
        char* data_end = table.data + table.size;
        char wanted[kNumberTextSize];
        size_t wanted_length = FormatInt(number, wanted);
        for (char* p = table.data; p < data_end;
             p = ParseElement(p, data_end).next) {
          if (KeyAt(p, data_end, wanted, wanted_length)) {
            entry_pos = p;
            break;
          }
        }
      }
    }
  }
  pds->get_table_next =
      static_cast<int32_t>(static_cast<uint32_t>(number) + 1u);
  char* data_end = table.data == nullptr ? nullptr : table.data + table.size;
  if (entry_pos == nullptr || table.data == nullptr ||
      entry_pos < table.data || entry_pos >= data_end) {
    pds->get_table_entry = nullptr;
    return PDS_ERR_NOT_FOUND;
  }
  PdsElement entry = ParseElement(entry_pos, data_end);
  pds->get_table_entry = entry.next;
  if (!NumericKey(entry, data_end)) return PDS_ERR_NOT_FOUND;
  return Deliver(type, entry, dest);
}

void FreeTable(int32_t type, void* array) {
  if (array == nullptr) return;
  if (type == PDS_PPI || type == PDS_PPCH) {
    auto** entries = static_cast<void**>(array);
    for (size_t i = 0; entries[i] != nullptr; ++i) std::free(entries[i]);
    std::free(array);
  } else if (type == PDS_PPDS) {
    auto** entries = static_cast<PDS**>(array);
    for (size_t i = 0; entries[i] != nullptr; ++i) pdsDelete(entries[i]);
    std::free(array);
  }
}

}  // namespace kox::pds
