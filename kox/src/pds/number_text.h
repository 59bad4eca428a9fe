// Locale-independent number texts of the PDS encoding: the writers give the
// same text as the C library's "%d", "%ld", "%lu" and "%f" in the "C"
// locale; the readers take texts as atoi/atol/strtoul/atof do in that
// locale, but never read past the end of the text they are given.
#ifndef KOX_SRC_PDS_NUMBER_TEXT_H_
#define KOX_SRC_PDS_NUMBER_TEXT_H_

#include <cstddef>
#include <cstdint>

namespace kox {

// Room for any text of the writers below, with its NUL ("%f" of the largest
// double has 309 integer digits).
inline constexpr size_t kNumberTextSize = 330;

// Number of decimal digits of `v`.
inline size_t DecimalDigits(uint64_t v) noexcept {
  size_t n = 1;
  while (v >= 10000) {
    v /= 10000;
    n += 4;
  }
  return n + (v >= 10) + (v >= 100) + (v >= 1000);
}

// The two digits of 0 to 99, at twice the number.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233"
    "34353637383940414243444546474849505152535455565758596061626364656667"
    "6869707172737475767778798081828384858687888990919293949596979899";

// Writes the last `n` decimal digits of `v` at `out`, zero-padded on the
// left, two at a time; returns the end.
inline char* WriteDecimal(char* out, size_t n, uint64_t v) noexcept {
  const char* kPairs = kDigitPairs;
  char* p = out + n;
  if (v <= 0xFFFFFFFFu) {
    // Most numbers: the same in 32-bit steps, which cost less.
    auto w = static_cast<uint32_t>(v);
    while (p - out >= 2) {
      uint32_t pair = (w % 100) * 2;
      w /= 100;
      p -= 2;
      p[0] = kPairs[pair];
      p[1] = kPairs[pair + 1];
    }
    if (p > out) *--p = static_cast<char>('0' + w % 10);
    return out + n;
  }
  while (p - out >= 2) {
    size_t pair = static_cast<size_t>(v % 100) * 2;
    v /= 100;
    p -= 2;
    p[0] = kPairs[pair];
    p[1] = kPairs[pair + 1];
  }
  if (p > out) *--p = static_cast<char>('0' + v % 10);
  return out + n;
}

// Number of decimal digits of `v` when it is below 100 (type codes and the
// sizes of most elements), else 0.
inline size_t DigitsBelow100(uint64_t v) noexcept {
  return v < 10 ? 1 : v < 100 ? 2 : 0;
}

// Writes `v` (below 100, `n` = DigitsBelow100(v)) at `out`; returns the end.
inline char* WriteBelow100(char* out, size_t n, uint64_t v) noexcept {
  if (n == 1) {
    *out = static_cast<char>('0' + v);
    return out + 1;
  }
  out[0] = kDigitPairs[v * 2];
  out[1] = kDigitPairs[v * 2 + 1];
  return out + 2;
}

// Writes the text and a NUL at `out` (at least kNumberTextSize bytes) and
// returns the text's length (without the NUL).
size_t FormatInt(int64_t value, char* out) noexcept;
size_t FormatUnsigned(uint64_t value, char* out) noexcept;
// "%09ld": at least nine digits, zero-padded.
size_t FormatSize9(int64_t value, char* out) noexcept;
// "%f": fixed notation, six decimals; "inf", "-inf", "nan", "-nan".
size_t FormatDouble(double value, char* out) noexcept;

// Signed decimal text in [text, end): leading blanks, an optional sign, then
// digits up to the first other character. Saturates at the int64 range.
// `digits` (optional) receives whether any digit was read.
int64_t ParseInt(const char* text, const char* end,
                 bool* digits = nullptr) noexcept;
// As ParseInt, clamped to the 32-bit range.
int32_t ParseInt32(const char* text, const char* end) noexcept;
// Unsigned 32-bit decimal (strtoul of a 32-bit long): a leading '-' negates
// modulo 2^32; values above 2^32 - 1 saturate.
uint32_t ParseUnsigned32(const char* text, const char* end) noexcept;
// Decimal or hexadecimal floating text, "inf" and "nan" as atof reads them;
// 0.0 when there is no number.
double ParseDouble(const char* text, const char* end) noexcept;

}  // namespace kox

#endif  // KOX_SRC_PDS_NUMBER_TEXT_H_
