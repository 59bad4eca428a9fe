// MD5-crypt ("$1$") password hashes.
#ifndef KOX_SRC_CRYPTO_PASSWORD_H_
#define KOX_SRC_CRYPTO_PASSWORD_H_

#include <string>
#include <string_view>

namespace kox::crypto {

// The "$1$" hash of a password under the salt of setting: "$1$" and a salt,
// or a bare salt; at most 8 salt characters, ending early at '$'. Each call
// returns its own result, so threads never share it.
std::string CryptMd5(std::string_view password, std::string_view setting);

// A hash under a fresh salt.
std::string NewPasswordHash(std::string_view password);

// True when hashing password with the salt of stored reproduces stored.
bool CheckPasswordHash(std::string_view stored, std::string_view password);

}  // namespace kox::crypto

#endif  // KOX_SRC_CRYPTO_PASSWORD_H_
