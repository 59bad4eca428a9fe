// Twofish encryption of whole PDS payloads and of buffers as Base64 text.
#ifndef KOX_SRC_CRYPTO_PAYLOAD_H_
#define KOX_SRC_CRYPTO_PAYLOAD_H_

#include <cstdint>

#include "kox/pds.h"

namespace kox::crypto {

// A new encrypted PDS ("crdta" cipher text, "crlen" plain length), or
// nullptr.
PDS* EncryptPds(const void* key, uint64_t key_length,
                const PDS* plain) noexcept;

// A new plain PDS from an encrypted one, or nullptr: no "crdta", a "crlen"
// that is negative or larger than the cipher text, or no memory.
PDS* DecryptPds(const void* key, uint64_t key_length, PDS* encrypted) noexcept;

// Base64 text (malloc'ed) of the cipher text of the bytes, or nullptr.
char* EncryptToBase64(const void* key, uint64_t key_length, const void* bytes,
                      uint64_t length) noexcept;

// The decrypted bytes of a Base64 cipher text (malloc'ed, block padding
// included, and one NUL after it), their padded length in *length; nullptr
// for a text that is not Base64 or decodes to nothing.
uint8_t* DecryptFromBase64(const void* key, uint64_t key_length,
                           const char* text, uint64_t* length) noexcept;

}  // namespace kox::crypto

#endif  // KOX_SRC_CRYPTO_PAYLOAD_H_
