// $NAME expansion.
#include "csl/expand.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "kox/csl.h"

namespace kox::csl {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

char* ToHeap(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// One pass from `start`: copies text[0, start) unchanged, then scans with
// escape processing up to the first name. Returns true when a name was
// found; `text` then holds the new text and `start` where the next pass
// begins. Returns false with `text` holding the final result otherwise.
bool ExpandPass(std::string& text, size_t& start, ExpandLookup lookup,
                void* context) {
  std::string out(text, 0, start);
  size_t i = start;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '\\' && i + 1 < n && (text[i + 1] == '$' || text[i + 1] == '\\')) {
      out += text[i + 1];
      i += 2;
      continue;
    }
    if (c == '$' && i + 1 < n && IsNameChar(text[i + 1])) {
      size_t end = i + 1;
      while (end < n && IsNameChar(text[end])) ++end;
      std::string name(text, i + 1, end - i - 1);
      const char* value =
          lookup != nullptr ? lookup(name.c_str(), context) : nullptr;
      if (value != nullptr) {
        out += value;
      } else {
        out += '$';
        out += name;
      }
      start = out.size();
      out.append(text, end, std::string::npos);
      text.swap(out);
      return true;
    }
    out += c;
    ++i;
  }
  text.swap(out);
  return false;
}

}  // namespace

char* ExpandFrom(const char* text, ExpandLookup lookup, void* context) {
  if (text == nullptr) return nullptr;
  try {
    std::string work(text);
    size_t start = 0;
    // Each pass moves start past a name or an inserted value, so the loop
    // ends. A part of the text that holds no '$' is left as it stands,
    // backslashes included.
    while (start < work.size() && work.find('$', start) != std::string::npos) {
      if (!ExpandPass(work, start, lookup, context)) break;
    }
    char* out = ToHeap(work);
    if (out == nullptr) throw std::bad_alloc();
    return out;
  } catch (const std::bad_alloc&) {
    // Callers of the expansion functions are told on standard output, as
    // they always were; the result is NULL like any failure.
    std::fputs("malloc failed\n", stdout);
    return nullptr;
  }
}

namespace {

using PlainLookup = char* (*)(const char* name);

const char* CallPlainLookup(const char* name, void* context) {
  return (*static_cast<PlainLookup*>(context))(name);
}

struct PdsLookup {
  char* (*fn)(const char* name, PDS* pds);
  PDS* pds;
};

const char* CallPdsLookup(const char* name, void* context) {
  auto* lookup = static_cast<PdsLookup*>(context);
  return lookup->fn(name, lookup->pds);
}

const char* EnvLookup(const char* name, void*) { return std::getenv(name); }

}  // namespace

char* ExpandPlain(const char* text, char* (*lookup)(const char* name)) {
  if (lookup == nullptr) return ExpandFrom(text, nullptr, nullptr);
  PlainLookup fn = lookup;
  return ExpandFrom(text, CallPlainLookup, &fn);
}

char* ExpandWithPds(const char* text,
                    char* (*lookup)(const char* name, PDS* pds), PDS* pds) {
  if (lookup == nullptr) return ExpandFrom(text, nullptr, nullptr);
  PdsLookup context{lookup, pds};
  return ExpandFrom(text, CallPdsLookup, &context);
}

char* ExpandEnv(const char* text) {
  return ExpandFrom(text, EnvLookup, nullptr);
}

}  // namespace kox::csl
