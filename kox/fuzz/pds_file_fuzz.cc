// Arbitrary bytes read as a PDS record file: open, read and mark until the
// queue ends, dump, append. Nothing may hang, crash or read past a buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kox/pds.h"

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_path = "/tmp/pds_file_fuzz." + std::to_string(getpid());
  // The dump writes to standard output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* out = std::fopen(g_path.c_str(), "wb");
  if (out == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, out);
  std::fclose(out);

  PdsFile* f = pdsFileOpen(g_path.c_str());
  if (f == nullptr) return 0;
  for (int i = 0; i < 64; ++i) {
    PDS* pds = nullptr;
    size_t got = 0;
    int r = pdsFileRead(f, &pds, &got, i % 3 != 2);
    if (pds != nullptr) {
      int32_t v;
      pdsGet_INT(pds, "n", &v);
      pdsCount(pds);
      pdsDelete(pds);
    }
    if (r != 0 && pdsFileMarkRead(f) != 0) break;
  }
  pdsFileDump(f);
  PDS* record = pdsCreate();
  pdsPut_INT(record, "n", 1);
  if (pdsFileWrite(f, record) == 0) {
    PDS* back = nullptr;
    size_t got = 0;
    pdsFileRead(f, &back, &got, 1);
    pdsDelete(back);
  }
  pdsDelete(record);
  pdsFileClose(f);
  std::remove(g_path.c_str());
  return 0;
}
