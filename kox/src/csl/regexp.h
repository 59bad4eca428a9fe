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

}  // namespace kox::csl

#endif  // KOX_SRC_CSL_REGEXP_H_
