// Configuration sections carried in a PDS.
#ifndef KOX_SRC_CFG_CFG_PDS_H_
#define KOX_SRC_CFG_CFG_PDS_H_

#include "kox/pds.h"
#include "kox/status.h"

namespace kox::cfg {

// Packs the section (all for NULL, "" or "/") of the file at path (not
// NULL) with everything below it into pds (a new one for NULL); NULL when
// the file does not open. Out of memory, what was packed so far is kept.
PDS* SectionsToPds(const char* path, const char* section, PDS* pds);

// Writes the sections of pds (not NULL) into the file at path, or the one
// it names under "__file" for NULL. KOX_OK; KOX_INVALID_ARGUMENT when no
// usable file is named or it does not open; KOX_ERROR when saving fails.
// Throws std::bad_alloc when memory runs out before the file is opened.
KoxStatus PdsToSections(const char* path, PDS* pds);

}  // namespace kox::cfg

#endif  // KOX_SRC_CFG_CFG_PDS_H_
