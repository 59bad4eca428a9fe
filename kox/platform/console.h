// Platform stand-in: the process console's code pages and the process
// locale.
//
// There are no console code pages here: the stand-in keeps the input and
// output code page in memory (both 0, "unknown", at start) so that the
// library's switch to UTF-8 (65001) can be made and observed. The locale
// calls act on the C library's process locale.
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

}  // namespace kox::plat

#endif  // KOX_PLATFORM_CONSOLE_H_
