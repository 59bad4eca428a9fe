/*
 * Shared helpers for the command-line senders: the version line and the early exit, strict reading
 * of number and name options, one-line error output, the report of a failed post, and setting up
 * the store root. OptionCheck records only the first bad argument: Fail clears ok_, every later
 * check returns at once, and the failure is printed through PrintError. ReportPostFailure reads
 * the last connect failure recorded for the thread, so BeginPost must run just before the post;
 * otherwise an older failure could be blamed.
 */
#include "common/sender.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "kox/init.h"
#include "kox/internal/connect_failure.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "kox/request.h"
#include "kox/status.h"

namespace kox::cmdline {
namespace {

constexpr const char kVersion[] = "7.96";
constexpr const char kBuild[] = "7.96.230";
constexpr const char kBuildDate[] = "Oct 18 2018";

// Seconds the controller is given to answer "get_info".
constexpr int kGetInfoTimeout = 10;

}  // namespace

void PrintVersion(const char* program) {
  std::printf("%s %s [Build %s, %s]\n", program, kVersion, kBuild,
              kBuildDate);
}

void PrintText(const char* text) { std::fputs(text, stdout); }

// A failed scan wins over -V, so a bad option prints the usage even when -V is also given. Callers
// go on only when the result is -1, which is why they test for code >= 0.
int EarlyExit(bool scanned, bool version, const char* program,
              const char* usage) {
  if (!scanned) {
    PrintText(usage);
    return kExitUsage;
  }
  if (version) {
    PrintVersion(program);
    return 0;
  }
  return -1;
}

namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)); }

// True when only blanks follow `end`.
bool OnlyBlanksFrom(const char* end) {
  while (IsBlank(*end)) ++end;
  // True only when blanks run up to the terminator: "12  " passes, while "12x" and "12 x" fail.
  return *end == '\0';
}

}  // namespace

// errno is cleared so that only an ERANGE from this strtol counts, and it is then put back for the
// caller. The format is checked before the range, so "99999999999999999999x" is reported as not a
// whole number. *value is written only on success, so a failing option keeps its default.
const char* WholeProblem(const char* text, long* value) {
  const int saved = errno;
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(text, &end, 10);
  const bool out_of_range = errno == ERANGE;
  errno = saved;
  if (end == text || !OnlyBlanksFrom(end)) return "is not a whole number";
  if (out_of_range) return "is out of range";
  *value = number;
  return nullptr;
}

const char* RealProblem(const char* text, double* value) {
  const int saved = errno;
  errno = 0;
  char* end = nullptr;
  const double number = std::strtod(text, &end);
  // Only overflow is refused. An underflow such as "1e-400" also sets ERANGE, but the result is
  // not infinite, so it passes as a tiny value or zero.
  const bool overflow = errno == ERANGE && std::isinf(number);
  errno = saved;
  if (end == text || !OnlyBlanksFrom(end)) return "is not a number";
  if (overflow) return "is out of range";
  // nan and inf are numbers to strtod, but no sample or maximum.
  if (!std::isfinite(number)) return "is not a finite number";
  *value = number;
  return nullptr;
}

void OptionCheck::Whole(char option, const char* text, long* value) {
  if (!ok_ || text == nullptr) return;
  if (const char* problem = WholeProblem(text, value)) {
    Fail(option, text, problem);
  }
}

// A value that fits in long but not in int is clamped: "99999999999" with a 64-bit long becomes
// INT_MAX. A value outside the range of long still fails as out of range.
void OptionCheck::Level(char option, const char* text, int* value) {
  long number = 0;
  if (!ok_ || text == nullptr) return;
  if (const char* problem = WholeProblem(text, &number)) {
    Fail(option, text, problem);
    return;
  }
  *value = static_cast<int>(std::clamp<long>(number, INT_MIN, INT_MAX));
}

void OptionCheck::Real(char option, const char* text, double* value) {
  if (!ok_ || text == nullptr) return;
  if (const char* problem = RealProblem(text, value)) {
    Fail(option, text, problem);
  }
}

void OptionCheck::Name(char option, const char* text) {
  if (!ok_ || text == nullptr) return;
  // Only an empty argument fails; one made of blanks alone passes.
  if (*text == '\0') Fail(option, text, "is empty");
}

void OptionCheck::Fail(char option, const char* text, const char* problem) {
  // Clearing ok_ first makes every later check return at once, so only one line is ever printed.
  ok_ = false;
  // A long argument is cut: the line names it, it need not repeat it.
  constexpr size_t kShown = 80;
  // A 100-character argument is shown as its first 80 characters followed by "...".
  const bool cut = std::strlen(text) > kShown;
  PrintError(program_, "option -%c: \"%.*s%s\" %s", option,
             static_cast<int>(kShown), text, cut ? "..." : "", problem);
}

// vsnprintf truncates the formatted text to 1023 bytes. Each byte below 0x20, and 0x7f, becomes
// \xNN; a newline, for example, becomes "\x0a". Bytes of 0x80 and above pass unchanged, and the
// program name is added without escaping.
void PrintError(const char* program, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string line = std::string(program) + ": ";
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      line += escaped;
    } else {
      line += *p;
    }
  }
  line += '\n';
  std::fflush(stdout);  // what the program printed before comes first
  std::fputs(line.c_str(), stderr);
}

void BeginPost() { _koxForgetConnectFailure(); }

void ReportPostFailure(const char* program, const char* what, int status) {
  char address[256] = "";
  int port = 0;
  // If these reads fail, address stays empty and port stays 0, and the messages print those
  // values.
  koxGetVarStr(KOX_VAR_SPOOLER_ADDRESS, address, sizeof address);
  koxGetVarInt(KOX_VAR_SPOOLER_PORT, &port);
  // A connect the post made to the spooler and that failed is the reason;
  // a failed connect to anyone else (the controller) is not.
  char host[256] = "";
  char reason[256] = "";
  int failed_port = 0;
  // A nonzero result is taken to mean a failure was recorded. It counts only when its host string
  // equals the spooler address exactly and the ports match.
  if (_koxLastConnectFailure(host, sizeof host, &failed_port, reason,
                             sizeof reason) != 0 &&
      std::strcmp(host, address) == 0 && failed_port == port) {
    PrintError(program, "no spooler answered at %s:%d: %s", address, port,
               reason);
    return;
  }
  PrintError(program,
             "posting the %s to the spooler at %s:%d failed: %s (status %d)",
             what, address, port, koxError2Txt(status), status);
}

// Both '/' and '\' separate components. Because the loop runs while start <= size, the last
// component is checked too: "/a/.." is rejected, while "/a/..b" and "/a/" are accepted.
bool IsUsableRoot(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

void PrepareStoreRoot() {
  const char* root = std::getenv("KOX_ROOT");
  // An empty KOX_ROOT counts as unset, so the controller is asked instead.
  if (root != nullptr && *root != '\0') {
    koxLog(1, "KOX_ROOT=%s", root);
    return;
  }
  PDS* reply = nullptr;
  // The reply is used only when the request returns 0 and actually gives a reply.
  if (koxNamedRequest("controller", "get_info", nullptr, &reply,
                      kGetInfoTimeout) == 0 &&
      reply != nullptr) {
    char* workdir = nullptr;
    // The controller is the robot's own authority on its working folder;
    // still, only a plain absolute path becomes the store's root.
    if (pdsGet_CPCH(reply, "workdir", &workdir) == 0 && workdir != nullptr &&
        IsUsableRoot(workdir)) {
      std::string setting = std::string("KOX_ROOT=") + workdir;
      koxLog(1, "setting %s", setting.c_str());
      // Overwrite is on because KOX_ROOT can already exist with an empty value.
      setenv("KOX_ROOT", workdir, 1);
    }
  }
  pdsDelete(reply);
}

}  // namespace kox::cmdline
