// Regular expressions and wildcard patterns for other modules.
#ifndef KOX_SRC_CSL_REGEXP_H_
#define KOX_SRC_CSL_REGEXP_H_

#include <pcre.h>

#include <string>

namespace kox::csl {

// The regular expression for a wildcard pattern ("" for nullptr), as
// cslPatternToRegExp writes it. Throws std::bad_alloc.
std::string PatternToRegExp(const char* pattern);

// The process-wide caseless switch, 0 or 1.
int Caseless();

// Compiles with the caseless switch; nullptr when rejected or null. The
// result is released with pcre_free.
pcre* Compile(const char* expression);

// pcre's exec result for the whole subject; 0 for a null subject.
int Exec(const char* subject, const pcre* re, int* offsets, int count);

// Whether re matches somewhere in subject; false for null arguments.
bool Matches(const char* subject, const pcre* re);

// Sets the caseless switch (any non-zero on is 1); the new value.
int SetCaseless(int on);

// The regular expression for pattern into output (not NULL), as
// cslPatternToRegExp writes it; "" for a NULL pattern.
void WritePatternRegExp(const char* pattern, char* output);

// Whether the wildcard pattern matches subject (both not NULL); false when
// it does not compile or memory runs out.
bool MatchesPattern(const char* subject, const char* pattern);

}  // namespace kox::csl

#endif  // KOX_SRC_CSL_REGEXP_H_
