#include "pdstext/pds_text.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "charset/charset.h"
#include "pds/pds.h"
#include "platform/fd_file.h"
#include "platform/time.h"

namespace kox::pdstext {
namespace {

constexpr int kLastNamedType = PDS_PPDS;
constexpr std::size_t kHexBytes = 16;
constexpr std::size_t kLineTextChars = 64;
constexpr std::size_t kDumpTextChars = 300;

// Calls `visit` for every element of the element bytes [begin, end).
template <typename Visit>
void ForEachElement(char* begin, char* end, Visit visit) {
  char* pos = begin;
  while (pos != nullptr && pos < end) {
    const PdsElement element = ParseElement(pos, end);
    if (!visit(element)) return;
    if (element.next <= pos) return;  // no progress: a broken element
    pos = element.next;
  }
}

std::string_view KeyOf(const PdsElement& e) {
  return std::string_view(e.key, e.key_length);
}

// The element's data read as text: up to its first NUL, never beyond its
// size, at most `limit` characters.
std::string_view TextOf(const PdsElement& e, std::size_t limit) {
  if (e.data == nullptr || e.size <= 0) return {};
  const std::size_t size =
      std::min(static_cast<std::size_t>(e.size), limit);
  const void* nul = std::memchr(e.data, '\0', size);
  return std::string_view(
      e.data, nul != nullptr ? static_cast<const char*>(nul) - e.data : size);
}

// Fills a fixed buffer, cutting every piece at the buffer's end and keeping
// the text terminated.
class LineWriter {
 public:
  LineWriter(char* buffer, std::size_t size) : buffer_(buffer), room_(size - 1) {
    buffer_[0] = '\0';
  }
  bool full() const { return length_ >= room_; }
  void Put(std::string_view text) {
    const std::size_t n = std::min(text.size(), room_ - length_);
    if (n == 0) return;
    std::memcpy(buffer_ + length_, text.data(), n);
    length_ += n;
    buffer_[length_] = '\0';
  }
  void PutNumber(int64_t value) {
    char digits[24];
    const int n = std::snprintf(digits, sizeof(digits), "%ld",
                                static_cast<long>(value));
    Put(std::string_view(digits, n > 0 ? n : 0));
  }
  void PutHex(const PdsElement& e) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::size_t n =
        e.data == nullptr ? 0
                          : std::min(static_cast<std::size_t>(e.size), kHexBytes);
    for (std::size_t i = 0; i < n && !full(); ++i) {
      const auto byte = static_cast<unsigned char>(e.data[i]);
      const char pair[2] = {kDigits[byte >> 4], kDigits[byte & 0xF]};
      Put(std::string_view(pair, 2));
    }
  }

 private:
  char* buffer_;
  std::size_t room_;
  std::size_t length_ = 0;
};

void WriteLine(LineWriter& out, char* begin, char* end, int depth) {
  bool first = true;
  ForEachElement(begin, end, [&](const PdsElement& e) {
    if (out.full()) return false;
    if (!first) out.Put(" ");
    first = false;
    out.Put(KeyOf(e));
    switch (e.type) {
      case PDS_PDS:
        out.Put("=[");
        if (depth >= kMaxNesting) {
          out.Put("??");
        } else if (e.data != nullptr) {
          WriteLine(out, e.data, e.data + e.size, depth + 1);
        }
        out.Put("]");
        break;
      case PDS_VOID:
        out.Put("=HEX(");
        out.PutNumber(e.size);
        out.Put("):");
        out.PutHex(e);
        break;
      case PDS_PPDS:
        out.Put("=PPDS(");
        out.PutNumber(e.size);
        out.Put(")");
        break;
      default:
        out.Put("=");
        out.Put(TextOf(e, kLineTextChars));
        break;
    }
    return true;
  });
}

void DumpElements(std::FILE* out, char* begin, char* end, int depth) {
  ForEachElement(begin, end, [&](const PdsElement& e) {
    const std::string_view key = KeyOf(e);
    const char* name = TypeName(e.type);
    const long size = static_cast<long>(e.size);
    const int key_length = static_cast<int>(key.size());
    std::fprintf(out, "%*s%-15.*s %-10s %8ld ", depth, "", key_length,
                 key.data(), name, size);
    switch (e.type) {
      case PDS_PPI:
      case PDS_PPCH:
      case PDS_PDS:
      case PDS_PPDS:
        std::fputc('\n', out);
        if (e.size != 0 && e.data != nullptr && depth < kMaxNesting)
          DumpElements(out, e.data, e.data + e.size, depth + 1);
        break;
      case PDS_VOID: {
        std::fputs("HEX:", out);
        const std::size_t n =
            e.data == nullptr ? 0 : std::min<std::size_t>(e.size, kHexBytes);
        for (std::size_t i = 0; i < n; ++i)
          std::fprintf(out, "%02x", static_cast<unsigned char>(e.data[i]));
        std::fputc('\n', out);
        break;
      }
      default:
        if (e.size == 0) {
          std::fputs("NULL\n", out);
        } else if (e.type < 1 || e.type > kLastNamedType) {
          std::fputc('\n', out);  // no value for an unknown type
        } else if (e.size >= static_cast<int64_t>(kDumpTextChars)) {
          const std::string_view text = TextOf(e, kDumpTextChars);
          std::fprintf(out, "%-300.*s~\n", static_cast<int>(text.size()),
                       text.data());
        } else {
          const std::string_view text = TextOf(e, kDumpTextChars);
          std::fprintf(out, "%.*s\n", static_cast<int>(text.size()),
                       text.data());
        }
        break;
    }
    return true;
  });
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// "%x %X" of a time in local time.
std::string LocalTimeText(std::time_t when) {
  std::tm tm{};
  char text[128];
  if (localtime_r(&when, &tm) == nullptr) return {};
  const std::size_t n = std::strftime(text, sizeof(text), "%x %X", &tm);
  return std::string(text, n);
}

// The text that replaces "$name".
std::string Replacement(PDS* pds, const std::string& name,
                        const char* default_text) {
  char* value = nullptr;
  if (pds != nullptr && !name.empty() &&
      pdsGet_CPCH(pds, name.c_str(), &value) == 0) {
    if (value == nullptr) return "-";
    // The value points into the PDS: never read past its bytes.
    const char* end = pds->buffer + pds->used;
    const std::size_t room =
        value >= pds->buffer && value < end ? end - value : 0;
    const std::size_t limit = std::min(room, kMaxReplacement);
    const void* nul = std::memchr(value, '\0', limit);
    return std::string(
        value, nul != nullptr ? static_cast<const char*>(nul) - value : limit);
  }
  if (name == "time") {
    int32_t seconds = 0;
    // Without "koxts" the current time stands in.
    const std::time_t when =
        pds != nullptr && pdsGet_INT(pds, "koxts", &seconds) == 0
            ? static_cast<std::time_t>(seconds)
            : plat::Now();
    return LocalTimeText(when);
  }
  if (name == "now") return LocalTimeText(plat::Now());
  if (default_text != nullptr) return default_text;
  return "$" + name;
}

// Leading blanks and control characters of a configuration line.
bool IsSkippedLead(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte != 0 && byte <= 0x20) || byte == 0x7F;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

struct Section {
  PDS* pds;
  std::string path;
};

// Stores one key line in a section, both texts first converted to the
// process charset.
void PutKeyLine(PDS* section, const char* key, const char* value) {
  char* converted_key = charset::AutoConvert(key);
  char* converted_value = charset::AutoConvert(value);
  section->flags |= PDS_FLAG_RAW_APPEND;  // repeated keys are all kept
  pdsPut_PCH(section, converted_key != nullptr ? converted_key : key,
             converted_value != nullptr ? converted_value : value);
  section->flags &= ~static_cast<uint32_t>(PDS_FLAG_RAW_APPEND);
  std::free(converted_key);
  std::free(converted_value);
}

}  // namespace

const char* TypeName(int32_t type) noexcept {
  return PdsTypeName(type);
}

void ToLine(PDS* pds, char* buffer, std::size_t size) noexcept {
  if (buffer == nullptr || size == 0) return;
  LineWriter out(buffer, size);
  if (pds == nullptr) {
    out.Put("NULL");
    return;
  }
  pdsRewind(pds);
  WriteLine(out, pds->buffer, pds->buffer + pds->used, 0);
  pdsRewind(pds);
}

int Dump(PDS* pds, std::FILE* out) noexcept {
  if (pds == nullptr) return 1;
  if (pds->buffer != nullptr)
    DumpElements(out, pds->buffer, pds->buffer + pds->used, 0);
  return 0;
}

char* Expand(PDS* pds, const char* text, const char* default_text) {
  if (text == nullptr) return nullptr;
  char result[kExpandSize];
  std::size_t length = 0;
  const std::size_t room = kExpandSize - 1;
  auto put = [&](std::string_view piece) {
    const std::size_t n = std::min(piece.size(), room - length);
    if (n == 0) return;
    std::memcpy(result + length, piece.data(), n);
    length += n;
  };
  for (std::size_t i = 0; text[i] != '\0' && length < room;) {
    if (text[i] == '\\' && text[i + 1] == '$') {
      put("$");
      i += 2;
    } else if (text[i] == '$') {
      if (text[i + 1] == '\0') break;  // a trailing "$" is dropped
      std::size_t end = i + 1;
      while (IsNameChar(text[end])) ++end;
      const std::string name(text + i + 1, end - i - 1);
      const std::string value = Replacement(pds, name, default_text);
      put(std::string_view(value).substr(0, kMaxReplacement));
      i = end;
    } else {
      put(std::string_view(text + i, 1));
      ++i;
    }
  }
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, result, length);
  copy[length] = '\0';
  return copy;
}

int CfgRead(std::FILE* file, long size, PDS** pds) noexcept {
  if (file == nullptr || pds == nullptr) return PDS_ERR_ARG;
  const bool made = *pds == nullptr;
  PDS* result = *pds;
  if (made) {
    result = size >= 0 ? pdsCreateSize(static_cast<std::size_t>(size))
                       : pdsCreate();
    if (result == nullptr) return PDS_ERR_NO_MEMORY;
  }

  std::size_t capacity = 1024;
  char* line = static_cast<char*>(std::malloc(capacity));
  std::vector<Section> sections;  // in the order they open
  std::vector<std::size_t> open;  // indexes of the open sections
  int status = line != nullptr ? PDS_ERR_NONE : PDS_ERR_NO_MEMORY;

  try {
    while (status == PDS_ERR_NONE) {
      // One line, however long: the buffer doubles when fewer than 2 bytes
      // are left.
      std::size_t length = 0;
      int c = EOF;
      while ((c = std::getc(file)) != EOF) {
        if (capacity - length < 2) {
          char* grown = static_cast<char*>(std::realloc(line, capacity * 2));
          if (grown == nullptr) {
            status = PDS_ERR_NO_MEMORY;
            break;
          }
          line = grown;
          capacity *= 2;
        }
        line[length++] = static_cast<char>(c);
        if (c == '\n') break;
      }
      if (status != PDS_ERR_NONE || (length == 0 && c == EOF)) break;
      line[length] = '\0';

      char* p = line;
      while (IsSkippedLead(*p)) ++p;
      if (*p == '#') continue;
      if (p[0] == '<' && p[1] == '/') {
        // Closes the innermost open section whatever its name; a close
        // with nothing open changes nothing.
        if (!open.empty()) open.pop_back();
        continue;
      }
      if (p[0] == '<') {
        char* name = p + 1;
        char* close = std::strrchr(name, '>');
        const std::size_t name_length = close != nullptr ? close - name : 0;
        std::string path = open.empty() ? "" : sections[open.back()].path;
        path += '/';
        path.append(name, name_length);
        if (path.size() > kPathSize - 1) path.resize(kPathSize - 1);
        PDS* section = pdsCreate();
        if (section == nullptr) {
          status = PDS_ERR_NO_MEMORY;
          break;
        }
        sections.push_back(Section{section, std::move(path)});
        open.push_back(sections.size() - 1);
        continue;
      }
      char* equals = std::strchr(p, '=');
      if (equals == nullptr || open.empty()) continue;
      char* key_end = equals;
      while (key_end > p && IsBlank(key_end[-1])) --key_end;
      *key_end = '\0';
      char* value = equals + 1;
      while (IsBlank(*value)) ++value;
      char* value_end = value + std::strlen(value);
      while (value_end > value &&
             (static_cast<unsigned char>(value_end[-1]) <= 0x20 ||
              value_end[-1] == 0x7F)) {
        --value_end;
      }
      *value_end = '\0';
      PutKeyLine(sections[open.back()].pds, p, value);
    }
  } catch (const std::bad_alloc&) {
    // A status, so that the partly read sections are still released below.
    status = PDS_ERR_NO_MEMORY;
  }
  std::free(line);

  if (status == PDS_ERR_NONE) {
    uint64_t total = 0;
    for (const Section& s : sections) total += s.pds->used;
    result->growth_step = total;
    // Raw appends do not look at what they follow: a caller's PDS that ends
    // inside an element loses that element first, as with any put.
    DropCutElement(result);
    const bool was_raw = (result->flags & PDS_FLAG_RAW_APPEND) != 0;
    result->flags |= PDS_FLAG_RAW_APPEND;  // repeated sections are all kept
    for (const Section& s : sections) {
      if (pdsPut_PDS(result, s.path.c_str(), s.pds) != 0 &&
          result->last_error == PDS_ERR_NO_MEMORY) {
        status = PDS_ERR_NO_MEMORY;
        break;
      }
    }
    // Only the mode bit is put back: growth may have changed the others.
    if (!was_raw) result->flags &= ~static_cast<uint32_t>(PDS_FLAG_RAW_APPEND);
    // Raw appends add no index nodes: let the next lookup index the whole
    // buffer again.
    FreeIndex(result);
  }
  for (Section& s : sections) pdsDelete(s.pds);
  if (status != PDS_ERR_NONE && made) {
    pdsDelete(result);
    result = nullptr;
  }
  *pds = result;
  return status;
}

int CfgReadFile(const char* path, PDS** pds) {
  // Only a regular file (a link may lead to it) is configuration text: a
  // folder is none, and a FIFO or device would hold the reader.
  std::unique_ptr<FILE, int (*)(FILE*)> file(
      plat::ReadRegularStream(path, plat::AtLink::kFollow), &std::fclose);
  if (file == nullptr) return PDS_ERR_NOT_FOUND;
  long size = -1;  // unknown
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) return PDS_ERR_NOT_FOUND;
  return CfgRead(file.get(), size, pds);
}

}  // namespace kox::pdstext
