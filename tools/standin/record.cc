/*
 * Turns each received frame into one JSON line. RecordFrame writes the connection, role and count,
 * then the header and data lengths, then each part as an array of elements parsed with ParsePds;
 * RecordBadFrame writes an error and the raw bytes in hex instead. Each element shows its key (or
 * key_hex when the key is not UTF-8), type, size, any zero-padded size text, its value as text or
 * hex, and, for nested types, its parsed elements down to kMaxDepth. IsValidUtf8 gates every raw
 * string before AppendJsonString copies it, which keeps the line valid JSON.
 */
#include "record.h"

#include <vector>

#include "codec.h"

namespace kox::standin {

namespace {

// Nested element bytes are shown as elements down to this depth.
constexpr int kMaxDepth = 8;

void AppendNumber(std::string* out, long long value) {
  *out += std::to_string(value);
}

// Data shows as text only when it ends in its one NUL, contains no other NUL and is valid UTF-8.
// Void and nested types always show as hex. "ab\0" shows as "ab", while "a\0b\0" shows as hex.
bool ShowsAsText(const Element& element) {
  if (element.type == kTypeVoid || IsNestedType(element.type)) return false;
  std::string_view data = element.data;
  if (data.empty() || data.back() != '\0') return false;
  data.remove_suffix(1);
  return data.find('\0') == std::string_view::npos && IsValidUtf8(data);
}

void AppendElements(std::string* out, const std::vector<Element>& elements,
                    int depth);

void AppendElement(std::string* out, const Element& element, int depth) {
  out->push_back('{');
  if (IsValidUtf8(element.key)) {
    *out += "\"key\":";
    AppendJsonString(out, element.key);
  } else {
    *out += "\"key_hex\":\"" + ToHex(element.key) + "\"";
  }
  *out += ",\"type\":";
  AppendNumber(out, element.type);
  *out += ",\"size\":";
  AppendNumber(out, element.size);
  // sizetext appears only for a padded size such as "000000042"; a plain "0" is not shown.
  if (element.size_text.size() > 1 && element.size_text[0] == '0') {
    *out += ",\"sizetext\":";
    AppendJsonString(out, element.size_text);
  }
  if (ShowsAsText(element)) {
    *out += ",\"value\":";
    // The value drops the trailing NUL that ShowsAsText required.
    AppendJsonString(out, element.data.substr(0, element.data.size() - 1));
  } else {
    *out += ",\"hex\":\"" + ToHex(element.data) + "\"";
  }
  // Nested data appears as hex and also, when it parses, as "pds". A nested parse failure adds
  // nothing beyond the hex, and nesting stops at depth 8.
  if (IsNestedType(element.type) && depth < kMaxDepth) {
    std::vector<Element> nested;
    std::string error;
    if (ParsePds(element.data, &nested, &error)) {
      *out += ",\"pds\":";
      AppendElements(out, nested, depth + 1);
    }
  }
  out->push_back('}');
}

void AppendElements(std::string* out, const std::vector<Element>& elements,
                    int depth) {
  out->push_back('[');
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) out->push_back(',');
    AppendElement(out, elements[i], depth);
  }
  out->push_back(']');
}

void AppendPart(std::string* out, std::string_view name,
                std::string_view bytes) {
  std::vector<Element> elements;
  std::string error;
  // On failure, elements still holds the ones parsed before the fault, so they are written first
  // and followed by the name_error and name_hex keys.
  bool ok = ParsePds(bytes, &elements, &error);
  *out += ",\"";
  *out += name;
  *out += "\":";
  AppendElements(out, elements, 0);
  if (!ok) {
    *out += ",\"";
    *out += name;
    *out += "_error\":";
    AppendJsonString(out, error);
    *out += ",\"";
    *out += name;
    *out += "_hex\":\"" + ToHex(bytes) + "\"";
  }
}

// Opens the object without closing it; RecordFrame and RecordBadFrame add the closing brace and
// newline.
void AppendPrefix(std::string* out, int conn, std::string_view role,
                  std::size_t n) {
  *out += "{\"conn\":";
  AppendNumber(out, conn);
  *out += ",\"role\":";
  AppendJsonString(out, role);
  *out += ",\"n\":";
  AppendNumber(out, static_cast<long long>(n));
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    unsigned int code;
    // Lead bytes decide the sequence length: 0xxxxxxx needs no more bytes, 110xxxxx one, 1110xxxx
    // two and 11110xxx three. Any other lead byte, including a stray continuation byte, fails.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // Fails when fewer than `extra` bytes follow the lead byte.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr unsigned int kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, surrogates and values above U+10FFFF. For example, C0 80 decodes to
    // 0, which is below 0x80, so it fails.
    if (code < kMin[extra] || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

void AppendJsonString(std::string* out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out->push_back('"');
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (u < 0x20) {
          *out += "\\u00";
          out->push_back(kDigits[u >> 4]);
          out->push_back(kDigits[u & 15]);
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

std::string RecordFrame(int conn, std::string_view role, std::size_t n,
                        std::string_view header, std::string_view data,
                        std::string_view inner) {
  std::string out;
  // Hex doubles each byte and JSON escapes add more, so this reserves four bytes per input byte
  // plus room for the prefix.
  out.reserve(64 + 4 * (header.size() + data.size()));
  AppendPrefix(&out, conn, role, n);
  out += ",\"hlen\":";
  AppendNumber(&out, static_cast<long long>(header.size()));
  out += ",\"dlen\":";
  AppendNumber(&out, static_cast<long long>(data.size()));
  AppendPart(&out, "header", header);
  AppendPart(&out, "data", data);
  // The inner part is written only when it is non-empty.
  if (!inner.empty()) AppendPart(&out, "inner", inner);
  out += "}\n";
  return out;
}

std::string RecordBadFrame(int conn, std::string_view role, std::size_t n,
                           std::string_view error, std::string_view bytes) {
  std::string out;
  AppendPrefix(&out, conn, role, n);
  out += ",\"error\":";
  AppendJsonString(&out, error);
  out += ",\"bytes_hex\":\"" + ToHex(bytes) + "\"}\n";
  return out;
}

}  // namespace kox::standin
