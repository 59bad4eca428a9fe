// Value lists: several values put or read in one call, driven by a text of
// "key%conversion" items separated by ",".
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "pds/number_text.h"
#include "pds/pds.h"
#include "pds/scratch.h"

namespace kox {
namespace {

// One item of a list: key, width (digits after '%', 0 when absent) and
// conversion letter ('s' for an item without '%', '\0' when missing).
struct Item {
  // Points into the list text itself, so it is not NUL-terminated; key_length bounds it.
  const char* key;
  size_t key_length;
  int64_t width;
  char letter;
};

// Splits off the item at *p (up to the next ',' or the end) and moves *p
// past it. Returns false when the list is used up.
bool NextItem(const char** p, const char* end, bool* done, Item* item) {
  // Set once an item with no ',' after it has been returned. An empty list still yields one item
  // with an empty key, and a trailing ',' yields a last empty item.
  if (*done) return false;
  const char* start = *p;
  const auto* comma = static_cast<const char*>(
      std::memchr(start, ',', static_cast<size_t>(end - start)));
  const char* item_end = comma == nullptr ? end : comma;
  if (comma == nullptr)
    *done = true;
  else
    *p = comma + 1;
  // The '%' is searched for only inside this item, so one in a later item is never taken for this
  // one.
  const auto* percent = static_cast<const char*>(
      std::memchr(start, '%', static_cast<size_t>(item_end - start)));
  item->key = start;
  item->width = 0;
  if (percent == nullptr) {
    item->key_length = static_cast<size_t>(item_end - start);
    item->letter = 's';
    return true;
  }
  item->key_length = static_cast<size_t>(percent - start);
  const char* q = percent + 1;
  const char* digits = q;
  while (q < item_end && *q >= '0' && *q <= '9') ++q;
  item->width = ParseInt(digits, q);
  // For "n%4b" the key is "n" (length 1), the digits are "4" and the letter is 'b'; for "n%" the
  // letter is '\0', which the callers reject as a format error.
  item->letter = q < item_end ? *q : '\0';
  return true;
}

}  // namespace
}  // namespace kox

namespace kox::pds {

int VaPrintf(PDS* pds, const char* list, va_list args) {
  using namespace kox;
  if (pds == nullptr) return 1;
  pds->last_error = PDS_ERR_NONE;
  // A null list counts as empty and succeeds, unlike in VaScanf.
  if (list == nullptr) return 0;
  const char* p = list;
  const char* end = list + std::strlen(list);
  bool done = false;
  Item item;
  // The loop stops at the first item that leaves last_error set, so later arguments are never
  // fetched.
  while (pds->last_error == PDS_ERR_NONE &&
         NextItem(&p, end, &done, &item)) {
    // The key is copied and given its '\0' because item.key is only a slice of the list.
    Scratch key;
    if (!key.Append(item.key, item.key_length) || !key.AppendByte('\0')) {
      pds->last_error = PDS_ERR_NO_MEMORY;
      break;
    }
    switch (item.letter) {
      case 'd': {
        int32_t v = va_arg(args, int);
        pdsPut(pds, PDS_I, key.data(), &v, 0);
        break;
      }
      case 's': {
        const char* text = va_arg(args, const char*);
        pdsPut(pds, PDS_PCH, key.data(), text, 0);
        break;
      }
      case 'f': {
        // A float passed through '...' arrives promoted to double, so 'f' must read a double.
        double v = va_arg(args, double);
        pdsPut(pds, PDS_F, key.data(), &v, 0);
        break;
      }
      // 'b', 'T', 'L' and items with a missing letter are only readable, so putting them is a
      // format error.
      default:
        pds->last_error = PDS_ERR_FORMAT;
        break;
    }
  }
  return pds->last_error == PDS_ERR_NONE ? 0 : 1;
}

int VaScanf(PDS* pds, const char* list, va_list args) {
  using namespace kox;
  if (pds == nullptr || list == nullptr) return 1;
  pds->last_error = PDS_ERR_NONE;
  const char* p = list;
  const char* end = list + std::strlen(list);
  bool done = false;
  Item item;
  while (pds->last_error == PDS_ERR_NONE &&
         NextItem(&p, end, &done, &item)) {
    // strchr also finds the text's own terminating '\0', so a missing letter would pass without
    // the second test.
    if (std::strchr("dfsbTL", item.letter) == nullptr || item.letter == 0) {
      pds->last_error = PDS_ERR_FORMAT;
      break;
    }
    Scratch key;
    if (!key.Append(item.key, item.key_length) || !key.AppendByte('\0')) {
      pds->last_error = PDS_ERR_NO_MEMORY;
      break;
    }
    PdsElement e;
    if (LocateElement(pds, key.data(), &e) != 0) {
      pds->last_error = PDS_ERR_NOT_FOUND;
      break;
    }
    if (e.type != PDS_I && e.type != PDS_PCH && e.type != PDS_RGCH &&
        e.type != PDS_F && e.type != PDS_VOID) {
      pds->last_error = PDS_ERR_TYPE;
      break;
    }
    const char* data_end = e.data + e.size;
    switch (item.letter) {
      // An element with no data reads as 0 rather than being parsed.
      case 'd':
        *va_arg(args, int32_t*) =
            e.size > 0 ? ParseInt32(e.data, data_end) : 0;
        break;
      case 'f':
        *va_arg(args, double*) =
            e.size > 0 ? ParseDouble(e.data, data_end) : 0.0;
        break;
      case 's': {
        char** out = va_arg(args, char**);
        // Handed out as a C text: it must end inside the data.
        if (e.size > 0 && !HoldsText(e)) {
          pds->last_error = PDS_ERR_FORMAT;
          // On this error *out is left as the caller had it.
          break;
        }
        *out = e.data;
        break;
      }
      case 'b': {
        void* out = va_arg(args, void*);
        size_t n = static_cast<size_t>(e.size);
        // The width only narrows the copy: with 10 bytes of data, width 4 copies 4 bytes, while
        // width 20 or no width copies all 10.
        if (item.width != 0 && item.width <= e.size)
          n = static_cast<size_t>(item.width);
        if (n > 0) std::memcpy(out, e.data, n);
        break;
      }
      case 'T':
        *va_arg(args, int32_t*) = e.type;
        break;
      case 'L':
        *va_arg(args, int32_t*) = static_cast<int32_t>(e.size);
        break;
    }
  }
  return pds->last_error == PDS_ERR_NONE ? 0 : 1;
}

}  // namespace kox::pds
