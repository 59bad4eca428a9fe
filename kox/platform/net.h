// Platform stand-in: net.
#ifndef KOX_PLATFORM_NET_H_
#define KOX_PLATFORM_NET_H_

namespace kox::plat {}

#endif  // KOX_PLATFORM_NET_H_
