// The console control trap of probe processes.
#include <atomic>

#include "kox/log.h"
#include "netid/netid.h"
#include "platform/console.h"

namespace kox {
namespace {

using TrapFunction = void (*)(int control);

std::atomic<TrapFunction> g_trap{nullptr};

// Runs on the platform's control thread. Interrupt, break and close go to
// the caller's function; anything above (logoff, shutdown) is not ours to
// handle, so the signal takes its default course.
bool ForwardControl(int control) {
  if (control > plat::kControlClose) return false;
  const TrapFunction fn = g_trap.load();
  if (fn == nullptr) return false;
  fn(control);
  return true;
}

}  // namespace

void SetTrapHandler(void (*fn)(int control)) {
  if (fn == nullptr) return;
  g_trap.store(fn);
  if (!plat::SetConsoleControlHandler(ForwardControl)) {
    koxLog(0, "koxSetTrapHandler - console control events cannot be caught");
  }
}

}  // namespace kox
