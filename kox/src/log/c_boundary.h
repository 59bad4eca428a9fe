// The one guard between the library's C++ inside and its exported C
// functions. No exception ever crosses an exported function: each one that
// can throw runs its body through CBoundary (or its status form), which
// turns std::bad_alloc into the caller's "out of memory" result and any
// other exception into its "failed" result, and logs what it caught with
// the exported function's name.
//
// The exported functions of a module live in its <module>_c.cc file, in
// one `extern "C" { ... }` block; the public header declares them with
// KOX_API, so the definitions repeat neither.
#ifndef KOX_SRC_LOG_C_BOUNDARY_H_
#define KOX_SRC_LOG_C_BOUNDARY_H_

#include <exception>
#include <new>
#include <utility>

namespace kox {

// Logs (level 0) the exception that reached the boundary of `function`.
// Safe to call from a catch clause; never throws.
void LogBoundaryException(const char* function,
                          const std::exception* caught) noexcept;

// Runs `body`; `no_memory` when it throws std::bad_alloc, `failed` when it
// throws anything else.
template <typename R, typename Body>
R CBoundary(const char* function, R no_memory, R failed,
            Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc& e) {
    LogBoundaryException(function, &e);
    return no_memory;
  } catch (const std::exception& e) {
    LogBoundaryException(function, &e);
    return failed;
  } catch (...) {
    LogBoundaryException(function, nullptr);
    return failed;
  }
}

// A bus status (kox/status.h): 8 out of resources, 1 failed.
template <typename Body>
int StatusBoundary(const char* function, Body&& body) noexcept {
  return CBoundary<int>(function, 8, 1, std::forward<Body>(body));
}

// A pointer result: NULL on any exception.
template <typename T, typename Body>
T* PointerBoundary(const char* function, Body&& body) noexcept {
  return CBoundary<T*>(function, nullptr, nullptr, std::forward<Body>(body));
}

// No result: the exception is logged and dropped.
template <typename Body>
void VoidBoundary(const char* function, Body&& body) noexcept {
  CBoundary<int>(function, 0, 0, [&]() {
    std::forward<Body>(body)();
    return 0;
  });
}

}  // namespace kox

#endif  // KOX_SRC_LOG_C_BOUNDARY_H_
