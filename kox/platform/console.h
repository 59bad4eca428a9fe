// Platform stand-in: console.
#ifndef KOX_PLATFORM_CONSOLE_H_
#define KOX_PLATFORM_CONSOLE_H_

namespace kox::plat {}

#endif  // KOX_PLATFORM_CONSOLE_H_
