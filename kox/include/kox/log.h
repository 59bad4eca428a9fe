/* The process-wide log file. Every call leaves errno as the caller had it;
 * "%m" in a format stands for the errno at the call. */
#ifndef KOX_LOG_H
#define KOX_LOG_H

#include <time.h>

#include "kox/export.h"
#include "kox/pds.h"

#if defined(__GNUC__) || defined(__clang__)
#define KOX_LOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KOX_LOG_PRINTF(fmt, args)
#endif

KOX_EXTERN_C_BEGIN

/* Flags of koxLogSet. */
enum {
  KOX_LOG_NO_TRUNCATE = 1,   /* automatic truncation off */
  KOX_LOG_EMPTY = 2,         /* koxLogSet empties the file when opening it */
  KOX_LOG_THREAD_ID = 4      /* koxLog lines carry the thread id */
};

/* Opens (or switches) the log: path ("stdout" for standard output), module
 * name written before ": " on every line (NULL for "kox"; at most 63
 * characters kept), level and flags. A level of 10 or more sets level % 10
 * and turns automatic truncation off; below 10 turns it on. Returns 0, also
 * when the file cannot be opened (nothing is logged then); 3 for a NULL
 * path. Safe from any thread. */
KOX_API int koxLogSet(const char *path, const char *module, int level,
                      int flags);

/* koxLogSet with level 0 and automatic truncation off. 0; 3 for NULL. */
KOX_API int koxLogInit(const char *path, const char *module);

/* Closes a file log (a log on standard output stays) and forgets the path
 * and the module filter. Level, flags and module name stay. */
KOX_API void koxLogClose(void);

/* Writes one line when level (negative counts as 0) is at or below the
 * current level: time stamp, optional thread id, module name, ": " and the
 * formatted text; a newline is added when the format lacks one. The line,
 * of any length, goes out whole in one write, so that processes sharing the
 * log never tear each other's lines; one too long for the memory left is
 * cut and ends with " [line cut: out of memory]", and a text longer than
 * INT_MAX bytes, which cannot be counted, is cut and ends with
 * " [line cut: text too long]". Every 200 lines the truncation check runs
 * first. The result has no meaning. */
KOX_API int koxLog(int level, const char *format, ...) KOX_LOG_PRINTF(2, 3);

/* As koxLog, but 0 and no line when a module filter is set and module is
 * not part of it (NULL module: always written). */
KOX_API int koxLogModule(int level, const char *module, const char *format,
                         ...) KOX_LOG_PRINTF(3, 4);

/* Writes one line (at most 4096 bytes) without thread id, not counted
 * towards the truncation check. The two pointers are ignored. */
KOX_API void koxLogData(int level, void *unused1, void *unused2,
                        const char *format, ...) KOX_LOG_PRINTF(4, 5);

/* Dumps a PDS into the log at `level`, one line per element: when `title`
 * is given a first line "<title> Size=<used bytes>". Nothing for NULL or
 * when the current level is below `level`. With bit 1 of `flags` values are
 * shown up to 1022 bytes instead of 300. The read cursor is rewound before
 * and after. */
KOX_API void koxLogPds(PDS *pds, const char *title, int level, int flags);

/* The element lines of koxLogPds from the cursor on, indented by `depth`
 * blanks; nested PDSs and tables one level deeper. */
KOX_API void _koxLogPds(PDS *pds, int depth, int level, int flags);

/* Sets the level (with the same rule as koxLogSet); returns the previous
 * level. */
KOX_API int koxLogSetLevel(int level);

/* The current level. */
KOX_API int koxLogGetLevel(void);

/* name (if not NULL) becomes "", *level the current level and *third -1. */
KOX_API void koxLogInfo(char *name, int *level, int *third);

/* Sets the module filter of koxLogModule; NULL or "" clears it. */
KOX_API void koxLogSetModule(const char *filter);

/* Runs the truncation check: the log is moved aside to its name with a
 * leading "_" when it is over its size limit or, with an interval set,
 * older than the interval. A log that another process sharing it has moved
 * aside meanwhile is taken up at its name instead, and nothing is moved;
 * nor while another process is moving it aside. */
KOX_API void koxLogTruncate(void);

/* Moves the log aside at once (never a log on standard output): the log at
 * its name, also when another process sharing it moved the one written
 * here aside; nothing while another process is moving it aside. */
KOX_API void koxLogTruncateNow(void);

/* Sets the size limit in bytes (default 100000). */
KOX_API void koxLogTruncateSize(int bytes);

/* Sets the truncation interval in seconds; 0 or less selects size mode. */
KOX_API void koxLogTruncateTime(time_t seconds);

KOX_EXTERN_C_END

#endif /* KOX_LOG_H */
