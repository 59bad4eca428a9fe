// The exported functions of the csl family.
#include <cstdarg>
#include <cstdio>

#include "csl/csl.h"
#include "csl/expand.h"
#include "csl/regexp.h"
#include "kox/csl.h"
#include "kox/internal/c_boundary.h"

using kox::PointerBoundary;

extern "C" {

CslTable cslTblFree(CslTable tbl) { return kox::csl::TblFree(tbl); }

CslTable cslFileRead(FILE* fp) { return kox::csl::FileRead(fp); }

int cslFileWrite(FILE* fp, CslTable tbl) {
  return kox::csl::FileWrite(fp, tbl);
}

CslTable cslLineInsert(CslTable tbl, const char* line, int index) {
  return kox::csl::LineInsert(tbl, line, index);
}

CslTable cslLineReplace(CslTable tbl, const char* line, int index) {
  return kox::csl::LineReplace(tbl, line, index);
}

CslTable cslLineDelete(CslTable tbl, int index) {
  return kox::csl::LineDelete(tbl, index);
}

CslTable cslStrTokTable(const char* text, size_t length,
                        const char* delimiters) {
  return kox::csl::StrTokTable(text, length, delimiters);
}

char* cslTblToStr(CslTable tbl, const char* separator) {
  return kox::csl::TblToStr(tbl, separator);
}

KoxStatus cslBufInit(CslBuf** buf, size_t initial_length) {
  return kox::csl::BufInit(buf, initial_length);
}

KoxStatus cslBufKill(CslBuf** buf) { return kox::csl::BufKill(buf); }

KoxStatus cslBufReset(CslBuf* buf) { return kox::csl::BufReset(buf); }

KoxStatus cslBufMemAdd(CslBuf* buf) { return kox::csl::BufMemAdd(buf); }

KoxStatus cslBufStrcat(CslBuf* buf, const void* bytes, size_t count) {
  return kox::csl::BufStrcat(buf, bytes, count);
}

// The variadic arguments become a va_list, which VaBufSnprintf copies for its own second pass;
// va_end follows only after that call returns.
int cslBufSnprintf(CslBuf* buf, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = kox::csl::VaBufSnprintf(buf, format, args);
  va_end(args);
  return result;
}

KoxStatus cslBufLog(CslBuf* buf, int level) {
  return kox::csl::BufLog(buf, level);
}

int cslYesOrNo(char* text, int release) {
  return kox::csl::YesOrNo(text, release);
}

int cslStrToSec(const char* text) { return kox::csl::StrToSec(text); }

char* cslConvertBase(int value, int base) {
  return kox::csl::ConvertBase(value, base);
}

int cslIsNumeric(const char* text) { return kox::csl::IsNumeric(text); }

// The arguments are packaged as in cslBufSnprintf. The caller frees the result, which is null for
// empty output.
char* cslPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* result = kox::csl::VaPrintf(format, args);
  va_end(args);
  return result;
}

char* cslToLower(char* text) { return kox::csl::ToLower(text); }

char* cslToUpper(char* text) { return kox::csl::ToUpper(text); }

// A name without a value stays as $NAME, and \$ gives a literal $. With a lookup giving "/u" for
// HOME, "$HOME/x" becomes "/u/x"; a null lookup leaves every name as written.
char* cslStrExpand(const char* text, char* (*lookup)(const char* name)) {
  return PointerBoundary<char>(
      __func__, [&] { return kox::csl::ExpandPlain(text, lookup); });
}

char* cslStrExpandEx(const char* text,
                     char* (*lookup)(const char* name, PDS* pds), PDS* pds) {
  return PointerBoundary<char>(
      __func__, [&] { return kox::csl::ExpandWithPds(text, lookup, pds); });
}

// Values come from the environment, so an unset variable stays as $NAME.
char* cslStrExpandEnv(const char* text) {
  return PointerBoundary<char>(__func__,
                               [&] { return kox::csl::ExpandEnv(text); });
}

// A null pds, or an element with no text, leaves the name as written.
char* cslStrExpandPds(const char* text, PDS* pds) {
  return PointerBoundary<char>(
      __func__, [&] { return kox::csl::ExpandPdsText(text, pds); });
}

// Sets the flag for every later compilation in all threads, not for expressions already compiled;
// it returns the stored value, 0 or 1.
int cslRegExpCaseless(int on) { return kox::csl::SetCaseless(on); }

CslRegExp* cslRegExpCompile(const char* expression) {
  return kox::csl::Compile(expression);
}

// A null subject gives 0 and a null re gives PCRE_ERROR_NULL; otherwise the result is pcre_exec's.
int cslRegExpExec(const char* subject, CslRegExp* re, int* offsets,
                  int offset_count) {
  return kox::csl::Exec(subject, re, offsets, offset_count);
}

// Returns 1 for a match anywhere in subject.
int cslRegExpMatch(const char* subject, CslRegExp* re) {
  return kox::csl::Matches(subject, re) ? 1 : 0;
}

// output must hold 2 * strlen(pattern) + 3 bytes. "*.txt" becomes ".*\.txt$", "a?c" becomes
// "^a.c$" and "/ab+/" becomes "ab+"; a null pattern gives an empty string.
void cslPatternToRegExp(const char* pattern, char* output) {
  if (output != nullptr) kox::csl::WritePatternRegExp(pattern, output);
}

// The pattern is translated and compiled under the current caseless setting for this one call
// only; a pattern that fails to compile gives 0.
int cslMatchRegExp(const char* subject, const char* pattern) {
  if (subject == nullptr || pattern == nullptr) return 0;
  return kox::csl::MatchesPattern(subject, pattern) ? 1 : 0;
}

}  // extern "C"
