// The one layer between the library and the operating system.
//
// Everything the library needs from the host (clock, threads and locks,
// events, sockets, console, files) is reached through the small
// interfaces declared in the headers included here, named by what the
// library needs; dynamic loading (library.h) and service control
// (child_process.h, owner_files.h, service_bus.h) are libraries of their
// own for the programs that need them. Only files in this folder include
// operating-system headers such as <sys/socket.h>, <pthread.h>, <poll.h>
// or <dlfcn.h>.
#ifndef KOX_PLATFORM_PLATFORM_H_
#define KOX_PLATFORM_PLATFORM_H_

#include "platform/time.h"
#include "platform/sync.h"
#include "platform/net.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/host_names.h"

#endif  // KOX_PLATFORM_PLATFORM_H_
