// The library-internal C functions of kox/internal/connect_failure.h.
#include <cstdio>

#include "kox/internal/c_boundary.h"
#include "kox/internal/connect_failure.h"

namespace {

// Leaves a null or zero-size buffer untouched; snprintf cuts longer text to fit and always ends it
// with a terminator.
void CopyText(const std::string& text, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  std::snprintf(out, size, "%s", text.c_str());
}

}  // namespace

extern "C" {

// Returns 1 and fills the buffers when the calling thread has a failed connect noted, else 0; a
// null out pointer is skipped.
int _koxLastConnectFailure(char* host, size_t host_size, int* port,
                           char* reason, size_t reason_size) {
  return kox::CBoundary("_koxLastConnectFailure", 0, 0, [&] {
    std::optional<kox::ConnectFailure> failure = kox::LastConnectFailure();
    if (!failure) return 0;
    CopyText(failure->host, host, host_size);
    CopyText(failure->reason, reason, reason_size);
    if (port != nullptr) *port = failure->port;
    return 1;
  });
}

// Clears the calling thread's note, so the call above returns 0 until another connect fails.
void _koxForgetConnectFailure(void) { kox::ForgetConnectFailure(); }

}  // extern "C"
