// Requests and replies for the library's own modules. The exported calls
// are in kox/request.h; these are the same operations without the C
// boundary, with the results documented there.
#ifndef KOX_SRC_REQUEST_REQUEST_H_
#define KOX_SRC_REQUEST_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <new>

#include "kox/pds.h"
#include "kox/session.h"

namespace kox {

// Seconds every session opener and name look-up connects within.
inline constexpr int kConnectSeconds = 15;
// Seconds a cached name stays valid.
inline constexpr int64_t kNameCacheSeconds = 5;

// koxSessionRequest: sends `cmd`, waits `timeout` seconds for the reply and
// retries once after a TLS reconnect (status 22) or a new login (6, 13,
// 16). The reply's status, 2 for no valid reply, or the send result.
int SessionRequest(KoxSession* session, const char* cmd, PDS* args, PDS** out,
                   int timeout);

// koxRequestWithAddress (address NULL: koxRequest).
int RequestWithAddress(const char* address, const char* host, int port,
                       const char* cmd, PDS* args, PDS** out, int timeout);

// koxNamedRequest and koxNamedSession.
int NamedRequest(const char* address, const char* cmd, PDS* args, PDS** out,
                 int timeout);
KoxSession* NamedSession(const char* address);

// A new session connected to host:port within kConnectSeconds; NULL (with
// the opener's log line) when it cannot be made or connected.
KoxSession* ConnectedSession(const char* host, int port);

// koxGetNameToIp.
int GetNameToIp(const char* name, char* ip, std::size_t size, int* port);

// Forgets the cached name look-up.
void InvalidateNameCache();

// Runs `body` for a C entry point: a status, with exceptions turned into
// 8 (memory) or 1.
template <typename Body>
int StatusGuard(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return 8;
  } catch (...) {
    return 1;
  }
}

}  // namespace kox

#endif  // KOX_SRC_REQUEST_REQUEST_H_
