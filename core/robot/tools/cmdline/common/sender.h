// Pieces the command-line senders share: the version line, the checks of
// their number and name options, the line that says why a post failed, and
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

// The checks of the number and name options, made before anything is
// started or sent. Each check reads the argument of one option when it was
// given (nullptr: not given, the value keeps its default). The first
// argument that fails is reported on standard error in one line,
// "<program>: option -<c>: "<argument>" <problem>", and every later check
// does nothing; ok() then gives false and the program exits with
// kExitUsage.
class OptionCheck {
 public:
  explicit OptionCheck(const char* program) : program_(program) {}

  // A decimal whole number within the range of long, blanks around it
  // allowed.
  void Whole(char option, const char* text, long* value);
  // As Whole, clamped to the range of int: for levels, where a larger one
  // means everything.
  void Level(char option, const char* text, int* value);
  // A finite number as strtod reads it in the "C" locale (decimals and an
  // exponent allowed), blanks around it allowed.
  void Real(char option, const char* text, double* value);
  // A text that is not empty.
  void Name(char option, const char* text);

  bool ok() const { return ok_; }

 private:
  void Fail(char option, const char* text, const char* problem);

  const char* program_;
  bool ok_ = true;
};

// What is wrong with `text` as an argument of Whole or Real, or nullptr
// when it passes (then *value holds it).
const char* WholeProblem(const char* text, long* value);
const char* RealProblem(const char* text, double* value);

// One line on standard error, "<program>: " and the formatted text; control
// characters in it are shown as \xNN so that it stays one line.
void PrintError(const char* program, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Forgets the calling thread's last failed connection before a post.
void BeginPost();

// After a post that gave `status` (not 0): the one line on standard error
// that says why. When the last connection the thread failed to make was to
// the spooler: "<program>: no spooler answered at <host>:<port>: <reason>";
// otherwise "<program>: posting the <what> to the spooler at
// <address>:<port> failed: <status text> (status <n>)".
void ReportPostFailure(const char* program, const char* what, int status);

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
