// Pieces the command-line senders share: the version line, number options
// read as the C library's atoi/atol/atof read them (without wrapping), and
// the preparation of the local information store's root before a
// configuration item is opened.
#ifndef KOX_CMDLINE_COMMON_SENDER_H_
#define KOX_CMDLINE_COMMON_SENDER_H_

#include <string_view>

namespace kox::cmdline {

// Exit code for a wrong option or a missing operand.
inline constexpr int kExitUsage = 1;

// The common start of every sender, after its options were scanned: prints
// `usage` and gives kExitUsage when they did not scan, prints the version
// line and gives 0 for -V, and gives -1 when the program goes on.
int EarlyExit(bool scanned, bool version, const char* program,
              const char* usage);

// Prints "<program> 7.96 [Build 7.96.230, Oct 18 2018]" and a newline on
// standard output.
void PrintVersion(const char* program);

// Writes `text` on standard output as it stands.
void PrintText(const char* text);

// Leading blanks, an optional sign, then decimal digits up to the first
// other character; 0 when there are none. Values beyond the range of long
// saturate at its ends instead of wrapping.
long ParseLong(const char* text);
// As ParseLong, clamped to the range of int.
int ParseInt(const char* text);
// A double as atof reads it in the "C" locale; 0.0 when there is none.
double ParseDouble(const char* text);

// True for a text the process may take as the root of the local
// information store: non-empty, absolute, and without any ".." component.
bool IsUsableRoot(std::string_view path);

// When KOX_ROOT is set and non-empty, logs "KOX_ROOT=<value>" at level 1.
// Otherwise asks the controller ("get_info") for its "workdir" and, when
// that is a usable root, puts KOX_ROOT=<workdir> into the environment and
// logs "setting KOX_ROOT=<workdir>" at level 1. A failed request, a missing
// or unusable "workdir" leave everything as it was, silently.
void PrepareStoreRoot();

}  // namespace kox::cmdline

#endif  // KOX_CMDLINE_COMMON_SENDER_H_
