/* Discovery of hubs and robots: walks the bus from the robot's hub and
 * reports every hub, robot or probe address that matches a filter.
 *
 * The filter is a PDS of wildcard patterns (texts) under these keys:
 *   hub level    "domain" "hubip" "hubname" "hubversion"
 *   robot level  "robotip" "robotname" "robotversion" "osmajor" "osminor"
 *                "osuser1" "osuser2"
 *   probe level  "probename" "pkg_name" "pkg_version" "group" "active"
 * plus an optional "timeout" (int, seconds per request; 10 when absent or
 * 0 or less). An absent pattern matches everything.
 *
 * The walk asks the robot's hub for "gethubs", then each hub that matches
 * for "getrobots" with its robots' probes. Search types: 0 reports each
 * matching hub's "addr" (once), 1 each matching robot's "addr" (once),
 * 2 each matching probe as robot "addr" + '/' + probe "name".
 *
 * Results of the three walks: 0 at least one address reported; 4 nothing
 * matched; 1 an unknown search type met a match; 3 a NULL argument, or a
 * pattern that is not a text, is too long or is not a valid expression;
 * the status of "gethubs" when that request failed. A hub whose "getrobots"
 * fails, times out or closes is skipped.
 *
 * Threads: no lock of its own; a walk runs on the caller's thread, one
 * request at a time. */
#ifndef KOX_DISCOVERY_H
#define KOX_DISCOVERY_H

#include "kox/csl.h"
#include "kox/export.h"
#include "kox/pds.h"

KOX_EXTERN_C_BEGIN

/* Search types. */
enum { KOX_FIND_HUBS = 0, KOX_FIND_ROBOTS = 1, KOX_FIND_PROBES = 2 };

/* Receives one address (valid during the call) and the caller's pointer;
 * the result is not used. */
typedef int (*KoxFindCallback)(const char *address, void *user);

/* New filter PDS holding each non-NULL pattern under its key, in the order
 * of the keys above; the caller deletes it. NULL when it cannot be made. */
KOX_API PDS *koxFindCreateFilter(
    const char *domain, const char *hubip, const char *hubname,
    const char *hubversion, const char *robotip, const char *robotname,
    const char *robotversion, const char *osmajor, const char *osminor,
    const char *osuser1, const char *osuser2, const char *probename,
    const char *pkg_name, const char *pkg_version, const char *group,
    const char *active);

/* Puts "timeout" (replacing one there) into *filter: 0; 1 when seconds is
 * 0 or less or there is no PDS (each logged at level 0). */
KOX_API int koxFindSetTimeOut(PDS **filter, int seconds);

/* Calls `callback` for each address found. */
KOX_API int koxFindAsFunc(PDS *filter, int type, void *user,
                          KoxFindCallback callback);
/* Appends each address as a text entry of the table "addr" of *out, which
 * is created (even when nothing matches) when it is NULL. */
KOX_API int koxFindAsPds(PDS *filter, int type, PDS **out);
/* Appends each address as a line at the end of *table, which may start
 * NULL; the caller frees it with cslTblFree. */
KOX_API int koxFindAsTable(PDS *filter, int type, CslTable *table);

KOX_EXTERN_C_END

#endif /* KOX_DISCOVERY_H */
