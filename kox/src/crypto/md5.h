// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104) for the other modules.
#ifndef KOX_SRC_CRYPTO_MD5_H_
#define KOX_SRC_CRYPTO_MD5_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "kox/crypto.h"

namespace kox::crypto {

using Md5Digest = std::array<uint8_t, 16>;

void Md5Init(KoxMD5Context* context) noexcept;
void Md5Update(KoxMD5Context* context, const void* bytes,
               uint64_t length) noexcept;
// Writes the digest and wipes the context.
void Md5Final(uint8_t digest[16], KoxMD5Context* context) noexcept;
void Md5Transform(uint32_t state[4], const uint8_t block[64]) noexcept;

// MD5 of one byte string in a single call.
Md5Digest Md5(const void* bytes, uint64_t length) noexcept;
inline Md5Digest Md5(std::string_view text) noexcept {
  return Md5(text.data(), text.size());
}

void HmacMd5Init(HmacMD5Context* context, const void* key,
                 uint64_t key_length) noexcept;
void HmacMd5Hash(HmacMD5Context* context, const void* message,
                 uint64_t length) noexcept;

}  // namespace kox::crypto

#endif  // KOX_SRC_CRYPTO_MD5_H_
