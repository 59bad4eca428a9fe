#include "cmdline/getopt.h"

#include <cstdio>
#include <cstring>

namespace kox::cmdline {

int opterr = 1;
int optind = 1;
int optopt = 0;
int optreset = 0;
char* optarg = nullptr;

namespace {

// The empty string: the scan position when no element is being read.
char kEndOfElement[] = "";
// Where the next option character is read inside the current element.
char* g_place = kEndOfElement;

}  // namespace

int getopt(int argc, char* const argv[], const char* optstring) {
  if (optreset != 0 || *g_place == '\0') {
    optreset = 0;
    if (optind >= argc || argv[optind] == nullptr ||
        *(g_place = argv[optind]) != '-') {
      g_place = kEndOfElement;
      return -1;
    }
    // "--" (and any element beginning with it) ends the options and is
    // used up; a lone "-" stays on its '-' and ends them below.
    if (g_place[1] != '\0' && *++g_place == '-') {
      ++optind;
      g_place = kEndOfElement;
      return -1;
    }
  }
  optopt = static_cast<unsigned char>(*g_place++);
  const char* found =
      optopt == ':' ? nullptr : std::strchr(optstring, optopt);
  if (found == nullptr) {
    if (optopt == '-') return -1;
    if (*g_place == '\0') ++optind;
    if (opterr != 0 && *optstring != ':')
      std::fprintf(stderr, "illegal option -- %c\n", optopt);
    return '?';
  }
  if (found[1] != ':') {
    optarg = nullptr;
    if (*g_place == '\0') ++optind;
    return optopt;
  }
  if (*g_place != '\0') {
    optarg = g_place;  // the rest of the element: -qfoo
  } else if (++optind >= argc) {
    g_place = kEndOfElement;
    if (*optstring == ':') return ':';
    if (opterr != 0)
      std::fprintf(stderr, "option requires an argument -- %c\n", optopt);
    return '?';
  } else {
    optarg = argv[optind];
  }
  g_place = kEndOfElement;
  ++optind;
  return optopt;
}

}  // namespace kox::cmdline
