/* Readable forms of a PDS and two text inputs to one: the one-line form for
 * traces, the indented dump, variable expansion from a PDS and the reader
 * that turns a configuration text file into a PDS of sections. */
#ifndef KOX_PDS_TEXT_H
#define KOX_PDS_TEXT_H

#include <stddef.h>

#include "kox/export.h"
#include "kox/pds.h"

KOX_EXTERN_C_BEGIN

/* Writes the one-line form of the PDS ("key=value" pieces separated by one
 * blank; a nested PDS as key=[...], raw bytes as key=HEX(size):hex, a
 * PDS_PPDS table as key=PPDS(size)) into the caller's buffer, cut at its
 * end and always NUL-terminated; a NULL PDS writes "NULL". A NULL buffer or
 * a size of 0 writes nothing. The cursor is left at the first element.
 * Returns the buffer. */
KOX_API char *pds2strbuf(PDS *pds, char *buffer, size_t size);

/* pds2strbuf into one process-wide 4096-byte buffer, which is returned and
 * overwritten by the next call (not for concurrent use). */
KOX_API char *pds2str(PDS *pds);

/* Prints one line per element to standard output, nested PDSs and tables
 * indented one blank per level. 0, or 1 for a NULL PDS. The cursor is kept. */
KOX_API int pdsDump(PDS *pds);

/* A new copy (free it) of the text with its variables expanded: "$name" by
 * the PDS's text element `name` ("-" when it has no data), "$time" by the
 * element "koxts" as a local time, "$now" by the current local time, else
 * by `default_text` when given; "\$" gives "$". The result is at most 2999
 * bytes. NULL for a NULL text or when out of memory. */
KOX_API char *pdsExpand(PDS *pds, const char *text, const char *default_text);

/* Reads a configuration text file into *pds (a new PDS when *pds is NULL):
 * one PDS_PDS element per section, keyed by the section's path ("/a",
 * "/a/b"), in the order the sections open, holding its "key = value" lines
 * as texts. 0; 4 for a NULL or empty path or a NULL pds; 5 when the file
 * cannot be opened; 7 when out of memory. */
KOX_API int pdsCfgRead(const char *path, PDS **pds);

KOX_EXTERN_C_END

#endif /* KOX_PDS_TEXT_H */
