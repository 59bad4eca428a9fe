// Why the calling thread's last connection could not be made, for the
// project's own programs, which link kox_static into themselves, to tell
// their users in words. Not part of the public interface and not exported
// from kox_shared.
#ifndef KOX_INTERNAL_CONNECT_FAILURE_H_
#define KOX_INTERNAL_CONNECT_FAILURE_H_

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

#endif  // KOX_INTERNAL_CONNECT_FAILURE_H_
