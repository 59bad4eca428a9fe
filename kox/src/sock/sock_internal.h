// Helpers that the socket layer's own files share (the connection, its
// connect, listen and accept, reads and writes). Nothing above the socket
// layer uses them.
#ifndef KOX_SRC_SOCK_SOCK_INTERNAL_H_
#define KOX_SRC_SOCK_SOCK_INTERNAL_H_

#include <atomic>
#include <cstring>
#include <string>

#include "client/client.h"

namespace kox::sock_internal {

// The log level of the socket layer's lines (koxTraceLevel flag 4).
inline int SocketLogLevel() { return ClientState().socket_log_level; }

// The process's count of socket() calls that failed in a row.
inline void CountSocketFailure() {
  ClientState().socket_failures.fetch_add(1, std::memory_order_relaxed);
}
inline void CountSocketSuccess() {
  ClientState().socket_failures.store(0, std::memory_order_relaxed);
}

// Cuts an IPv6 scope ("%eth0") off a numeric host.
inline void CutScope(char* host) {
  char* percent = std::strchr(host, '%');
  if (percent != nullptr) *percent = '\0';
}

inline std::string PortText(int port) { return std::to_string(port); }

// True for a port a socket address can hold. The resolver takes a larger
// number modulo 65536, which would connect or listen somewhere else.
inline bool PortInRange(int port) { return port >= 0 && port <= 65535; }

}  // namespace kox::sock_internal

#endif  // KOX_SRC_SOCK_SOCK_INTERNAL_H_
