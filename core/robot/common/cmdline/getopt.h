// The option scanner shared by the console programs: the classic POSIX
// getopt routine, which returns the option characters of argv one at a
// time, hands out option arguments, and stops at the first operand (no
// reordering of argv, no long options).
//
// The state is process-wide, as callers of getopt expect; a program scans
// its command line once, from one thread. Setting `optreset` (and `optind`)
// restarts the scan, for instance on another vector.
#ifndef KOX_COMMON_CMDLINE_GETOPT_H_
#define KOX_COMMON_CMDLINE_GETOPT_H_

namespace kox::cmdline {

// Non-zero: diagnostics are written on the standard error stream.
extern int opterr;
// Index in argv of the next element to scan.
extern int optind;
// The option character examined last.
extern int optopt;
// Non-zero: the next call restarts at argv[optind]; the call clears it.
extern int optreset;
// Argument of the option returned last; NULL for an option without one.
extern char* optarg;

// Returns the next option character of argv; '?' for an option not in
// `optstring` or a missing argument (':' for a missing argument when
// `optstring` begins with ':'); -1 when the options end: at the first
// element that does not begin with '-', at a lone "-" (which stays the
// first operand) or after an element beginning with "--". In `optstring`
// each option character is followed by ':' when it takes an argument.
int getopt(int argc, char* const argv[], const char* optstring);

}  // namespace kox::cmdline

#endif  // KOX_COMMON_CMDLINE_GETOPT_H_
