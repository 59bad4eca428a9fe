// A PDS record file written whole, for the project's own plug-ins, which
// link kox_shared: exported from it under a library-internal name. Not
// part of the public interface.
#ifndef KOX_INTERNAL_RECORD_FILE_H_
#define KOX_INTERNAL_RECORD_FILE_H_

#include "kox/export.h"
#include "kox/pds.h"

KOX_EXTERN_C_BEGIN

/* What _pdsFileSave returns beside 0 and the record write's PDS_ERR_*. */
enum {
  PDS_SAVE_NOT_MADE = -1,  /* the temporary file could not be made */
  PDS_SAVE_NOT_PLACED = -2 /* it could not be put on disk or in place */
};

/* Writes a new record file (mode 0600) holding `pds` as its one unread
 * record and puts it in place of `path` in one step: the file is written
 * through its own descriptor under a temporary name of this writer's own
 * beside `path`, put on disk, and renamed over it, so that a reader and a
 * second writer see the old file or a new one whole. Temporaries that
 * writers which died left are not looked for: the folder's owner clears
 * them (_koxClearDeadSavesIn). 0; PDS_SAVE_NOT_MADE, PDS_SAVE_NOT_PLACED
 * (errno set), or the PDS_ERR_* of pdsFileWrite (4, 6, 8), with `path`
 * unchanged and no temporary left. */
KOX_API int _pdsFileSave(const char *path, const PDS *pds);

KOX_EXTERN_C_END

#endif /* KOX_INTERNAL_RECORD_FILE_H_ */
