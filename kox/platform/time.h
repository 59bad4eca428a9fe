// Platform stand-in: time.
#ifndef KOX_PLATFORM_TIME_H_
#define KOX_PLATFORM_TIME_H_

namespace kox::plat {}

#endif  // KOX_PLATFORM_TIME_H_
