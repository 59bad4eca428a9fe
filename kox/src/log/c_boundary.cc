// Logging of exceptions stopped at the C boundary.
#include "log/c_boundary.h"

#include "kox/log.h"

namespace kox {

void LogBoundaryException(const char* function,
                          const std::exception* caught) noexcept {
  try {
    koxLog(0, "%s: stopped an exception at the library boundary: %s",
           function != nullptr ? function : "?",
           caught != nullptr ? caught->what() : "unknown exception");
  } catch (...) {
    // Nothing more can be said.
  }
}

}  // namespace kox
