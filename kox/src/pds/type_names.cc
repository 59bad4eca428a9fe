// Printed names of the PDS type codes.
#include "pds/pds.h"

namespace kox {
namespace {

// Indexed by type code, so each name must sit at its code's position; entry 0 is the fallback for
// any code outside the named range.
constexpr const char* kTypeNames[] = {
    "unknown",      "PDS_I",         "PDS_PI",        "PDS_PPI",
    "PDS_RGI",      "PDS_RGPI",      "PDS_CH",        "PDS_PCH",
    "PDS_PPCH",     "PDS_RGCH",      "PDS_RGPCH",     "PDS_DUMMY_L",
    "PDS_DUMMY_PL", "PDS_DUMMY_PPL", "PDS_DUMMY_RGL", "PDS_DUMMY_RGPL",
    "PDS_F",        "PDS_PF",        "PDS_PPF",       "PDS_RGF",
    "PDS_RGPF",     "PDS_PDS",       "PDS_VOID",      "PDS_SEP",
    "PDS_PPDS"};
// Fails the build if a code up to PDS_PPDS lacks a name.
static_assert(sizeof kTypeNames / sizeof kTypeNames[0] == PDS_PPDS + 1);

}  // namespace

const char* PdsTypeName(int32_t type) noexcept {
  // Codes 0, negative, or above PDS_PPDS all map to entry 0, for example -3 gives "unknown".
  return type >= 1 && type <= PDS_PPDS ? kTypeNames[type] : kTypeNames[0];
}

}  // namespace kox
