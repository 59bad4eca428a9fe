// The exported PDS text forms.
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "kox/pds_text.h"
#include "pdstext/pds_text.h"

namespace pt = kox::pdstext;

namespace {

// The one-line form of pds2str, shared by the whole process.
char g_line[pt::kLineBufferSize];

}  // namespace

extern "C" {

KOX_API char* pds2strbuf(PDS* pds, char* buffer, size_t size) {
  pt::ToLine(pds, buffer, size);
  return buffer;
}

KOX_API char* pds2str(PDS* pds) {
  std::memset(g_line, 0, sizeof(g_line));
  pt::ToLine(pds, g_line, sizeof(g_line));
  return g_line;
}

KOX_API int pdsDump(PDS* pds) {
  const int result = pt::Dump(pds, stdout);
  std::fflush(stdout);
  return result;
}

KOX_API char* pdsExpand(PDS* pds, const char* text, const char* default_text) {
  return pt::Expand(pds, text, default_text);
}

KOX_API int pdsCfgRead(const char* path, PDS** pds) {
  if (path == nullptr || path[0] == '\0' || pds == nullptr) return PDS_ERR_ARG;
  std::error_code error;
  // A folder opens as a stream on some systems but is no configuration text.
  if (std::filesystem::is_directory(path, error)) return PDS_ERR_NOT_FOUND;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "r"),
                                             &std::fclose);
  if (file == nullptr) return PDS_ERR_NOT_FOUND;
  long size = -1;  // unknown for pipes and devices
  if (std::filesystem::is_regular_file(path, error)) {
    const auto bytes = std::filesystem::file_size(path, error);
    if (!error && bytes <= static_cast<std::uintmax_t>(LONG_MAX))
      size = static_cast<long>(bytes);
  }
  return pt::CfgRead(file.get(), size, pds);
}

}  // extern "C"
