// The exported PDS text forms.
#include <cstdio>
#include <cstring>

#include "kox/internal/c_boundary.h"
#include "kox/pds_text.h"
#include "pdstext/pds_text.h"

namespace pt = kox::pdstext;
using kox::CBoundary;
using kox::PointerBoundary;

namespace {

// The one-line form of pds2str, shared by the whole process.
char g_line[pt::kLineBufferSize];

}  // namespace

extern "C" {

// Converts `pds` into the caller's buffer of `size` bytes with ToLine and hands back that same
// buffer.
char* pds2strbuf(PDS* pds, char* buffer, size_t size) {
  pt::ToLine(pds, buffer, size);
  return buffer;
}

// Every call clears and rewrites the one process-wide buffer, so the pointer it returns shows only
// the latest line. Bytes past the line end stay zero.
char* pds2str(PDS* pds) {
  std::memset(g_line, 0, sizeof(g_line));
  pt::ToLine(pds, g_line, sizeof(g_line));
  return g_line;
}

// Flushes stdout so the dump is written out before the call returns Dump's result.
int pdsDump(PDS* pds) {
  const int result = pt::Dump(pds, stdout);
  std::fflush(stdout);
  return result;
}

char* pdsExpand(PDS* pds, const char* text, const char* default_text) {
  return PointerBoundary<char>(
      __func__, [&] { return pt::Expand(pds, text, default_text); });
}

int pdsCfgRead(const char* path, PDS** pds) {
  // The arguments are checked before the boundary: a NULL or empty path, or a NULL out pointer,
  // gives PDS_ERR_ARG.
  if (path == nullptr || path[0] == '\0' || pds == nullptr) return PDS_ERR_ARG;
  return CBoundary<int>(__func__, PDS_ERR_NO_MEMORY, PDS_ERR_FORMAT,
                        [&] { return pt::CfgReadFile(path, pds); });
}

}  // extern "C"
