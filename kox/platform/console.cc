// Platform stand-in: console code pages and the process locale.
#include "platform/console.h"

#include <atomic>
#include <clocale>

namespace kox::plat {
namespace {

std::atomic<unsigned> g_input_code_page{0};
std::atomic<unsigned> g_output_code_page{0};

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

void UseUserLocale() {
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
}

std::string CharacterTypeLocaleName() {
  const char* name = std::setlocale(LC_CTYPE, nullptr);
  return name != nullptr ? std::string(name) : std::string();
}

}  // namespace kox::plat
