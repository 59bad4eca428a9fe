// The one guard between C++ and the C functions the project exports: those
// of kox_shared, of pipekit and of the plug-ins, and the entries a host
// calls through a plug-in's tables. No exception ever crosses such a
// function: each one that can throw runs its body through CBoundary (or
// one of its shaped forms below), which turns std::bad_alloc into the
// caller's "out of memory" result and any other exception into its
// "failed" result, and logs what it caught with the function's name.
//
// Header only: it logs through the exported koxLog, so every shared object
// that links kox_shared (pipekit, plug-ins, hosts) uses the same guard.
// Not part of the public interface.
//
// In kox_shared the exported functions of a module live in its
// <module>_c.cc file, in one `extern "C" { ... }` block; the public header
// declares them with KOX_API, so the definitions repeat neither.
#ifndef KOX_INTERNAL_C_BOUNDARY_H_
#define KOX_INTERNAL_C_BOUNDARY_H_

#include <exception>
#include <new>
#include <utility>

#include "kox/log.h"

namespace kox {

// Writes the line about an exception stopped at the boundary of
// `function`; `caught` is null for one that is not a std::exception.
// Called from a catch clause; must not throw.
using BoundaryLogger = void (*)(const char* function,
                                const std::exception* caught) noexcept;

// The library's line (level 0): "<function>: stopped an exception at the
// library boundary: <what>".
inline void LogBoundaryException(const char* function,
                                 const std::exception* caught) noexcept {
  try {
    koxLog(0, "%s: stopped an exception at the library boundary: %s",
           function != nullptr ? function : "?",
           caught != nullptr ? caught->what() : "unknown exception");
  } catch (...) {
    // Nothing more can be said.
  }
}

// Runs `body`; `no_memory` when it throws std::bad_alloc, `failed` when it
// throws anything else. A plug-in that words its log lines its own way
// passes its `log`.
template <typename R, typename Body>
R CBoundary(const char* function, R no_memory, R failed, Body&& body,
            BoundaryLogger log = LogBoundaryException) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc& e) {
    log(function, &e);
    return no_memory;
  } catch (const std::exception& e) {
    log(function, &e);
    return failed;
  } catch (...) {
    log(function, nullptr);
    return failed;
  }
}

// A bus status (kox/status.h): 8 out of resources, 1 failed.
template <typename Body>
int StatusBoundary(const char* function, Body&& body,
                   BoundaryLogger log = LogBoundaryException) noexcept {
  return CBoundary<int>(function, 8, 1, std::forward<Body>(body), log);
}

// A pointer result: NULL on any exception.
template <typename T, typename Body>
T* PointerBoundary(const char* function, Body&& body,
                   BoundaryLogger log = LogBoundaryException) noexcept {
  return CBoundary<T*>(function, nullptr, nullptr, std::forward<Body>(body),
                       log);
}

// No result: the exception is logged and dropped.
template <typename Body>
void VoidBoundary(const char* function, Body&& body,
                  BoundaryLogger log = LogBoundaryException) noexcept {
  CBoundary<int>(
      function, 0, 0,
      [&]() {
        std::forward<Body>(body)();
        return 0;
      },
      log);
}

}  // namespace kox

#endif  // KOX_INTERNAL_C_BOUNDARY_H_
