// Platform stand-in: sync.
#ifndef KOX_PLATFORM_SYNC_H_
#define KOX_PLATFORM_SYNC_H_

namespace kox::plat {}

#endif  // KOX_PLATFORM_SYNC_H_
