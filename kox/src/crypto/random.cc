// The library's random generator: an additive lagged sequence of 57 words
// (x(n) = x(n - 57) + x(n - 7)) mixed with an increment sum and a rotating
// word. Not for keys: nothing secret may come from it.
#include "crypto/random.h"

#include "kox/crypto.h"

// Before any seeding: word 0 is 1, every other word 0.
extern "C" {
KOX_API uint32_t randBits[64] = {1};
}

namespace kox::crypto {
namespace {

constexpr int kRing = 57;
constexpr int kLag = 7;
constexpr int kIncrement = 61;
constexpr int kIncrementSum = 62;
constexpr int kRotating = 63;

// Ring position of the next step. Like randBits, process-wide and
// unguarded: callers serialise.
int32_t g_step_index = 0;

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One step at ring position *index; leaves *index at the next position.
uint32_t Step(int32_t* index) {
  int32_t i = *index;
  if (i >= kRing || i < 0) i = 0;
  const int32_t j = i < kLag ? i + (kRing - kLag) : i - kLag;
  randBits[i] += randBits[j];
  randBits[kIncrementSum] += randBits[kIncrement];
  randBits[kRotating] = Rotl(randBits[kRotating], 9) + 0x6F4ED7D0u;
  *index = i + 1;
  return (randBits[i] ^ randBits[kRotating]) + randBits[kIncrementSum];
}

}  // namespace

uint32_t RandomNext() noexcept { return Step(&g_step_index); }

uint32_t RandomSeed(uint32_t seed) noexcept {
  uint32_t v = seed;
  bool any_odd = false;
  for (uint32_t& word : randBits) {
    word = v;
    any_odd = any_odd || (v & 1u) != 0;
    v = Rotl(v, 11) + 0x12345678u;
  }
  if (!any_odd) randBits[0] += 1;
  int32_t index = 0;
  for (int n = 0; n < 1000; ++n) Step(&index);
  randBits[kRotating] = Step(&index);
  randBits[kIncrementSum] = Step(&index);
  randBits[kIncrement] = Step(&index) | 1u;
  g_step_index = index;
  return randBits[kIncrement];
}

void RandomResetForTesting() noexcept {
  for (uint32_t& word : randBits) word = 0;
  randBits[0] = 1;
  g_step_index = 0;
}

}  // namespace kox::crypto
