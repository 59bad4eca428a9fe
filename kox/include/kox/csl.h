/* String helpers of kox_shared: line tables, $NAME expansion, small
 * converters, regular expressions and wildcard patterns, and the growable
 * text buffer. */
#ifndef KOX_CSL_H
#define KOX_CSL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "kox/export.h"
#include "kox/pds.h"
#include "kox/status.h"

#if defined(__GNUC__) || defined(__clang__)
#define KOX_CSL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KOX_CSL_PRINTF(fmt, args)
#endif

KOX_EXTERN_C_BEGIN

/* ---------------------------------------------------------------------
 * Line tables
 *
 * A CslTable is a malloc'ed array of malloc'ed NUL-terminated rows ended by
 * one NULL entry; a table with no rows is a one-entry array holding NULL.
 * A NULL table pointer is accepted everywhere and means "no table". The
 * caller owns the array and its rows and releases both with cslTblFree.
 * Functions that change a table may move it and return the pointer to use
 * from then on; when they fail for lack of memory they release the table
 * and return NULL. A table has no lock: its owner serialises its use.
 * ------------------------------------------------------------------- */
typedef char **CslTable;

/* Reads the remaining lines of the stream into a new table, one row per line
 * without its newline; a line longer than 2047 characters becomes several
 * rows. NULL when the stream is NULL, already at end of file, or memory
 * runs out; a stream that yields no line gives a table with no rows. */
KOX_API CslTable cslFileRead(FILE *fp);

/* Writes each row followed by a newline unless it already ends with one;
 * an empty row writes nothing. Returns the number of rows, 0 on a write
 * error or for a NULL table or stream. */
KOX_API int cslFileWrite(FILE *fp, CslTable tbl);

/* Inserts a copy of line before row index; -1 or an index at or past the
 * row count appends (so does any other negative index). A NULL table is
 * created; a NULL line leaves the table unchanged. */
KOX_API CslTable cslLineInsert(CslTable tbl, const char *line, int index);

/* Replaces row index (-1 or past the end: the last row) with a copy of
 * line. An empty table, or a NULL line, leaves the table unchanged. */
KOX_API CslTable cslLineReplace(CslTable tbl, const char *line, int index);

/* Deletes row index (-1 or past the end: the last row). An empty table is
 * returned unchanged; the array is not shrunk. */
KOX_API CslTable cslLineDelete(CslTable tbl, int index);

/* Frees every row and the array. Always returns NULL. */
KOX_API CslTable cslTblFree(CslTable tbl);

/* Splits the first length characters of text at runs of any of the
 * delimiter characters into a new table of tokens (empty tokens skipped).
 * NULL when there is no token, for NULL arguments, or when memory runs
 * out. Reentrant. */
KOX_API CslTable cslStrTokTable(const char *text, size_t length,
                                const char *delimiters);

/* Joins the rows, each followed by the separator (none when NULL), into a
 * new heap string; a NULL table gives "". NULL when memory runs out. */
KOX_API char *cslTblToStr(CslTable tbl, const char *separator);

/* ---------------------------------------------------------------------
 * $NAME expansion
 *
 * A '$' followed by letters, digits and underscores names a value; "\$"
 * gives a literal '$' and "\\" one backslash where the text still holds a
 * '$'. A name without a value stays as written; inserted values are never
 * expanded again. Each function returns a new heap string that the caller
 * frees, or NULL for a NULL text or when memory runs out. The lookup's
 * result is borrowed and never freed.
 * ------------------------------------------------------------------- */
KOX_API char *cslStrExpand(const char *text, char *(*lookup)(const char *name));
/* As cslStrExpand, the lookup getting the caller's PDS as well. */
KOX_API char *cslStrExpandEx(const char *text,
                             char *(*lookup)(const char *name, PDS *pds),
                             PDS *pds);
/* Values from the process environment. */
KOX_API char *cslStrExpandEnv(const char *text);
/* Values from the texts of the PDS's elements of those keys; an absent
 * element, or one without data, is no value (an empty text is a value). */
KOX_API char *cslStrExpandPds(const char *text, PDS *pds);

/* ---------------------------------------------------------------------
 * Converters
 * ------------------------------------------------------------------- */

/* 1 when text is "y", "yes", "enable" or "1" in any case, else 0 (also for
 * NULL). With release non-zero a non-NULL text is freed before returning. */
KOX_API int cslYesOrNo(char *text, int release);

/* Duration text such as "90", "1h30m" or "2d 4h" in seconds; units d, h, m
 * and s in either case. Digits after the last unit without a unit letter are
 * ignored. NULL or "" gives 0; results beyond INT_MAX give INT_MAX. */
KOX_API int cslStrToSec(const char *text);

/* Digits of value in base (upper case, most significant first) in one
 * static buffer that the next call overwrites; not for concurrent use.
 * NULL for a negative value or a base outside 2..16. */
KOX_API char *cslConvertBase(int value, int base);

/* 1 when every character is a decimal digit or one of "+,-.", 0 when not,
 * -1 for NULL or "". */
KOX_API int cslIsNumeric(const char *text);

/* printf into a new heap string; NULL when the result is empty, on a format
 * error, or when memory runs out. */
KOX_API char *cslPrintf(const char *format, ...) KOX_CSL_PRINTF(1, 2);

/* Fold text in place with the runtime's tolower/toupper and return it;
 * NULL for NULL or "". */
KOX_API char *cslToLower(char *text);
KOX_API char *cslToUpper(char *text);

/* ---------------------------------------------------------------------
 * Regular expressions and wildcard patterns
 *
 * A CslRegExp is the compiled pattern exactly as the regular-expression
 * library's compile call returns it (the same type as its "pcre"); it is
 * read-only after compilation, may be used by several threads at once and
 * is released with free.
 * ------------------------------------------------------------------- */
typedef struct real_pcre CslRegExp;

/* Makes every later compilation caseless (on non-zero) or not; returns the
 * stored switch, 1 or 0. Set it before compiling, not while other threads
 * compile. */
KOX_API int cslRegExpCaseless(int on);

/* Compiles expression; NULL when it is NULL or rejected. */
KOX_API CslRegExp *cslRegExpCompile(const char *expression);

/* Matches re against the whole subject from its start, filling offsets as
 * the regular-expression library does; returns that library's exec result
 * (negative for no match or an error), 0 for a NULL subject. */
KOX_API int cslRegExpExec(const char *subject, CslRegExp *re, int *offsets,
                          int offset_count);

/* 1 when re matches somewhere in subject; 0 when not, or for NULL
 * arguments. */
KOX_API int cslRegExpMatch(const char *subject, CslRegExp *re);

/* Writes the regular expression for a wildcard pattern ('*', '?', "[...]"
 * classes, '\' escapes; "/re/" is a regular expression written out) into
 * output, which must hold 2 * strlen(pattern) + 3 bytes. output becomes ""
 * first; a NULL pattern leaves it so. */
KOX_API void cslPatternToRegExp(const char *pattern, char *output);

/* 1 when the translated wildcard pattern matches subject; 0 when not, when
 * it does not compile, or for NULL arguments. */
KOX_API int cslMatchRegExp(const char *subject, const char *pattern);

/* ---------------------------------------------------------------------
 * Growable text buffer
 *
 * An append-only, always NUL-terminated buffer that grows in large steps
 * and remembers its last failure. Owned by the caller from cslBufInit to
 * cslBufKill; used by one thread at a time. Invariant:
 * used + left + 1 == total, and content[used] == '\0'.
 * ------------------------------------------------------------------- */
typedef struct CslBuf {
  uint64_t total;    /* bytes allocated for content, terminator included */
  uint64_t left;     /* bytes still free, not counting the terminator */
  uint64_t used;     /* bytes of content */
  uint64_t increase; /* growth step: 50000 at first, raised by big appends */
  char *pos;         /* where the next byte goes: content + used */
  char *content;     /* heap content */
  char scratch[4096];       /* where cslBufSnprintf formats */
  char error_text[1024];    /* text of the last failure, "" when none */
  uint64_t error_text_size; /* 1024 */
  int last_error;           /* 0, or KOX_OUT_OF_RESOURCES after a failed growth */
} CslBuf;

/* Creates a buffer with room for initial_length bytes. 0, 3 for a NULL
 * address, 8 when memory runs out (nothing stays allocated). */
KOX_API KoxStatus cslBufInit(CslBuf **buf, size_t initial_length);

/* Frees the buffer and sets *buf to NULL: 0, or 3 for a NULL address. */
KOX_API KoxStatus cslBufKill(CslBuf **buf);

/* Empties the content and clears the last error, keeping the allocation:
 * 0, or 3 for NULL. */
KOX_API KoxStatus cslBufReset(CslBuf *buf);

/* Grows the allocation by one step: 0, 8 when memory runs out (the buffer
 * stays as it was), 3 for NULL. Logs the attempt at level 3. */
KOX_API KoxStatus cslBufMemAdd(CslBuf *buf);

/* Appends count bytes: 0, 8 when the buffer cannot grow (nothing appended),
 * 3 for NULL. */
KOX_API KoxStatus cslBufStrcat(CslBuf *buf, const void *bytes, size_t count);

/* Appends the formatted text (up to its first NUL) and returns the
 * formatter's character count, also when growth failed (nothing appended,
 * last error 8); -1 for a format error; 3 for a NULL buffer. */
KOX_API int cslBufSnprintf(CslBuf *buf, const char *format, ...)
    KOX_CSL_PRINTF(2, 3);

/* Logs the buffer's state at level when the log's level admits it: 0, or
 * 3 for NULL. */
KOX_API KoxStatus cslBufLog(CslBuf *buf, int level);

KOX_EXTERN_C_END

#endif /* KOX_CSL_H */
