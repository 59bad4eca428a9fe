/*
 * Computes MD5 digests incrementally, with HMAC-MD5 built on top. Md5Init sets the chaining state
 * and a zero bit count. Md5Update buffers input and feeds each complete 64-byte block to
 * Md5Transform. Md5Final appends padding and the bit length, writes the state out
 * least-significant byte first, and wipes the context. Md5 runs those three calls over one buffer.
 * HmacMd5Init turns a key into the two pad blocks kept in the context; HmacMd5Hash can then be
 * called for each message and runs an inner and an outer MD5 with them.
 */
#include "crypto/md5.h"

#include <cstring>

namespace kox::crypto {
namespace {

// Words travel least-significant byte first.
inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Callers pass only shifts between 4 and 23, so neither shift here reaches 32.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
  return (x & y) | (~x & z);
}
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
  return (x & z) | (y & ~z);
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The sine-derived constants T[1..64].
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Per round: the shift amounts, and the message word of step k is
// (start + k * stride) mod 16.
constexpr int kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
// Example: in the second round, step 3 takes word (1 + 3 * 5) mod 16 = 0; in the last round, step
// 2 takes (0 + 2 * 7) mod 16 = 14.
constexpr int kStart[4] = {0, 1, 5, 0};
constexpr int kStride[4] = {1, 5, 3, 7};

constexpr uint8_t kPadding[64] = {0x80};

}  // namespace

void Md5Init(KoxMD5Context* context) noexcept {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count[0] = 0;
  context->count[1] = 0;
}

void Md5Transform(uint32_t state[4], const uint8_t block[64]) noexcept {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int step = 0; step < 64; ++step) {
    const int round = step / 16;
    uint32_t f;
    switch (round) {
      case 0:
        f = F(b, c, d);
        break;
      case 1:
        f = G(b, c, d);
        break;
      case 2:
        f = H(b, c, d);
        break;
      default:
        f = I(b, c, d);
        break;
    }
    const int k = (kStart[round] + (step % 16) * kStride[round]) % 16;
    const uint32_t sum = a + f + x[k] + kT[step];
    // The registers move one place each step. b is assigned last, so c receives the old b and the
    // rotated sum is added to that same old b.
    a = d;
    d = c;
    c = b;
    b = b + Rotl(sum, kShift[round][step % 4]);
  }
  // Adding the working registers back into the state chains this block onto the blocks before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  std::memset(x, 0, sizeof x);
}

void Md5Update(KoxMD5Context* context, const void* bytes,
               uint64_t length) noexcept {
  if (length == 0) return;
  const auto* input = static_cast<const uint8_t*>(bytes);
  // count holds the message length in bits across two 32-bit words, so this gives the number of
  // bytes already waiting in buffer.
  uint32_t index = (context->count[0] >> 3) & 0x3f;
  const auto low_bits = static_cast<uint32_t>(length << 3);
  context->count[0] += low_bits;
  // A wrap of the low word carries into the high word; length >> 29 then adds the bits of length
  // << 3 that do not fit in 32.
  if (context->count[0] < low_bits) ++context->count[1];
  context->count[1] += static_cast<uint32_t>(length >> 29);

  const uint32_t part = 64 - index;
  uint64_t i = 0;
  // Example: with 10 bytes buffered and length 100, part is 54. The buffer is completed and
  // transformed, the loop finds no further whole block (54 + 63 is not below 100), and the last 46
  // bytes are buffered at index 0.
  if (length >= part) {
    std::memcpy(context->buffer + index, input, part);
    Md5Transform(context->state, context->buffer);
    for (i = part; i + 63 < length; i += 64)
      Md5Transform(context->state, input + i);
    index = 0;
  }
  if (length > i) std::memcpy(context->buffer + index, input + i, length - i);
}

void Md5Final(uint8_t digest[16], KoxMD5Context* context) noexcept {
  uint8_t bits[8];
  // The bit count is captured before padding, because the two Update calls below raise it.
  StoreLe32(bits, context->count[0]);
  StoreLe32(bits + 4, context->count[1]);
  const uint32_t index = (context->count[0] >> 3) & 0x3f;
  // Padding brings index to 56 so that the 8 length bytes end a block. At index 60 the pad is 60
  // bytes, giving 120 + 8 = 128 bytes, two blocks.
  const uint32_t pad_length = index < 56 ? 56 - index : 120 - index;
  Md5Update(context, kPadding, pad_length);
  Md5Update(context, bits, 8);
  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, context->state[i]);
  std::memset(context, 0, sizeof *context);
}

Md5Digest Md5(const void* bytes, uint64_t length) noexcept {
  KoxMD5Context context;
  Md5Init(&context);
  Md5Update(&context, bytes, length);
  Md5Digest digest;
  Md5Final(digest.data(), &context);
  return digest;
}

void HmacMd5Init(HmacMD5Context* context, const void* key,
                 uint64_t key_length) noexcept {
  Md5Digest hashed_key;
  // A key longer than the 64-byte block is replaced by its 16-byte MD5.
  if (key_length > 64) {
    hashed_key = Md5(key, key_length);
    key = hashed_key.data();
    key_length = hashed_key.size();
  }
  std::memset(context->ipad, 0, sizeof context->ipad);
  std::memset(context->opad, 0, sizeof context->opad);
  // A shorter key is left zero-filled out to 64 bytes before both pads are XORed.
  if (key_length > 0) {
    std::memcpy(context->ipad, key, key_length);
    std::memcpy(context->opad, key, key_length);
  }
  for (int i = 0; i < 64; ++i) {
    context->ipad[i] ^= 0x36;
    context->opad[i] ^= 0x5c;
  }
  std::memset(hashed_key.data(), 0, hashed_key.size());
}

void HmacMd5Hash(HmacMD5Context* context, const void* message,
                 uint64_t length) noexcept {
  // digest first holds the inner hash and is then overwritten by the outer one. ipad and opad are
  // left untouched, so one key set-up serves many messages.
  Md5Init(&context->md5);
  Md5Update(&context->md5, context->ipad, 64);
  Md5Update(&context->md5, message, length);
  Md5Final(context->digest, &context->md5);
  Md5Init(&context->md5);
  Md5Update(&context->md5, context->opad, 64);
  Md5Update(&context->md5, context->digest, 16);
  Md5Final(context->digest, &context->md5);
}

}  // namespace kox::crypto
