// Digests of whole files.
#ifndef KOX_SRC_CRYPTO_DIGEST_H_
#define KOX_SRC_CRYPTO_DIGEST_H_

#include <cstdint>

namespace kox::crypto {

// MD5 of the file's content. The byte count, with the digest written; 0 and
// a zero digest when the file cannot be opened or a read fails (an empty
// file also gives 0, with the MD5 of nothing).
uint64_t Md5File(const char* path, uint8_t digest[16]) noexcept;

// SHA-256 of the file's content as lower-case hexadecimal text: as many
// whole digit pairs as fit in size - 1 bytes, then a NUL. 65 on success;
// 0 when the file cannot be opened or read, or the digest fails.
int Sha256File(const char* path, char* buffer, uint64_t size) noexcept;

}  // namespace kox::crypto

#endif  // KOX_SRC_CRYPTO_DIGEST_H_
