// Platform stand-in: fs.
#ifndef KOX_PLATFORM_FS_H_
#define KOX_PLATFORM_FS_H_

namespace kox::plat {}

#endif  // KOX_PLATFORM_FS_H_
