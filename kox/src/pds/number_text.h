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
