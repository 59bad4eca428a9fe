// Platform stand-in: the two host-name questions of the configuration-item
// layer that the resolver of net.h does not answer.
#ifndef KOX_PLATFORM_HOST_NAMES_H_
#define KOX_PLATFORM_HOST_NAMES_H_

#include <cstddef>

namespace kox::plat {

// True when `text` is a numeric IPv4 or IPv6 address (dotted quad or the
// IPv6 text form, no scope suffix). The resolver does not mark its results
// as numeric, so callers ask this of the text they resolved.
bool IsNumericAddress(const char* text);

// The host name registered for a socket address (a reverse lookup that
// must find a name: a numeric text is not an answer). 0 with the name in
// `out` (cut to `size`), else non-zero with `out` empty.
int NameOfAddress(const void* address, char* out, std::size_t size);

}  // namespace kox::plat

#endif  // KOX_PLATFORM_HOST_NAMES_H_
