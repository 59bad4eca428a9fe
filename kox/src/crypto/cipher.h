// Twofish and DES for the other modules.
#ifndef KOX_SRC_CRYPTO_CIPHER_H_
#define KOX_SRC_CRYPTO_CIPHER_H_

#include <cstddef>
#include <cstdint>

#include "kox/crypto.h"

namespace kox::crypto {

// Keys a Twofish context (0, or the cipher's non-zero error code). Keys of
// 16 or 32 bytes are used as they are, others folded to their MD5 digest.
int TwofishKey(TwofishContext* context, const void* key,
               uint64_t key_length) noexcept;

// Block-by-block encryption / decryption, the last block zero-padded; out
// holds length rounded up to 16 and may equal in. The bytes written (0 on
// failure or for length 0).
uint64_t TwofishEncryptBlocks(const TwofishContext& context, void* out,
                              const void* in, uint64_t length) noexcept;
uint64_t TwofishDecryptBlocks(const TwofishContext& context, void* out,
                              const void* in, uint64_t length) noexcept;

// Length rounded up to whole 16-byte blocks.
constexpr uint64_t RoundUpToBlock(uint64_t length) {
  return (length + 15) / 16 * 16;
}

// DES with the process-wide schedule.
void DesKey(const uint8_t key[8], int mode) noexcept;
void DesUseKey(const uint32_t schedule[32]) noexcept;
void DesCopyKey(uint32_t schedule[32]) noexcept;
void DesBlock(const uint8_t in[8], uint8_t out[8]) noexcept;

// Overwrites memory that held key material, in a way the compiler keeps.
void Wipe(void* bytes, size_t length) noexcept;

}  // namespace kox::crypto

#endif  // KOX_SRC_CRYPTO_CIPHER_H_
