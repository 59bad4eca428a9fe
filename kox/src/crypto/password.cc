// Password hashes in the published MD5-crypt scheme ("$1$").
#include "crypto/password.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "crypto/cipher.h"
#include "crypto/md5.h"
#include "platform/platform.h"

namespace kox::crypto {
namespace {

constexpr std::string_view kMagic = "$1$";
// A setting supplies at most this many salt characters; NewPasswordHash also draws exactly this
// many.
constexpr size_t kMaxSalt = 8;

// The traditional crypt alphabet.
constexpr char kCryptAlphabet[] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A value that differs between processes running at the same time.
uint32_t ProcessIdentity() {
  return static_cast<uint32_t>(plat::CurrentProcessId());
}

// Emits six bits at a time, lowest first. For example, value 65 with 2 characters gives
// alphabet[1] twice, "//".
void Append64(std::string* out, uint32_t value, int characters) {
  for (int i = 0; i < characters; ++i) {
    out->push_back(kCryptAlphabet[value & 0x3f]);
    value >>= 6;
  }
}

std::string_view SaltOf(std::string_view setting) {
  // The cut to 8 characters happens before the search for '$', so "$1$abc$xyz" gives "abc". A
  // setting without the magic is taken whole as the salt.
  if (setting.starts_with(kMagic)) setting.remove_prefix(kMagic.size());
  setting = setting.substr(0, std::min(setting.size(), kMaxSalt));
  const size_t end = setting.find('$');
  if (end != std::string_view::npos) setting = setting.substr(0, end);
  return setting;
}

class Hasher {
 public:
  Hasher() { Md5Init(&context_); }
  // Md5Final already wipes the context; this destructor covers a Hasher dropped before Finish.
  ~Hasher() { Wipe(&context_, sizeof context_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Add(std::string_view text) {
    Md5Update(&context_, text.data(), text.size());
  }
  void Add(const uint8_t* bytes, size_t length) {
    Md5Update(&context_, bytes, length);
  }
  void Finish(uint8_t digest[16]) { Md5Final(digest, &context_); }

 private:
  KoxMD5Context context_;
};

}  // namespace

std::string CryptMd5(std::string_view password, std::string_view setting) {
  const std::string_view salt = SaltOf(setting);
  uint8_t final[16];

  Hasher a;
  a.Add(password);
  a.Add(kMagic);
  a.Add(salt);
  {
    Hasher b;
    b.Add(password);
    b.Add(salt);
    b.Add(password);
    b.Finish(final);
  }
  // Adds one copy of the 16-byte digest per 16 password characters, cut to fit: 20 characters add
  // 16 bytes, then 4.
  for (size_t left = password.size(); left > 0;
       left -= std::min<size_t>(left, 16))
    a.Add(final, std::min<size_t>(left, 16));
  // final is all zeros from here on, so each one-byte Add of it below adds a zero byte.
  Wipe(final, sizeof final);
  // Adds one byte per bit of the password length, low bit first. Length 5 (binary 101) adds a
  // zero, the first character, then a zero; an empty password adds nothing.
  for (size_t bits = password.size(); bits != 0; bits >>= 1) {
    if (bits & 1)
      a.Add(final, 1);
    else
      a.Add(password.substr(0, 1));
  }
  a.Finish(final);

  // Odd rounds start with the password and end with the digest, even rounds the reverse. The salt
  // is left out when round is a multiple of 3, and the password when it is a multiple of 7.
  for (int round = 0; round < 1000; ++round) {
    Hasher c;
    if (round & 1)
      c.Add(password);
    else
      c.Add(final, 16);
    if (round % 3 != 0) c.Add(salt);
    if (round % 7 != 0) c.Add(password);
    if (round & 1)
      c.Add(final, 16);
    else
      c.Add(password);
    c.Finish(final);
  }

  std::string out;
  out.reserve(kMagic.size() + salt.size() + 1 + 22);
  out.append(kMagic).append(salt).push_back('$');
  // Five triples at four characters each, plus byte 11 in two characters, give the 22 characters
  // reserved above.
  constexpr int kTriples[5][3] = {
      {0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
  for (const auto& t : kTriples) {
    Append64(&out,
             static_cast<uint32_t>(final[t[0]]) << 16 |
                 static_cast<uint32_t>(final[t[1]]) << 8 | final[t[2]],
             4);
  }
  Append64(&out, final[11], 2);
  Wipe(final, sizeof final);
  return out;
}

std::string NewPasswordHash(std::string_view password) {
  // The salt only has to differ between hashes, not be secret.
  uint8_t seed[16] = {};
  // Bytes 4 to 7 of the seed stay zero.
  const auto now = static_cast<uint32_t>(plat::Now());
  const auto pid = static_cast<uint32_t>(ProcessIdentity());
  const auto ticks = static_cast<uint32_t>(std::clock());
  for (int i = 0; i < 4; ++i) {
    seed[i] = static_cast<uint8_t>(now >> (8 * i));
    seed[8 + i] = static_cast<uint8_t>(pid >> (8 * i));
    seed[12 + i] = static_cast<uint8_t>(ticks >> (8 * i));
  }
  const Md5Digest digest = Md5(seed, sizeof seed);
  std::string setting(kMagic);
  for (size_t k = 0; k < kMaxSalt; ++k)
    setting.push_back(kCryptAlphabet[digest[k] & 0x3f]);
  return CryptMd5(password, setting);
}

bool CheckPasswordHash(std::string_view stored, std::string_view password) {
  // This works because SaltOf reads the salt back out of a full stored hash. A stored value that
  // does not start with "$1$" never matches, since the result always begins with it.
  return CryptMd5(password, stored) == stored;
}

}  // namespace kox::crypto
