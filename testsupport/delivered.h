// Test support: what the test spooler delivered, read back from its PDS
// record file.
#ifndef KOX_TESTSUPPORT_DELIVERED_H_
#define KOX_TESTSUPPORT_DELIVERED_H_

#include <string>
#include <vector>

#include "kox/pds.h"

namespace kox::test {

// The messages of a PDS record file, in order; the caller frees them.
inline std::vector<PDS*> ReadRecord(const std::string& path) {
  std::vector<PDS*> messages;
  PdsFile* file = pdsFileOpen(path.c_str());
  if (file == nullptr) return messages;
  for (PDS* pds = nullptr; pdsFileRead(file, &pds, nullptr, 1) == 0 && pds;) {
    messages.push_back(pds);
    pds = nullptr;
  }
  pdsFileClose(file);
  return messages;
}

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_DELIVERED_H_
