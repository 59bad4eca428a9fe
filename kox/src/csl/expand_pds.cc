// $NAME expansion from the text elements of a PDS.
#include "csl/expand.h"
#include "kox/csl.h"
#include "kox/pds.h"

namespace kox::csl {
namespace {

// A name's value is the element's text, borrowed from the PDS; an absent
// element, or one without data, is no value.
const char* PdsTextLookup(const char* name, void* context) {
  char* text = nullptr;
  if (pdsGet_CPCH(static_cast<PDS*>(context), name, &text) != 0) {
    return nullptr;
  }
  return text;
}

}  // namespace

char* ExpandPdsText(const char* text, PDS* pds) {
  if (pds == nullptr) return ExpandFrom(text, nullptr, nullptr);
  return ExpandFrom(text, PdsTextLookup, pds);
}

}  // namespace kox::csl
