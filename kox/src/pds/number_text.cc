#include "pds/number_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kox {
namespace {

bool IsBlank(char c) {
  // isspace() of the "C" locale.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

const char* SkipBlanks(const char* p, const char* end) {
  while (p < end && IsBlank(*p)) ++p;
  return p;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when the eight bytes of `w` (in memory order) are all digits: each
// has the high half 3, and so has each plus 6 (a byte that carries into
// the next is no digit itself).
inline bool EightDigits(uint64_t w) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u;
  return ((w & kHigh) | (((w + 0x0606060606060606u) & kHigh) >> 4)) ==
         0x3333333333333333u;
}

// The value of eight digit bytes (in memory order, the first the most
// significant), combined in pairs, fours and eights.
inline uint64_t EightDigitsValue(uint64_t w) {
  w = ((w & 0x0F0F0F0F0F0F0F0Fu) * 2561) >> 8;
  w = ((w & 0x00FF00FF00FF00FFu) * 6553601) >> 16;
  return ((w & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32;
}

// "%f" of a double of magnitude below 4e9 (the common case) without the
// general conversion. The magnitude times 10^6 is hi + lo exactly (the fma
// gives the rounding error of the product); below 2^52 its integer part n
// and the fraction hi - n are exact too. The fraction plus lo, compared with
// one half, says whether n rounds up: the sum may round, but never across
// one half, so only a sum of exactly one half (a possible tie) is left to
// the general conversion. false when the value is not handled here.
bool FormatFixed6(double value, char* out, size_t* length) {
  double magnitude = std::fabs(value);
  if (!(magnitude < 4e9)) return false;  // also NaN
  double hi = magnitude * 1e6;
  double lo = std::fma(magnitude, 1e6, -hi);
  double n = std::floor(hi);
  double fraction = (hi - n) + lo;
  if (fraction == 0.5) return false;
  uint64_t scaled = static_cast<uint64_t>(n) + (fraction > 0.5 ? 1 : 0);
  uint64_t whole = scaled / 1000000;
  char* p = out;
  if (std::signbit(value)) *p++ = '-';
  p = WriteDecimal(p, DecimalDigits(whole), whole);
  *p++ = '.';
  p = WriteDecimal(p, 6, scaled % 1000000);
  *p = '\0';
  *length = static_cast<size_t>(p - out);
  return true;
}

}  // namespace

size_t FormatInt(int64_t value, char* out) noexcept {
  // Digits are written in place, last first, once their count is known.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value)
                                 : static_cast<uint64_t>(value);
  char* p = out;
  if (value < 0) *p++ = '-';
  size_t n = DecimalDigits(magnitude);
  WriteDecimal(p, n, magnitude);
  p[n] = '\0';
  return static_cast<size_t>(p + n - out);
}

size_t FormatUnsigned(uint64_t value, char* out) noexcept {
  auto r = std::to_chars(out, out + kNumberTextSize - 1, value);
  *r.ptr = '\0';
  return static_cast<size_t>(r.ptr - out);
}

size_t FormatSize9(int64_t value, char* out) noexcept {
  char digits[32];
  bool negative = value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value)
                                : static_cast<uint64_t>(value);
  auto r = std::to_chars(digits, digits + sizeof(digits), magnitude);
  size_t n = static_cast<size_t>(r.ptr - digits);
  // printf pads the digits after the sign: "%09ld" of -5 is "-00000005".
  size_t width = negative ? 8 : 9;
  char* p = out;
  if (negative) *p++ = '-';
  for (size_t i = n; i < width; ++i) *p++ = '0';
  std::memcpy(p, digits, n);
  p += n;
  *p = '\0';
  return static_cast<size_t>(p - out);
}

size_t FormatDouble(double value, char* out) noexcept {
  if (std::isnan(value)) {
    const char* text = std::signbit(value) ? "-nan" : "nan";
    std::strcpy(out, text);
    return std::strlen(text);
  }
  if (std::isinf(value)) {
    const char* text = value < 0 ? "-inf" : "inf";
    std::strcpy(out, text);
    return std::strlen(text);
  }
  size_t length = 0;
  if (FormatFixed6(value, out, &length)) return length;
  // With a precision, to_chars gives exactly printf's text in the "C"
  // locale, whatever the process locale is.
  auto r = std::to_chars(out, out + kNumberTextSize - 1, value,
                         std::chars_format::fixed, 6);
  *r.ptr = '\0';
  return static_cast<size_t>(r.ptr - out);
}

int64_t ParseInt(const char* text, const char* end, bool* digits) noexcept {
  if (digits != nullptr) *digits = false;
  if (text == nullptr) return 0;
  const char* p = SkipBlanks(text, end);
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  uint64_t magnitude = 0;
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  bool saturated = false;
  const char* first = p;
  for (; p < end && IsDigit(*p); ++p) {
    if (saturated) continue;
    uint64_t d = static_cast<uint64_t>(*p - '0');
    if (magnitude > (kLimit - d) / 10) {
      saturated = true;
      magnitude = kLimit;
    } else {
      magnitude = magnitude * 10 + d;
    }
  }
  if (digits != nullptr) *digits = p != first;
  if (negative) {
    return magnitude >= kLimit ? std::numeric_limits<int64_t>::min()
                               : -static_cast<int64_t>(magnitude);
  }
  return magnitude >= kLimit ? std::numeric_limits<int64_t>::max()
                             : static_cast<int64_t>(magnitude);
}

int32_t ParseInt32(const char* text, const char* end) noexcept {
  // The writers' form: plain digits (a minus sign aside), then the NUL.
  if (text != nullptr && text < end) {
    const char* p = text;
    bool negative = *p == '-';
    if (negative) ++p;
    const char* first = p;
    const char* stop = end - first > 18 ? first + 18 : end;
    uint64_t v = 0;
    // Long numbers (times in seconds): their first eight digits at once.
    if (std::endian::native == std::endian::little && stop - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (EightDigits(w)) {
        v = EightDigitsValue(w);
        p += 8;
      }
    }
    for (; p < stop; ++p) {
      unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (d > 9) break;
      v = v * 10 + d;
    }
    if (p != first && (p == end || !IsDigit(*p))) {
      if (negative) {
        return v > uint64_t{1} << 31
                   ? std::numeric_limits<int32_t>::min()
                   : static_cast<int32_t>(-static_cast<int64_t>(v));
      }
      return v > 0x7FFFFFFF ? std::numeric_limits<int32_t>::max()
                            : static_cast<int32_t>(v);
    }
  }
  int64_t v = ParseInt(text, end);
  if (v > std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min())
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

uint32_t ParseUnsigned32(const char* text, const char* end) noexcept {
  if (text == nullptr) return 0;
  const char* p = SkipBlanks(text, end);
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  uint64_t v = 0;
  for (; p < end && IsDigit(*p); ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  uint32_t r = static_cast<uint32_t>(v);
  return negative ? 0u - r : r;
}

double ParseDouble(const char* text, const char* end) noexcept {
  if (text == nullptr) return 0.0;
  {
    // The writers' form: an optional minus, digits, a point and digits, then
    // the end or a NUL. With at most 15 digits the digits are exact in a
    // double and so is the power of ten, and one division rounds correctly:
    // the same value as the general reader below, only faster.
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3, 1e4,  1e5,
                                         1e6,  1e7,  1e8,  1e9, 1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15};
    const char* p = text;
    bool negative = p < end && *p == '-';
    if (negative) ++p;
    // Digits before the point, then after it: at most 16 in all are read
    // (one more than are taken).
    const char* stop = end - p > 17 ? p + 17 : end;
    uint64_t mantissa = 0;
    const char* first = p;
    for (; p < stop; ++p) {
      unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (d > 9) break;
      mantissa = mantissa * 10 + d;
    }
    int digits = static_cast<int>(p - first);
    int decimals = 0;
    if (p < stop && *p == '.') {
      const char* fraction = ++p;
      for (; p < stop; ++p) {
        unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (d > 9) break;
        mantissa = mantissa * 10 + d;
      }
      decimals = static_cast<int>(p - fraction);
      digits += decimals;
    }
    if (digits > 0 && digits <= 15 && (p == end || *p == '\0')) {
      double value = static_cast<double>(mantissa) / kPowers[decimals];
      return negative ? -value : value;
    }
  }
  const char* p = SkipBlanks(text, end);
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  double value = 0.0;
  std::chars_format format = std::chars_format::general;
  if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      (IsDigit(p[2]) || p[2] == '.' || (p[2] >= 'a' && p[2] <= 'f') ||
       (p[2] >= 'A' && p[2] <= 'F'))) {
    p += 2;
    format = std::chars_format::hex;
  }
  if (p < end && (*p == '+' || *p == '-')) return 0.0;  // no second sign
  auto r = std::from_chars(p, end, value, format);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: atof gives +-HUGE_VAL or 0.
    bool tiny = false;
    for (const char* q = p; q < r.ptr; ++q) {
      char c = *q;
      bool exponent = format == std::chars_format::hex ? (c == 'p' || c == 'P')
                                                       : (c == 'e' || c == 'E');
      if (exponent) {
        tiny = q + 1 < r.ptr && q[1] == '-';
        break;
      }
    }
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (r.ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

}  // namespace kox
