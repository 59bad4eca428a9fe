// $NAME expansion shared by the expansion functions.
#ifndef KOX_SRC_CSL_EXPAND_H_
#define KOX_SRC_CSL_EXPAND_H_

namespace kox::csl {

// Gives the value of name (borrowed, never freed) or nullptr for none.
using ExpandLookup = const char* (*)(const char* name, void* context);

// Expands text as the csl expansion functions document; a null lookup
// gives every name no value. Returns a new malloc'ed string, or nullptr for
// a null text or when memory runs out.
char* ExpandFrom(const char* text, ExpandLookup lookup, void* context) noexcept;

}  // namespace kox::csl

#endif  // KOX_SRC_CSL_EXPAND_H_
