// Single-block DES with one process-wide key schedule.
//
// Key bits are numbered from the least significant bit of each key byte
// (bit 0 is 0x01 of the first byte), so a key equals the standard cipher's
// key with every byte bit-reversed and the most significant bit of each
// byte is the parity bit that the key schedule skips. The block works on
// two 32-bit halves with the usual combined S-box-and-permutation tables.
#include <cstring>

#include "crypto/cipher.h"

namespace kox::crypto {
namespace {

// clang-format off
// Permuted choice 1, 0-based.
constexpr uint8_t kPc1[56] = {
    56, 48, 40, 32, 24, 16, 8,  0,  57, 49, 41, 33, 25, 17,
    9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43, 35,
    62, 54, 46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21,
    13, 5,  60, 52, 44, 36, 28, 20, 12, 4,  27, 19, 11, 3};

// Permuted choice 2, 0-based.
constexpr uint8_t kPc2[48] = {
    13, 16, 10, 23, 0,  4,  2,  27, 14, 5,  20, 9,  22, 18, 11, 3,
    25, 7,  15, 6,  26, 19, 12, 1,  40, 51, 30, 36, 46, 54, 29, 39,
    50, 44, 32, 47, 43, 48, 38, 55, 33, 52, 45, 41, 49, 35, 28, 31};

// Cumulative left rotation of the key halves before each round.
constexpr uint8_t kTotalRotation[16] = {1,  2,  4,  6,  8,  10, 12, 14,
                                        15, 17, 19, 21, 23, 25, 27, 28};

// The eight S-boxes, row by row (row = outer bits, column = inner four).
constexpr uint8_t kSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// clang-format on

// Permutation P, 1-based: output bit i (from the most significant) is
// input bit kP[i].
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                            26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                            3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

constexpr bool SBoxRowsArePermutations() {
  for (const auto& box : kSBox) {
    for (int row = 0; row < 4; ++row) {
      unsigned seen = 0;
      for (int col = 0; col < 16; ++col) seen |= 1u << box[row * 16 + col];
      if (seen != 0xffffu) return false;
    }
  }
  return true;
}
static_assert(SBoxRowsArePermutations());

// sp[n][v]: S-box n applied to the six input bits v (first bit most
// significant), then P, in the layout the rounds keep a half in: rotated
// left by one bit.
struct SpTables {
  uint32_t sp[8][64];
  constexpr SpTables() : sp() {
    for (int n = 0; n < 8; ++n) {
      for (int v = 0; v < 64; ++v) {
        const int row = ((v >> 4) & 2) | (v & 1);
        const int col = (v >> 1) & 15;
        const uint32_t s = kSBox[n][row * 16 + col];
        // Before P the four output bits sit at bits 4n+1..4n+4 (1-based
        // from the most significant).
        const uint32_t pre = s << (28 - 4 * n);
        uint32_t post = 0;
        for (int i = 0; i < 32; ++i) {
          if ((pre >> (32 - kP[i])) & 1u) post |= 1u << (31 - i);
        }
        sp[n][v] = (post << 1) | (post >> 31);
      }
    }
  }
};
constexpr SpTables kSp;

// The process schedule: two working words per round.
uint32_t g_schedule[32];

inline uint32_t LoadBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Two 24-bit subkey words into the working form the rounds use.
void ToWorkingForm(const uint32_t raw[32], uint32_t working[32]) {
  for (int i = 0; i < 32; i += 2) {
    const uint32_t r0 = raw[i];
    const uint32_t r1 = raw[i + 1];
    working[i] = (r0 & 0xfc0000u) << 6 | (r0 & 0xfc0u) << 10 |
                 (r1 & 0xfc0000u) >> 10 | (r1 & 0xfc0u) >> 6;
    working[i + 1] = (r0 & 0x3f000u) << 12 | (r0 & 0x3fu) << 16 |
                     (r1 & 0x3f000u) >> 4 | (r1 & 0x3fu);
  }
}

}  // namespace

void DesKey(const uint8_t key[8], int mode) noexcept {
  uint8_t pc1m[56];
  for (int j = 0; j < 56; ++j) {
    const int bit = kPc1[j];
    pc1m[j] = (key[bit >> 3] >> (bit & 7)) & 1u;
  }
  uint32_t raw[32] = {};
  uint8_t pcr[56];
  for (int i = 0; i < 16; ++i) {
    const int m = mode == KOX_DES_DECRYPT ? (15 - i) * 2 : i * 2;
    for (int j = 0; j < 56; ++j) {
      // Each 28-bit half rotates on its own.
      const int half = j < 28 ? 0 : 28;
      pcr[j] = pc1m[half + (j - half + kTotalRotation[i]) % 28];
    }
    for (int j = 0; j < 24; ++j) {
      if (pcr[kPc2[j]]) raw[m] |= 0x800000u >> j;
      if (pcr[kPc2[j + 24]]) raw[m + 1] |= 0x800000u >> j;
    }
  }
  ToWorkingForm(raw, g_schedule);
  Wipe(pc1m, sizeof pc1m);
  Wipe(pcr, sizeof pcr);
  Wipe(raw, sizeof raw);
}

void DesUseKey(const uint32_t schedule[32]) noexcept {
  std::memcpy(g_schedule, schedule, sizeof g_schedule);
}

void DesCopyKey(uint32_t schedule[32]) noexcept {
  std::memcpy(schedule, g_schedule, sizeof g_schedule);
}

void DesBlock(const uint8_t in[8], uint8_t out[8]) noexcept {
  uint32_t left = LoadBe32(in);
  uint32_t right = LoadBe32(in + 4);
  uint32_t work;

  // Initial permutation, as a sequence of bit-group swaps.
  work = ((left >> 4) ^ right) & 0x0f0f0f0fu;
  right ^= work;
  left ^= work << 4;
  work = ((left >> 16) ^ right) & 0x0000ffffu;
  right ^= work;
  left ^= work << 16;
  work = ((right >> 2) ^ left) & 0x33333333u;
  left ^= work;
  right ^= work << 2;
  work = ((right >> 8) ^ left) & 0x00ff00ffu;
  left ^= work;
  right ^= work << 8;
  right = (right << 1) | (right >> 31);
  work = (left ^ right) & 0xaaaaaaaau;
  left ^= work;
  right ^= work;
  left = (left << 1) | (left >> 31);

  const uint32_t* keys = g_schedule;
  const auto& sp = kSp.sp;
  auto round = [&](uint32_t& target, uint32_t source) {
    uint32_t w = (source << 28) | (source >> 4);
    w ^= *keys++;
    uint32_t f = sp[6][w & 0x3f] | sp[4][(w >> 8) & 0x3f] |
                 sp[2][(w >> 16) & 0x3f] | sp[0][(w >> 24) & 0x3f];
    w = source ^ *keys++;
    f |= sp[7][w & 0x3f] | sp[5][(w >> 8) & 0x3f] | sp[3][(w >> 16) & 0x3f] |
         sp[1][(w >> 24) & 0x3f];
    target ^= f;
  };
  for (int r = 0; r < 8; ++r) {
    round(left, right);
    round(right, left);
  }

  // Swap and final permutation.
  right = (right << 31) | (right >> 1);
  work = (left ^ right) & 0xaaaaaaaau;
  left ^= work;
  right ^= work;
  left = (left << 31) | (left >> 1);
  work = ((left >> 8) ^ right) & 0x00ff00ffu;
  right ^= work;
  left ^= work << 8;
  work = ((left >> 2) ^ right) & 0x33333333u;
  right ^= work;
  left ^= work << 2;
  work = ((right >> 16) ^ left) & 0x0000ffffu;
  left ^= work;
  right ^= work << 16;
  work = ((right >> 4) ^ left) & 0x0f0f0f0fu;
  left ^= work;
  right ^= work << 4;

  StoreBe32(out, right);
  StoreBe32(out + 4, left);
}

}  // namespace kox::crypto
