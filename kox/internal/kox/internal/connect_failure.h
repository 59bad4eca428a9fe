// Why the calling thread's last connection could not be made, so that the
// project's own programs can tell their users in words. Not part of the
// public interface: the two C functions are exported from kox_shared under
// library-internal names for the project's programs linked to it.
#ifndef KOX_INTERNAL_CONNECT_FAILURE_H_
#define KOX_INTERNAL_CONNECT_FAILURE_H_

#include <stddef.h>

#include "kox/export.h"

#ifdef __cplusplus
#include <optional>
#include <string>

namespace kox {

struct ConnectFailure {
  std::string host;    // as the connect was given it, e.g. "127.0.0.1"
  int port = 0;
  std::string reason;  // in words, e.g. "connection refused"
};

// The last connect of the calling thread that failed since the thread's
// last ForgetConnectFailure (or its start); nothing when none failed.
// A connect made on another thread (an asynchronous one completed there)
// is that thread's.
std::optional<ConnectFailure> LastConnectFailure();
void ForgetConnectFailure();

}  // namespace kox

extern "C" {
#endif

// The same for programs: 1 with the host (as given to the connect), the
// port and the reason in words copied into the caller's buffers (cut to
// fit, always terminated); 0 when the calling thread's connects have not
// failed since its last _koxForgetConnectFailure. NULL buffers are
// skipped.
KOX_API int _koxLastConnectFailure(char* host, size_t host_size, int* port,
                                   char* reason, size_t reason_size);
KOX_API void _koxForgetConnectFailure(void);

#ifdef __cplusplus
}
#endif

#endif  // KOX_INTERNAL_CONNECT_FAILURE_H_
