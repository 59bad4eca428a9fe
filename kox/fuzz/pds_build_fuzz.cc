// Arbitrary bytes held as a PDS in each way the library holds received
// bytes (an exact copy, a copy of that, a view, bytes given to own, a
// nested PDS or a table entry read as a copy or a view), then walked, looked
// up, copied, appended to and nested. Nothing may be read outside the
// bytes, a key handed out is a C text inside them, a copy walks as its
// source, and an appended element or table entry reads back as written.
//
// Bytes from outside may hold a key more than once: a keyed read gives the
// first element with the key in walk order, before and after puts,
// removals, table entries, copies and parses of such bytes.
//
// Input: byte 0 selects the holder (low 3 bits) and how often keys repeat
// (bits 3 and 4: the bytes as they are, twice over, or with their first
// element, or their first three, once more at the end); the rest are the
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kox/pds.h"
#include "pds/pds.h"
#include "tests/support/pds_elements.h"

namespace {

using kox::test::Elem;
using kox::test::FirstWithKey;
using kox::test::Placed;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Exactly sized heap bytes, so that the sanitizer sees any read past them.
char* HeapCopy(const std::string& bytes) {
  auto* heap = static_cast<char*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (heap != nullptr && !bytes.empty())
    std::memcpy(heap, bytes.data(), bytes.size());
  return heap;
}

struct Held {
  char* heap = nullptr;  // the view's bytes
  PDS* parent = nullptr;
  PDS* pds = nullptr;
  ~Held() {
    pdsDelete(pds);
    pdsDelete(parent);
    std::free(heap);
  }
};

void Hold(unsigned how, const std::string& bytes, Held* h) {
  switch (how) {
    case 0:
      h->pds = pdsSet(bytes.data(), bytes.size());
      break;
    case 1:
      h->parent = pdsSet(bytes.data(), bytes.size());
      h->pds = pdsCopy(h->parent, nullptr);
      break;
    case 2:
      h->heap = HeapCopy(bytes);
      h->pds = pdsMap(nullptr, h->heap, bytes.size());
      break;
    case 3: {
      char* given = HeapCopy(bytes);
      h->pds = pdsSetBuffer(given, bytes.size(), 1);
      if (h->pds == nullptr) std::free(given);
      break;
    }
    case 4:
    case 5: {
      std::string outer = Elem("n", PDS_PDS, bytes) + Elem("z", PDS_I, "1");
      h->parent = pdsSet(outer.data(), outer.size());
      if (how == 4) {
        pdsGet_PDS(h->parent, "n", &h->pds);
      } else {
        pdsGet_CPDS(h->parent, "n", &h->pds);
      }
      break;
    }
    default: {
      std::string outer =
          Elem("t", PDS_PPDS, Elem("0", PDS_PDS, bytes), /*table=*/true);
      h->parent = pdsSet(outer.data(), outer.size());
      pdsGetTable(h->parent, how == 6 ? PDS_PDS : PDS_CPDS, "t", 0, &h->pds);
      break;
    }
  }
}

struct Walked {
  std::string key;
  int32_t type;
  std::string data;
};

// Calls visit(key, type, size, data) for every element the walk hands out,
// from the first; the cursor is back at the first element after.
template <typename Visit>
void ForEachElement(PDS* p, Visit&& visit) {
  pdsRewind(p);
  char* key = nullptr;
  int32_t type = 0;
  int64_t size = 0;
  char* data = nullptr;
  while (pdsGetNext(p, &key, &type, &size, &data) == 0)
    visit(key, type, size, data);
  pdsRewind(p);
}

// Every element the walk hands out, its key read as a C text and its data
// touched to its last byte.
std::vector<Walked> Walk(PDS* p) {
  std::vector<Walked> out;
  ForEachElement(p, [&](char* key, int32_t type, int64_t size, char* data) {
    Check(key != nullptr && size >= 0 && (size == 0) == (data == nullptr));
    std::string d = size > 0 ? std::string(data, static_cast<size_t>(size))
                             : std::string();
    out.push_back({key, type, d});
  });
  return out;
}

bool SameWalk(const std::vector<Walked>& a, const std::vector<Walked>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].data != b[i].data) return false;
    // A view hands out a key cut short as the empty key; its copy holds it.
    if (a[i].key != b[i].key && !(i + 1 == a.size() && a[i].key.empty()))
      return false;
  }
  return true;
}

void LookUp(PDS* p, const std::string& key) {
  char* text = nullptr;
  if (pdsGet_CPCH(p, key.c_str(), &text) == 0 && text != nullptr)
    (void)std::strlen(text);
  if (pdsGet_PCH(p, key.c_str(), &text) == 0) std::free(text);
  int32_t i = 0;
  pdsGet_INT(p, key.c_str(), &i);
  char** texts = nullptr;
  if (pdsGet_PPCH(p, key.c_str(), &texts) == 0) pdsFreeTable(PDS_PPCH, texts);
  PDS* nested = nullptr;
  if (pdsGet_PDS(p, key.c_str(), &nested) == 0) {
    (void)Walk(nested);
    pdsDelete(nested);
  }
  for (int n = 0; n < 3; ++n) {
    if (pdsGetTable(p, PDS_CPCH, key.c_str(), n, &text) == 0 &&
        text != nullptr)
      (void)std::strlen(text);
  }
}

// The first `n` elements of the bytes, by a walk (fewer when there are
// fewer).
std::string FirstElements(const std::string& bytes, int n) {
  PDS* p = pdsSet(bytes.data(), bytes.size());
  if (p == nullptr) return std::string();
  char* key = nullptr;
  for (int i = 0; i < n && pdsGetNext(p, &key, nullptr, nullptr, nullptr) == 0;
       ++i) {
  }
  std::string head(p->buffer == nullptr ? "" : p->buffer,
                   static_cast<size_t>(p->cursor - p->buffer));
  pdsDelete(p);
  return head;
}

// The bytes with keys repeated as bits 3 and 4 of the selector say.
std::string Repeated(unsigned shape, const std::string& bytes) {
  switch (shape) {
    case 1:
      return bytes + bytes;
    case 2:
      return bytes + FirstElements(bytes, 1);
    case 3:
      return bytes + FirstElements(bytes, 3);
    default:
      return bytes;
  }
}

// Every element with a whole key, by a walk. A key cut short by the end of
// the bytes names no element.
std::vector<Placed> WalkWholeKeys(PDS* p) {
  std::vector<Placed> all;
  ForEachElement(p, [&](char* key, int32_t type, int64_t size, char* data) {
    if (key[0] == '\0' || key + std::strlen(key) >= p->write_end) return;
    all.push_back({key, key, type, size, data});
  });
  return all;
}

// Every keyed read gives what the walk gives for the first element with
// the key, read by each reader of the element's place and the same again
// right after (a read moves the index's guess on).
void KeyedReadsAgree(PDS* p) {
  const std::vector<Placed> all = WalkWholeKeys(p);
  const std::vector<const Placed*> first = FirstWithKey(all);
  for (size_t i = 0; i < first.size() && i < 16; ++i) {
    const Placed& f = *first[i];
    const char* key = f.key.c_str();
    for (int twice = 0; twice < 2; ++twice) {
      int32_t type = -1;
      int64_t size = -1;
      char* data = nullptr;
      Check(kox::_pdsSearch(p, key, &type, &size, &data) == f.at);
      Check(type == f.type && size == f.size && data == f.data);
      char* text = nullptr;
      const bool is_text =
          f.type != PDS_PDS && f.type != PDS_VOID &&
          (f.size == 0 || std::memchr(f.data, 0, static_cast<size_t>(f.size)));
      Check((pdsGet_CPCH(p, key, &text) == 0) == is_text);
      if (is_text) Check(text == f.data);
    }
    int32_t value = 0;
    const bool is_int = f.type == PDS_I && f.size > 0;
    Check((pdsGet_INT(p, key, &value) == 0) == is_int);
    PDS* view = nullptr;
    const bool is_nested = f.type == PDS_PDS;
    Check((pdsGet_CPDS(p, key, &view) == 0) == is_nested);
    if (is_nested) Check(view->buffer == f.data);
    pdsDelete(view);
  }
}

// Changes to the first key held more than once, each followed by reads
// that must agree with a walk.
void ChangeRepeatedKeys(PDS* p) {
  std::vector<std::string> keys;
  {
    std::vector<std::string> all;
    pdsRewind(p);
    char* key = nullptr;
    while (pdsGetNext(p, &key, nullptr, nullptr, nullptr) == 0 &&
           all.size() < 64) {
      if (key[0] == '\0' || key + std::strlen(key) >= p->write_end) continue;
      bool repeated = false;
      for (const std::string& k : all) repeated = repeated || k == key;
      bool listed = false;
      for (const std::string& k : keys) listed = listed || k == key;
      if (repeated && !listed && keys.empty()) keys.emplace_back(key);
      all.emplace_back(key);
    }
    pdsRewind(p);
  }
  // Keys held once: the changes are those of the checks above.
  if (keys.empty()) return;
  for (const std::string& k : keys) {
    const char* key = k.c_str();
    pdsPut_PCH(p, key, "replacement");
    KeyedReadsAgree(p);
    pdsPut_PCH(p, key, "other size");
    KeyedReadsAgree(p);
    pdsPutTable(p, PDS_PCH, key, "entry");
    KeyedReadsAgree(p);
    pdsPut_INT(p, key, 42);
    KeyedReadsAgree(p);
    pdsRemove(p, key);
    KeyedReadsAgree(p);
  }
  PDS* copy = pdsCopy(p, nullptr);
  if (copy != nullptr) {
    KeyedReadsAgree(copy);
    pdsPut_PCH(copy, keys[0].c_str(), "in the copy");
    KeyedReadsAgree(copy);
    PDS* parsed = pdsSet(copy->buffer, copy->used);
    if (parsed != nullptr) KeyedReadsAgree(parsed);
    pdsDelete(parsed);
  }
  pdsDelete(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned how = data[0] & 7;
  const std::string bytes =
      Repeated((data[0] >> 3) & 3,
               std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  Held h;
  Hold(how, bytes, &h);
  if (h.pds == nullptr) return 0;
  PDS* p = h.pds;

  // Walks and lookups.
  const std::vector<Walked> walked = Walk(p);
  Check(static_cast<size_t>(pdsCount(p)) == walked.size());
  for (size_t i = 0; i < walked.size() && i < 16; ++i)
    LookUp(p, walked[i].key);
  KeyedReadsAgree(p);

  // The same bytes held again and changed where keys repeat.
  {
    Held changed;
    Hold(how, bytes, &changed);
    if (changed.pds != nullptr) ChangeRepeatedKeys(changed.pds);
  }

  // A copy walks as its source and keeps its bytes.
  PDS* copy = pdsCopy(p, nullptr);
  if (copy == nullptr) return 0;
  Check(copy->used == p->used &&
        (p->used == 0 || std::memcmp(copy->buffer, p->buffer, p->used) == 0));
  const std::vector<Walked> copied = Walk(copy);
  Check(SameWalk(walked, copied));

  // Appends: an element put under a new key is the last element and reads
  // back as written; so do two entries of a new table.
  for (PDS* target : {copy, p}) {
    char* text = nullptr;
    if (pdsGet_CPCH(target, "fuzz.put", &text) != 0 &&
        target->last_error == PDS_ERR_NOT_FOUND) {
      Check(pdsPut_PCH(target, "fuzz.put", "value") == 0);
      Check(pdsGet_CPCH(target, "fuzz.put", &text) == 0 &&
            std::strcmp(text, "value") == 0);
      const std::vector<Walked> after = Walk(target);
      Check(!after.empty() && after.back().key == "fuzz.put" &&
            after.back().type == PDS_PCH &&
            after.back().data == std::string("value", 6));
      Check(static_cast<size_t>(pdsCount(target)) == after.size());
    }
    PDS* absent = nullptr;
    if (pdsGet_CPDS(target, "fuzz.table", &absent) != 0 &&
        target->last_error == PDS_ERR_NOT_FOUND) {
      Check(pdsPutTable(target, PDS_PCH, "fuzz.table", "e0") == 0);
      Check(pdsPutTable(target, PDS_PCH, "fuzz.table", "e1") == 0);
      Check(pdsGetTable(target, PDS_CPCH, "fuzz.table", 1, &text) == 0 &&
            std::strcmp(text, "e1") == 0);
    }
    pdsDelete(absent);
  }

  // Nested into another PDS and read back: the same bytes.
  PDS* outer = pdsCreate();
  PDS* back = nullptr;
  if (outer != nullptr && pdsPut_PDS(outer, "n", copy) == 0 &&
      pdsGet_PDS(outer, "n", &back) == 0) {
    Check(back->used == copy->used &&
          (copy->used == 0 ||
           std::memcmp(back->buffer, copy->buffer, copy->used) == 0));
    (void)Walk(back);
  }
  pdsDelete(back);
  pdsDelete(outer);
  pdsDelete(copy);
  if (h.heap != nullptr)
    Check(bytes.empty() || std::memcmp(h.heap, bytes.data(), bytes.size()) == 0);
  return 0;
}
