// Base64 and the six-word encoding for the other modules.
#ifndef KOX_SRC_CRYPTO_ENCODING_H_
#define KOX_SRC_CRYPTO_ENCODING_H_

#include <cstdint>
#include <string_view>

namespace kox::crypto {

// Bytes Base64Encode allocates for count input bytes (text, NUL and slack),
// or 0 when the size does not fit.
uint64_t Base64EncodedCapacity(uint64_t count) noexcept;

// A malloc'ed, zero-filled Base64 text of the bytes; nullptr when memory is
// short.
char* Base64EncodeAlloc(const void* bytes, uint64_t count) noexcept;

// Decodes text into out, which holds 3 * (text.size() / 4) + 1 bytes; a NUL
// follows the last byte. The byte count, or -1 for a malformed text (pad
// marks are accepted only at the end of the last group).
int32_t Base64Decode(std::string_view text, uint8_t* out) noexcept;

// RFC 1751: six words for 8 bytes, and back (1, 0, -1 or -2 as etob).
char* BytesToWords(char* out, const uint8_t bytes[8]) noexcept;
int WordsToBytes(uint8_t out[8], const char* text) noexcept;

}  // namespace kox::crypto

#endif  // KOX_SRC_CRYPTO_ENCODING_H_
