// Platform stand-in: console code pages, the process locale and console
// control events from signals.
#include "platform/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

namespace kox::plat {
namespace {

std::atomic<unsigned> g_input_code_page{0};
std::atomic<unsigned> g_output_code_page{0};

// Console control: the signal handler only writes the signal's number into
// a pipe (async-signal-safe); a thread of its own reads the pipe and runs
// the handler, so the handler may lock, allocate and log.
constexpr int kControlSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<ConsoleControlHandler> g_control_handler{nullptr};
std::atomic<int> g_control_pipe_write{-1};
std::mutex g_control_mu;  // guards the start of the thread
bool g_control_thread_started = false;

int ControlOfSignal(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return kControlInterrupt;
    case SIGQUIT:
      return kControlBreak;
    case SIGHUP:
      return kControlClose;
    default:
      return kControlShutdown;
  }
}

void OnControlSignal(int signal_number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  // A full pipe drops the event: a hundred thousand are waiting already.
  [[maybe_unused]] ssize_t n = ::write(g_control_pipe_write.load(), &byte, 1);
  errno = saved;
}

void ControlSignalSet(sigset_t* set) {
  sigemptyset(set);
  for (int s : kControlSignals) sigaddset(set, s);
}

// The signal's default disposition, then the signal again; for the four
// control signals that ends the process.
void RaiseWithDefault(int signal_number) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
}

void ControlLoop(int read_fd) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    const int signal_number = byte;
    const ConsoleControlHandler handler = g_control_handler.load();
    const bool handled =
        handler != nullptr && handler(ControlOfSignal(signal_number));
    if (!handled) RaiseWithDefault(signal_number);
  }
}

// Makes the pipe and starts the thread, once; false when either fails.
bool StartControlThread() {
  std::lock_guard lock(g_control_mu);
  if (g_control_thread_started) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  // The thread inherits a mask that blocks the control signals, so their
  // handler never runs on it.
  sigset_t block;
  sigset_t old;
  ControlSignalSet(&block);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  bool started = true;
  try {
    std::thread(ControlLoop, fds[0]).detach();
  } catch (const std::exception&) {
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  g_control_pipe_write.store(fds[1]);
  g_control_thread_started = true;
  return true;
}

}  // namespace

unsigned ConsoleInputCodePage() { return g_input_code_page.load(); }

unsigned ConsoleOutputCodePage() { return g_output_code_page.load(); }

bool SetConsoleInputCodePage(unsigned code_page) {
  g_input_code_page.store(code_page);
  return true;
}

bool SetConsoleOutputCodePage(unsigned code_page) {
  g_output_code_page.store(code_page);
  return true;
}

namespace {

// Every category from the user's default ("" asks the environment) but the
// numeric one, which is "C": one call that does not load the numeric
// category's files only to drop them.
constexpr char kUserLocaleNumericC[] =
    "LC_CTYPE=;LC_NUMERIC=C;LC_TIME=;LC_COLLATE=;LC_MONETARY=;LC_MESSAGES=;"
    "LC_PAPER=;LC_NAME=;LC_ADDRESS=;LC_TELEPHONE=;LC_MEASUREMENT=;"
    "LC_IDENTIFICATION=";

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

void UseUserLocale() {
  // Setting all categories at once fails as a whole when one locale cannot
  // be loaded. The numeric category's locale is skipped by the one call, so
  // that call is taken only where that locale is also another category's
  // (LC_ALL names all, or the numeric and character-type categories both
  // fall back to LANG) and would load alike; a numeric locale of its own
  // goes through the two calls, as a failed one call does.
  const bool numeric_shared =
      IsSet("LC_ALL") || (!IsSet("LC_NUMERIC") && !IsSet("LC_CTYPE"));
  if (numeric_shared && std::setlocale(LC_ALL, kUserLocaleNumericC) != nullptr)
    return;
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
}

std::string CharacterTypeLocaleName() {
  const char* name = std::setlocale(LC_CTYPE, nullptr);
  return name != nullptr ? std::string(name) : std::string();
}

bool SetConsoleControlHandler(ConsoleControlHandler handler) {
  if (handler == nullptr) return true;
  g_control_handler.store(handler);
  if (!StartControlThread()) return false;
  struct sigaction action = {};
  action.sa_handler = OnControlSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  bool ok = true;
  for (int s : kControlSignals)
    ok = ::sigaction(s, &action, nullptr) == 0 && ok;
  return ok;
}

}  // namespace kox::plat
