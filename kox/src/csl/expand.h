// $NAME expansion shared by the expansion functions.
#ifndef KOX_SRC_CSL_EXPAND_H_
#define KOX_SRC_CSL_EXPAND_H_

#include "kox/pds.h"

namespace kox::csl {

// Gives the value of name (borrowed, never freed) or nullptr for none.
using ExpandLookup = const char* (*)(const char* name, void* context);

// Expands text as the csl expansion functions document; a null lookup
// gives every name no value. Returns a new malloc'ed string, or nullptr for
// a null text or when memory runs out.
char* ExpandFrom(const char* text, ExpandLookup lookup, void* context);

// The expansions of cslStrExpand, cslStrExpandEx, cslStrExpandEnv and
// cslStrExpandPds.
char* ExpandPlain(const char* text, char* (*lookup)(const char* name));
char* ExpandWithPds(const char* text,
                    char* (*lookup)(const char* name, PDS* pds), PDS* pds);
char* ExpandEnv(const char* text);
char* ExpandPdsText(const char* text, PDS* pds);

}  // namespace kox::csl

#endif  // KOX_SRC_CSL_EXPAND_H_
