// PDS text forms, dump, expansion and the configuration-text reader for the
// library's own modules (the frame trace uses the one-line form).
#ifndef KOX_SRC_PDSTEXT_PDS_TEXT_H_
#define KOX_SRC_PDSTEXT_PDS_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kox/pds.h"

namespace kox::pdstext {

// Size of pds2str's process-wide buffer.
inline constexpr std::size_t kLineBufferSize = 4096;
// Deepest nesting level printed by the one-line form and the dump; what is
// nested deeper shows as "??" (one-line form) or is left out (dump).
inline constexpr int kMaxNesting = 79;
// Expansion result (with its NUL) and the longest replacement.
inline constexpr std::size_t kExpandSize = 3000;
inline constexpr std::size_t kMaxReplacement = 500;
// Section paths of the configuration reader (with their NUL): longer paths
// are cut.
inline constexpr std::size_t kPathSize = 2000;

// Name printed by the dump for a type code; "unknown" outside 1..24.
const char* TypeName(int32_t type) noexcept;

// The one-line form into buffer[size] (see pds2strbuf).
void ToLine(PDS* pds, char* buffer, std::size_t size) noexcept;

// The dump written to `out`: 0, or 1 for a NULL PDS.
int Dump(PDS* pds, std::FILE* out) noexcept;

// See pdsExpand; throws std::bad_alloc out of memory.
char* Expand(PDS* pds, const char* text, const char* default_text);

// See pdsCfgRead; reads an open stream of `size` bytes (-1: unknown).
int CfgRead(std::FILE* file, long size, PDS** pds) noexcept;

// See pdsCfgRead (path and pds not NULL, path not empty); throws
// std::bad_alloc out of memory.
int CfgReadFile(const char* path, PDS** pds);

}  // namespace kox::pdstext

#endif  // KOX_SRC_PDSTEXT_PDS_TEXT_H_
