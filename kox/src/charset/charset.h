// The character-set layer for the library's own modules.
//
// The applied settings live in the client record (charset name, validate
// level, charset log level). The name is always the library's constant
// kUtf8 or nullptr, never a caller's pointer.
#ifndef KOX_SRC_CHARSET_CHARSET_H_
#define KOX_SRC_CHARSET_CHARSET_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "kox/charset.h"

namespace kox::charset {

inline constexpr char kUtf8[] = "UTF-8";
inline constexpr std::uint64_t kDefaultReadBufferSize = 4096;
inline constexpr std::uint64_t kDefaultCheckBufferSize = 8192;

// Length of the accepted UTF-8 sequence at `p` with `left` bytes left in
// the range, or 0 when the bytes there start no accepted sequence. Reads
// only inside the range; `left` must be at least 1.
std::size_t AcceptedSequenceLength(const unsigned char* p,
                                   std::size_t left) noexcept;

// The UTF-8 check: 0 valid, 3 invalid (logged at `level` when above 0).
int ValidateUtf8(const char* bytes, std::uint64_t length, int level) noexcept;

// koxCharsetValidate with an explicit level.
int Validate(const char* text, std::size_t length, int level) noexcept;

void Init() noexcept;
int Apply(const CharsetSettings* settings) noexcept;
int ValidateFile(const char* path) noexcept;
void SetFileBufferSizes(std::uint64_t read_size,
                        std::uint64_t check_size) noexcept;
int Convert(const char* from, char** in, std::size_t* in_left, char** out,
            std::size_t* out_left) noexcept;
int PrepareConversion(const char* from) noexcept;
char* AutoConvert(const char* text) noexcept;
const char* Guess(const char* text, std::size_t length) noexcept;
const char* GuessFromLocale() noexcept;
int ValidatePdsText(const char* key, const char* value) noexcept;
int ValidatePdsTableText(const char* key, int index,
                         const char* value) noexcept;

// ---- Test seams -----------------------------------------------------------

// Where the locale guess reads the character-type locale name; nullptr
// restores the process locale.
using LocaleNameSource = std::string (*)();
void SetLocaleNameSource(LocaleNameSource source) noexcept;

// Forgets the cached locale guess so that the next call guesses again.
void ForgetLocaleGuess() noexcept;

// The console code pages recorded when "UTF-8" was last applied (0 before).
unsigned RecordedInputCodePage() noexcept;
unsigned RecordedOutputCodePage() noexcept;
void ForgetRecordedCodePages() noexcept;

// Number of conversion handles opened so far in the process.
int ConversionHandlesOpened() noexcept;

}  // namespace kox::charset

#endif  // KOX_SRC_CHARSET_CHARSET_H_
