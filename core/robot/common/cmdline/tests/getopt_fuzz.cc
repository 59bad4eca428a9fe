// Fuzz target: the option scanner over arbitrary argument vectors. The
// input's first line is the option string, the rest NUL-separated
// elements. The scan must end within one call per character, keep optind
// within the vector and hand out arguments that lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline/getopt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  if (newline == std::string::npos) return 0;
  std::string optstring = input.substr(0, newline);
  if (optstring.find('\0') != std::string::npos) return 0;
  std::vector<std::string> elements = {"prog"};
  size_t start = newline + 1;
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    elements.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& e : elements) argv.push_back(e.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(elements.size());

  using namespace kox::cmdline;
  opterr = 0;
  optind = 1;
  optreset = 1;
  size_t limit = size + 2;
  size_t calls = 0;
  int c;
  while ((c = getopt(argc, argv.data(), optstring.c_str())) != -1) {
    if (++calls > limit) std::abort();  // the scan must end
    if (optind < 1 || optind > argc) std::abort();
    if (c != '?' && c != ':' && optarg != nullptr) {
      bool inside = false;
      for (int i = 1; i < argc; ++i) {
        const char* e = argv[i];
        if (optarg >= e && optarg <= e + std::strlen(e)) inside = true;
      }
      if (!inside) std::abort();
    }
  }
  if (optind < 1 || optind > argc) std::abort();
  return 0;
}
