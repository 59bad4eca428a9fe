// The exported functions of the discovery family.
#include <functional>

#include "discovery/discovery.h"
#include "kox/discovery.h"
#include "kox/internal/c_boundary.h"
#include "kox/log.h"
#include "kox/status.h"

namespace {

namespace d = kox::discovery;

// A null filter is rejected before any work is done. Otherwise d::Find runs inside
// kox::StatusBoundary, which is given the exported function's name.
int Find(const char* function, PDS* filter, int type,
         const std::function<void(const char*)>& report) noexcept {
  if (filter == nullptr) return KOX_INVALID_ARGUMENT;
  return kox::StatusBoundary(function,
                             [&] { return d::Find(filter, type, report); });
}

}  // namespace

extern "C" {

// The arguments are positional, in kFilterKeys order. A NULL argument leaves its key out, so that
// field matches everything. If any put fails, the whole filter is deleted and nullptr is returned.
PDS* koxFindCreateFilter(const char* domain, const char* hubip,
                         const char* hubname, const char* hubversion,
                         const char* robotip, const char* robotname,
                         const char* robotversion, const char* osmajor,
                         const char* osminor, const char* osuser1,
                         const char* osuser2, const char* probename,
                         const char* pkg_name, const char* pkg_version,
                         const char* group, const char* active) {
  const char* const patterns[d::kFilterKeyCount] = {
      domain,       hubip,       hubname, hubversion, robotip, robotname,
      robotversion, osmajor,     osminor, osuser1,    osuser2, probename,
      pkg_name,     pkg_version, group,   active};
  PDS* filter = pdsCreate();
  if (filter == nullptr) return nullptr;
  for (int k = 0; k < d::kFilterKeyCount; ++k) {
    if (patterns[k] != nullptr &&
        pdsPut_PCH(filter, d::kFilterKeys[k], patterns[k]) != 0) {
      pdsDelete(filter);
      return nullptr;
    }
  }
  return filter;
}

// Takes a PDS** but never creates the filter; *filter must already exist. Any earlier "timeout" is
// removed first, so the filter holds only the new value.
int koxFindSetTimeOut(PDS** filter, int seconds) {
  if (seconds <= 0) {
    koxLog(0, "koxFindSetTimeOut - timeout (%d) must be > 0", seconds);
    return KOX_ERROR;
  }
  if (filter == nullptr || *filter == nullptr) {
    koxLog(0, "koxFindSetTimeOut - no PDS to fill");
    return KOX_ERROR;
  }
  pdsRemove(*filter, "timeout");
  return pdsPut_INT(*filter, "timeout", seconds) == 0 ? KOX_OK : KOX_ERROR;
}

// The user pointer is passed back unchanged with every reported address.
int koxFindAsFunc(PDS* filter, int type, void* user, KoxFindCallback callback) {
  if (callback == nullptr) return KOX_INVALID_ARGUMENT;
  return Find("koxFindAsFunc", filter, type,
              [&](const char* address) { callback(address, user); });
}

// Creates *out when it is null, and leaves ownership with the caller either way. Each reported
// address is appended to the "addr" table of *out.
int koxFindAsPds(PDS* filter, int type, PDS** out) {
  if (out == nullptr) return KOX_INVALID_ARGUMENT;
  if (*out == nullptr) {
    *out = pdsCreate();
    if (*out == nullptr) return KOX_OUT_OF_RESOURCES;
  }
  PDS* pds = *out;
  return Find("koxFindAsPds", filter, type, [pds](const char* address) {
    pdsPutTable(pds, PDS_PCH, "addr", address);
  });
}

// Each address is inserted at index -1, which is the end of the table. *table may start as NULL,
// in which case the first insert creates the table.
int koxFindAsTable(PDS* filter, int type, CslTable* table) {
  if (table == nullptr) return KOX_INVALID_ARGUMENT;
  return Find("koxFindAsTable", filter, type, [table](const char* address) {
    CslTable grown = cslLineInsert(*table, address, -1);
    if (grown != nullptr) *table = grown;
  });
}

}  // extern "C"
