// The digest that proves a shutdown request ("secid") and the message
// authentication functions that fit the library's MAC hooks.
//
// The digest key (256 bytes) is the library's key walk (koxScramble) for
// the digest seed, built for each digest and wiped as soon as the HMAC-MD5
// set-up holds it. The MAC key (64 bytes) is walked out of the MAC key
// table from its start position: each key byte is the table byte at the
// position, which then advances by that byte's value, modulo the table's
// size. Neither key nor digest is ever logged; digests are compared in
// constant time.
//
// Thread-safety: Digest and AddDigestElement use only their own set-up and
// may run on any thread. MacInit, MacAdd and MacVerify share one set-up:
// they must not run concurrently with each other.
#ifndef KOX_KOXBOSS_AUTH_H_
#define KOX_KOXBOSS_AUTH_H_

#include <cstddef>
#include <cstdint>

#include "kox/crypto.h"
#include "kox/frame.h"
#include "kox/pds.h"
#include "settings.h"

namespace kox::boss {

inline constexpr std::size_t kDigestKeySize = 256;
inline constexpr std::size_t kMacKeySize = 64;
inline constexpr std::size_t kDigestSize = 16;

// Fills `length` bytes of `buffer` with the key walked out of `table` from
// `start` (taken modulo the table's size).
void WalkKey(const MacTable& table, int start, std::uint8_t* buffer,
             std::size_t length);

// true when the 16 bytes at a and b are equal; the time taken does not
// depend on where they differ.
bool DigestsEqual(const std::uint8_t* a, const std::uint8_t* b);

class Auth {
 public:
  explicit Auth(const AuthKeys& keys);
  ~Auth();
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // HMAC-MD5 of `length` bytes under the digest key.
  void Digest(const void* data, std::size_t length,
              std::uint8_t out[kDigestSize]) const;

  // Stores the digest of the data under `name` as a 16-byte PDS_VOID;
  // the put's result.
  int AddDigestElement(PDS* pds, const char* name, const void* data,
                       std::size_t length) const;

  // 0 valid, 3 name or data missing or a wrong digest element, otherwise
  // from MacVerify: 4 neither digest nor "mac", 14 an invalid "mac".
  int IdVerify(KoxMessage* message, const char* name, const void* data,
               std::size_t length);

  // Keys the MAC set-up; 1.
  int MacInit();
  // Puts "mac" (16 zero bytes, then the MAC of the PDS's bytes); 1, or 0
  // when the PDS cannot take the element.
  int MacAdd(PDS* pds);
  // 1 a valid "mac" from an acceptable sender ("frm"), 0 no "mac", -1
  // invalid. The header keeps the zeroed "mac".
  int MacVerify(KoxMessage* message);

 private:
  AuthKeys keys_;
  HmacMD5Context mac_;
  bool mac_ready_ = false;
};

}  // namespace kox::boss

#endif  // KOX_KOXBOSS_AUTH_H_
