/*
 * Maps a status code to a fixed text through a constant table indexed by the code. Codes outside
 * the table and the empty slots share one fallback text. Every result points at a string literal,
 * so callers never free it and it stays valid for the life of the process.
 */
#include "status/status.h"

#include "kox/status.h"

namespace kox {
namespace {

// The slot index is the status code. Slots 18 to 20 are null and read as unknown. The table has 23
// entries, so code 22 gives "SSL connection required" and code 23 falls outside it.
constexpr const char* kTexts[] = {
    "OK",                          // 0
    "error",                       // 1
    "communication error",         // 2
    "invalid argument",            // 3
    "not found",                   // 4
    "already defined",             // 5
    "permission denied",           // 6
    "temporarily out of resources",  // 7
    "out of resources",            // 8
    "no space left",               // 9
    "broken connection",           // 10
    "command not found",           // 11
    "login failed",                // 12
    "SID has expired",             // 13
    "illegal MAC",                 // 14
    "illegal SID",                 // 15
    "invalid session identity",    // 16
    "has expired",                 // 17
    nullptr,                       // 18
    nullptr,                       // 19
    nullptr,                       // 20
    "invalid operation",           // 21
    "SSL connection required",     // 22
};
constexpr const char* kUnknown = "unknown error";

}  // namespace

const char* StatusText(int32_t status) noexcept {
  // Tested unsigned so that negative codes fall outside the table too.
  auto index = static_cast<uint32_t>(status);
  // For example, status -1 becomes 4294967295 as uint32, which is past the 23 entries, so it gives
  // "unknown error".
  if (index >= sizeof(kTexts) / sizeof(kTexts[0]) || kTexts[index] == nullptr)
    return kUnknown;
  return kTexts[index];
}

}  // namespace kox
