/*
 * Parses and writes PDS element bytes and the bus frame line, and is strict about both. Each
 * element is a key, a NUL, a decimal type, a NUL, a decimal size, a NUL, and then exactly that
 * many data bytes. A frame is the token, two lengths and CR LF, followed by the header and data
 * bytes. ParsePds returns views into the caller's buffer, so that buffer must outlive them;
 * DataText and DataInt read those views. AppendElement and its typed helpers write the same layout
 * that ParsePds reads back, and ToHex and FromHex convert bytes to lower-case hex and back.
 */
#include "codec.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace kox::standin {

namespace {

// Finds the NUL that ends a text field starting at `pos`; npos when the
// buffer ends first.
std::size_t FieldEnd(std::string_view bytes, std::size_t pos) {
  return bytes.find('\0', pos);
}

// True only for a non-empty run of ASCII digits. This check rejects the sign, blank or empty text
// that from_chars alone would accept or report differently.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool IsNestedType(int type) { return type == kTypePds || IsTableType(type); }

bool IsTableType(int type) {
  return type == kTypeIntTable || type == kTypeTextTable ||
         type == kTypePdsTable;
}

bool ParsePds(std::string_view bytes, std::vector<Element>* out,
              std::string* error) {
  out->clear();
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    Element element;
    std::size_t end = FieldEnd(bytes, pos);
    if (end == std::string_view::npos) {
      *error = "key without NUL at offset " + std::to_string(pos);
      return false;
    }
    // A NUL right at the start of a key is rejected, so a buffer holding only "\0" fails here
    // instead of yielding an element with an empty key.
    if (end == pos) {
      *error = "empty key at offset " + std::to_string(pos);
      return false;
    }
    element.key = bytes.substr(pos, end - pos);
    pos = end + 1;

    end = FieldEnd(bytes, pos);
    if (end == std::string_view::npos) {
      *error = "type text without NUL at offset " + std::to_string(pos);
      return false;
    }
    std::string_view type_text = bytes.substr(pos, end - pos);
    // One leading '-' is stripped only for the digit check, while from_chars parses the whole text
    // with its sign. For example, "-3" passes, but "+3", " 3" and "" fail.
    std::string_view type_digits = type_text;
    if (!type_digits.empty() && type_digits[0] == '-')
      type_digits.remove_prefix(1);
    int type = 0;
    auto [type_ptr, type_ec] = std::from_chars(
        type_text.data(), type_text.data() + type_text.size(), type);
    if (!AllDigits(type_digits) || type_ec != std::errc() ||
        type_ptr != type_text.data() + type_text.size()) {
      *error = "bad type text at offset " + std::to_string(pos);
      return false;
    }
    element.type = type;
    pos = end + 1;

    end = FieldEnd(bytes, pos);
    if (end == std::string_view::npos) {
      *error = "size text without NUL at offset " + std::to_string(pos);
      return false;
    }
    element.size_text = bytes.substr(pos, end - pos);
    std::int64_t size = 0;
    auto [size_ptr, size_ec] = std::from_chars(
        element.size_text.data(),
        element.size_text.data() + element.size_text.size(), size);
    // The size must be unsigned digits no greater than the int32 maximum. "000000042" gives 42 and
    // keeps its zeros in size_text, while "2147483648" fails.
    if (!AllDigits(element.size_text) || size_ec != std::errc() ||
        size_ptr != element.size_text.data() + element.size_text.size() ||
        size > std::numeric_limits<std::int32_t>::max()) {
      *error = "bad size text at offset " + std::to_string(pos);
      return false;
    }
    element.size = size;
    pos = end + 1;

    // Here pos is at most bytes.size(), so the subtraction cannot wrap. With 5 bytes left, a size
    // of 6 fails and a size of 5 takes the rest.
    if (static_cast<std::uint64_t>(size) > bytes.size() - pos) {
      *error =
          "data of key '" + std::string(element.key) + "' runs past the end";
      return false;
    }
    // The data is a view into the caller's bytes, not a copy.
    element.data = bytes.substr(pos, static_cast<std::size_t>(size));
    pos += static_cast<std::size_t>(size);
    out->push_back(element);
  }
  return true;
}

void AppendElement(std::string* pds, std::string_view key, int type,
                   std::string_view data) {
  // 24 characters hold any long long in decimal with its sign.
  char number[24];
  pds->append(key);
  pds->push_back('\0');
  auto res = std::to_chars(number, number + sizeof number, type);
  pds->append(number, res.ptr);
  pds->push_back('\0');
  res = std::to_chars(number, number + sizeof number,
                      static_cast<long long>(data.size()));
  std::size_t digits = static_cast<std::size_t>(res.ptr - number);
  // Table types get a size text of at least nine digits, so 42 becomes "000000042". A ten-digit
  // size is written unpadded, and the type is never padded.
  if (IsTableType(type) && digits < 9) pds->append(9 - digits, '0');
  pds->append(number, res.ptr);
  pds->push_back('\0');
  pds->append(data);
}

// The NUL counts in the size, so "ab" is stored with size 3.
void AppendText(std::string* pds, std::string_view key, std::string_view text) {
  std::string data(text);
  data.push_back('\0');
  AppendElement(pds, key, kTypeText, data);
}

// The integer is stored as decimal text with a NUL, so -7 becomes "-7\0" with size 3.
void AppendInt(std::string* pds, std::string_view key, std::int64_t value) {
  char number[24];
  auto res = std::to_chars(number, number + sizeof number,
                           static_cast<long long>(value));
  std::string data(number, res.ptr);
  data.push_back('\0');
  AppendElement(pds, key, kTypeInt, data);
}

// Returns the bytes before the first NUL, or all the data when there is none.
std::string_view DataText(const Element& element) {
  std::string_view data = element.data;
  std::size_t nul = data.find('\0');
  return nul == std::string_view::npos ? data : data.substr(0, nul);
}

// The whole text must be one decimal number. For "12x" this returns false even though *value
// already holds 12.
bool DataInt(const Element& element, std::int64_t* value) {
  std::string_view text = DataText(element);
  if (text.empty()) return false;
  auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

FrameLine ParseFrameLine(std::string_view bytes) {
  FrameLine line;
  // Only the bytes that are present are compared, so a partial token such as "quar" stays
  // kNeedMore, while any wrong byte gives kBad at once.
  std::size_t compare = std::min(bytes.size(), kFrameToken.size());
  if (bytes.substr(0, compare) != kFrameToken.substr(0, compare)) {
    line.result = LineResult::kBad;
    line.error = "frame line does not start with the token";
    return line;
  }
  std::size_t lf = bytes.find('\n');
  // Without an LF the line is still kNeedMore, unless kMaxFrameLine bytes have already arrived,
  // which can never become a valid line.
  if (lf == std::string_view::npos) {
    if (bytes.size() >= kMaxFrameLine) {
      line.result = LineResult::kBad;
      line.error = "frame line too long";
    }
    return line;
  }
  // The longest valid line is 10 + 1 + 10 + 1 + 10 + 2 = 34 bytes, which fits within
  // kMaxFrameLine.
  if (lf + 1 > kMaxFrameLine) {
    line.result = LineResult::kBad;
    line.error = "frame line too long";
    return line;
  }
  // Exactly: token, blank, digits, blank, digits, CR, LF.
  std::string_view rest = bytes.substr(0, lf + 1);
  std::uint64_t lengths[2] = {0, 0};
  std::size_t pos = kFrameToken.size();
  // For each length there must be exactly one blank, then 1 to 10 digits, with a value up to the
  // int32 maximum. Ten digits cannot overflow uint64, so the result of from_chars is not checked.
  for (std::uint64_t& length : lengths) {
    if (pos >= rest.size() || rest[pos] != ' ') {
      line.result = LineResult::kBad;
      line.error = "frame line: blank expected at " + std::to_string(pos);
      return line;
    }
    ++pos;
    std::size_t start = pos;
    while (pos < rest.size() && rest[pos] >= '0' && rest[pos] <= '9') ++pos;
    std::string_view digits = rest.substr(start, pos - start);
    if (digits.empty() || digits.size() > 10) {
      line.result = LineResult::kBad;
      line.error = "frame line: bad length at " + std::to_string(start);
      return line;
    }
    std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (length >
        static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      line.result = LineResult::kBad;
      line.error = "frame line: length out of range";
      return line;
    }
  }
  // Since rest ends at the first LF, a bare LF, an extra blank or trailing text all fail here.
  if (rest.substr(pos) != "\r\n") {
    line.result = LineResult::kBad;
    line.error = "frame line: CR LF expected at " + std::to_string(pos);
    return line;
  }
  // line_length tells the caller where the header starts; header_length bytes and then data_length
  // bytes follow it.
  line.result = LineResult::kOk;
  line.line_length = lf + 1;
  line.header_length = lengths[0];
  line.data_length = lengths[1];
  return line;
}

// Writes exactly the line that ParsePds's sibling ParseFrameLine accepts. A 12-byte header with no
// data gives the token, " 12 0\r\n" and the header.
std::string EncodeFrame(std::string_view header, std::string_view data) {
  std::string frame(kFrameToken);
  frame += ' ';
  frame += std::to_string(header.size());
  frame += ' ';
  frame += std::to_string(data.size());
  frame += "\r\n";
  frame.append(header);
  frame.append(data);
  return frame;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so byte 0x3A gives "3a".
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

bool FromHex(std::string_view hex, std::string* out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Odd lengths fail before *out is touched. A bad digit fails later and leaves in *out the bytes
  // decoded so far; upper-case digits are accepted.
  if (hex.size() % 2 != 0) return false;
  out->clear();
  out->reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = nibble(hex[i]);
    int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

}  // namespace kox::standin
