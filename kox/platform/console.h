// Platform stand-in: the process console's code pages and the process
// locale.
//
// There are no console code pages here: the stand-in keeps the input and
// output code page in memory (both 0, "unknown", at start) so that the
// library's switch to UTF-8 (65001) can be made and observed. The locale
// calls act on the C library's process locale.
//
// Console control events come from the process's signals: the terminal's
// interrupt (SIGINT) and quit (SIGQUIT) keys, the terminal hanging up
// (SIGHUP) and the request to end (SIGTERM).
#ifndef KOX_PLATFORM_CONSOLE_H_
#define KOX_PLATFORM_CONSOLE_H_

#include <string>

namespace kox::plat {

inline constexpr unsigned kCodePageUtf8 = 65001;

// The console's input and output code pages.
unsigned ConsoleInputCodePage();
unsigned ConsoleOutputCodePage();

// Sets one console code page; true when done.
bool SetConsoleInputCodePage(unsigned code_page);
bool SetConsoleOutputCodePage(unsigned code_page);

// Sets every locale category of the process from the user's default, then
// the numeric category back to "C" (number texts stay locale-free).
void UseUserLocale();

// Name of the process's current character-type locale ("C", "en_US.UTF-8",
// ...); empty when there is none.
std::string CharacterTypeLocaleName();

// Console control events, numbered as the library's callers know them.
// SIGINT is the interrupt key (Ctrl+C) and SIGQUIT the terminal's second,
// stronger interrupt key (the break key). SIGHUP tells that the terminal
// went away, as closing the console window does. SIGTERM is what the system
// sends every process when it shuts down (and what service managers send
// to stop one): the shutdown event.
inline constexpr int kControlInterrupt = 0;  // SIGINT
inline constexpr int kControlBreak = 1;      // SIGQUIT
inline constexpr int kControlClose = 2;      // SIGHUP
inline constexpr int kControlLogoff = 5;     // (no signal of its own)
inline constexpr int kControlShutdown = 6;   // SIGTERM

// Handles one control event; true when handled. False lets the signal take
// its default course (the process ends).
using ConsoleControlHandler = bool (*)(int control);

// Catches SIGINT, SIGQUIT, SIGHUP and SIGTERM and hands each to `handler`
// on a thread of its own (started by the first call, never in the signal
// handler), one event at a time. When the handler returns false, the
// signal is raised again with its default disposition. Each call installs
// the signal handlers again and replaces the handler; nullptr does
// nothing. False when the thread or its pipe cannot be made.
bool SetConsoleControlHandler(ConsoleControlHandler handler);

}  // namespace kox::plat

#endif  // KOX_PLATFORM_CONSOLE_H_
