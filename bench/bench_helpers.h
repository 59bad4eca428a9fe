// Small pieces the benchmark files share that need nothing of the library.
#ifndef KOX_BENCH_BENCH_HELPERS_H_
#define KOX_BENCH_BENCH_HELPERS_H_

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace kox::bench {

// The port the environment variable `name` names, or 0 when it is unset or
// not a port.
inline int PortFromEnv(const char* name) {
  const char* text = std::getenv(name);
  int port = 0;
  if (text == nullptr ||
      std::from_chars(text, text + std::strlen(text), port).ec != std::errc())
    return 0;
  return port > 0 && port < 65536 ? port : 0;
}

// `count` metric ids as the store makes them ("M" and 32 hexadecimal
// digits), the same ones for the same `seed`.
inline std::vector<std::string> MetricIds(int count, uint64_t seed) {
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(count));
  uint64_t x = seed;
  for (int i = 0; i < count; ++i) {
    char text[40];
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    uint64_t y = x * 0x9E3779B97F4A7C15ULL;
    std::snprintf(text, sizeof text, "M%016llX%016llX",
                  static_cast<unsigned long long>(x),
                  static_cast<unsigned long long>(y));
    ids.emplace_back(text);
  }
  return ids;
}

}  // namespace kox::bench

#endif  // KOX_BENCH_BENCH_HELPERS_H_
