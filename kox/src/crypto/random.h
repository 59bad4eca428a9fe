// The library's random generator (process-wide state, unguarded).
#ifndef KOX_SRC_CRYPTO_RANDOM_H_
#define KOX_SRC_CRYPTO_RANDOM_H_

#include <cstdint>

namespace kox::crypto {

uint32_t RandomNext() noexcept;
uint32_t RandomSeed(uint32_t seed) noexcept;

// Test hook: back to the state the process starts with.
void RandomResetForTesting() noexcept;

}  // namespace kox::crypto

#endif  // KOX_SRC_CRYPTO_RANDOM_H_
