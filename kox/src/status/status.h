// Status texts for internal callers (tracing, reply logging).
#ifndef KOX_SRC_STATUS_STATUS_H_
#define KOX_SRC_STATUS_STATUS_H_

#include <cstdint>

namespace kox {

// Same text and bound as koxError2Txt.
const char* StatusText(int32_t status) noexcept;

}  // namespace kox

#endif  // KOX_SRC_STATUS_STATUS_H_
