/* Configuration files: nested sections of key/value lines.
 *
 * File syntax. A line whose first character after blanks and control
 * characters is '<', followed by anything but '/' and with a '>' after it,
 * opens a section named by the text between '<' and the first '>'. A line
 * starting (likewise) with "</" and holding a '>' closes the innermost open
 * section, whatever name it carries. A line holding '=' whose first
 * non-blank character is neither '#' nor ';' is a key line: the key is the
 * text before the first '=', the value the text after it, both trimmed of
 * blanks; the key must not be empty and must be shorter than 2047
 * characters. Values may be of any length. Every other line is ignored, and
 * so are key lines outside sections.
 *
 * A saved file is always laid out the same way: each section as its start
 * tag, its keys ("key = value", one level deeper), its sub-sections and its
 * end tag repeating its name, three blanks of indentation per level (at
 * most 681 levels of indentation are written; deeper sections keep their
 * nesting through their tags). Key and section order and duplicates are
 * kept; comments, blank lines, the original spacing and key lines outside
 * sections are not. A save writes the whole file to a temporary file of
 * its own beside it, made without a name in the folder and, once locked
 * and given the old file's owner, group and permission bits (where there
 * is one), linked at "<name>.new.XXXXXX" (six characters that mark it as
 * this file's temporary); where the file system cannot make or link a
 * file without a name, the temporary is created with six random
 * characters in place of the mark and renamed to its marked name. The save
 * puts it on disk and then puts it in place of the old file in one step, so
 * that a crash leaves either the old file or the new one, whole; a
 * temporary a dead writer left is cleared by a later writable cfgOpen of
 * the file.
 *
 * Section paths name a section from the top down, "/" between the names, an
 * optional leading "/" ("/a/b" and "a/b" are section b inside a); names are
 * compared exactly. "" and "/" name no section. Where two sections (or two
 * keys) share a name, lookups find the first.
 *
 * Results: handles, copies and lists are NULL on failure; writers return 1
 * for success and 0 for failure; typed reads return the caller's default.
 * Texts and lists handed out are heap memory the caller releases with free
 * or cslTblFree.
 *
 * Threads: a handle has no lock; one thread uses it at a time. Different
 * handles are independent, also on the same file (the last save wins). */
#ifndef KOX_CFG_H
#define KOX_CFG_H

#include <stddef.h>

#include "kox/csl.h"
#include "kox/export.h"
#include "kox/pds.h"
#include "kox/status.h"

KOX_EXTERN_C_BEGIN

/* The line reader and writer a handle reads and saves through, and one
 * section of the tree: internal to the library. */
typedef struct cfgReader cfgReader;
typedef struct cfgWriter cfgWriter;
struct CfgSection;

/* An open configuration file. Made by cfgOpen, released by cfgClose; the
 * fields are the library's, in this order. The first five serve the
 * text-line functions below: a caller that wants them places a line table
 * in `lines` (the handle owns it from then on and cfgClose frees it). */
typedef struct CfgHandle {
  int section_start;   /* text lines: first line of the current section; -1 */
  int section_end;     /* text lines: last line of the current section; -1 */
  int section_depth;   /* text lines: depth of the current section; -1 */
  int current_line;    /* text lines: the current line; 0 */
  CslTable lines;      /* text lines: NULL unless a caller places a table */
  int dirty;           /* 1 after a change not yet saved */
  int read_only;       /* 1 when the handle has no writer */
  char *path;          /* heap copy of the file's path */
  cfgReader *reader;
  cfgWriter *writer;   /* NULL for a read-only handle */
  int owns_reader;     /* 1: cfgClose frees the reader */
  int owns_writer;     /* 1: cfgClose frees the writer */
  struct CfgSection *sections; /* first top-level section */
} CfgHandle;

/* ---- Handle -------------------------------------------------------------*/

/* Opens the file at path and reads it whole. With read_only 0 the file must
 * be writable (an existing file opens for reading and writing; for a
 * missing one, a save's temporary file must be possible in its folder),
 * and a missing file gives an empty handle whose first save creates it.
 * NULL for a NULL path, a read-only open of a missing file, an unwritable
 * file (writable open), or a file that cannot be read. */
KOX_API CfgHandle *cfgOpen(const char *path, int read_only);

/* Saves a writable, changed handle, then releases it in every case. 1 when
 * nothing needed saving or the save succeeded; 0 when it failed (the file
 * stays as it was) or for NULL. */
KOX_API int cfgClose(CfgHandle *handle);

/* Saves a changed handle. 1 when nothing needed saving or the save
 * succeeded; 0 for NULL, a read-only handle or a failed save (the file
 * stays as it was and the changes stay pending). */
KOX_API int cfgSync(CfgHandle *handle);

/* Makes path the handle's path and saves the whole tree there. 1 on
 * success; 0 for a read-only handle or a failed save (the new path is kept
 * all the same). A NULL path gives 0 and leaves the handle as it was. */
KOX_API int cfgSaveAs(CfgHandle *handle, const char *path);

/* ---- Reading keys ---------------------------------------------------------
 * A NULL handle, section or key reads as a missing key. */

/* Heap copy of the value (also of an empty one), or NULL when missing. */
KOX_API char *cfgKeyRead(CfgHandle *handle, const char *section,
                         const char *key);

/* Heap copy of the value when present and not empty, else a heap copy of
 * def (NULL when def is NULL). */
KOX_API char *cfgKeyReadStr(CfgHandle *handle, const char *section,
                            const char *key, const char *def);

/* The value read as a decimal number when present and not empty, else def.
 * Leading blanks are skipped and reading stops at the first character that
 * does not fit, so "12abc" gives 12 and "abc" gives 0; numbers beyond the
 * type's range give its limit (for cfgKeyReadLong the 32-bit range,
 * -2147483648 to 2147483647, on every platform). Independent of the
 * process locale. */
KOX_API int cfgKeyReadInt(CfgHandle *handle, const char *section,
                          const char *key, int def);
KOX_API long cfgKeyReadLong(CfgHandle *handle, const char *section,
                            const char *key, long def);
KOX_API double cfgKeyReadDouble(CfgHandle *handle, const char *section,
                                const char *key, double def);

/* 1 when the value in any case is "yes", "true", "on", "enable" or "1"; 0
 * for any other non-empty value; def when missing or empty. */
KOX_API int cfgKeyReadYesNo(CfgHandle *handle, const char *section,
                            const char *key, int def);

/* ---- Writing keys ---------------------------------------------------------
 * 1 for success, 0 for failure. Writers refuse a read-only handle unless
 * said otherwise, and keys of 2047 characters or more (the file could not
 * carry them). */

/* Creates the section path when missing; with a NULL key stops there.
 * Otherwise replaces the value of the first key of that name or appends
 * the key. A NULL value is stored as "". */
KOX_API int cfgKeyWrite(CfgHandle *handle, const char *section,
                        const char *key, const char *value);
/* As cfgKeyWrite with the number as "%d", "%ld" or "%f" text (C locale). */
KOX_API int cfgKeyWriteInt(CfgHandle *handle, const char *section,
                           const char *key, int value);
KOX_API int cfgKeyWriteLong(CfgHandle *handle, const char *section,
                            const char *key, long value);
KOX_API int cfgKeyWriteDouble(CfgHandle *handle, const char *section,
                              const char *key, double value);

/* Removes the first key of that name; 0 when the section or the key is
 * missing. Acts on a read-only handle too (in memory only). */
KOX_API int cfgKeyDelete(CfgHandle *handle, const char *section,
                         const char *key);

/* Renames the first key called old_key; 0 when the section or old_key is
 * missing or a key called new_key exists. */
KOX_API int cfgKeyRename(CfgHandle *handle, const char *section,
                         const char *old_key, const char *new_key);

/* Creates the section when missing, removes all its keys and adds one key
 * "<prefix>_<n>" per row (n from 0) with the row as value. Acts on a
 * read-only handle too (in memory only). 0 for NULL arguments. */
KOX_API int cfgListWrite(CfgHandle *handle, const char *section,
                         const char *prefix, CslTable values);

/* ---- Lists ----------------------------------------------------------------
 * New line tables (cslTblFree), NULL when the section is missing or the
 * list would be empty. */

/* The section's key names in order, repeated names repeated. */
KOX_API CslTable cfgKeyList(CfgHandle *handle, const char *section);
/* The section's values in key order. */
KOX_API CslTable cfgListRead(CfgHandle *handle, const char *section);
/* Full paths ("/" before every name) of the sub-sections of section (NULL,
 * "" or "/": the top level): the direct ones, or with recursive non-zero
 * all of them, each before its own sub-sections. */
KOX_API CslTable cfgSectionList(CfgHandle *handle, const char *section,
                                int recursive);

/* ---- Sections -------------------------------------------------------------
 * 1 for success, 0 for failure; all but cfgSectionExist refuse a read-only
 * handle. */

/* 1 when path names a section. */
KOX_API int cfgSectionExist(CfgHandle *handle, const char *path);
/* Removes the section with its sub-sections and keys. */
KOX_API int cfgSectionDelete(CfgHandle *handle, const char *path);
/* Renames the section; 0 when missing or when a section with the same
 * parent (itself included) is already called new_name. */
KOX_API int cfgSectionRename(CfgHandle *handle, const char *path,
                             const char *new_name);
/* Moves the section behind its last sibling (1 at once when it is last). */
KOX_API int cfgSectionMoveLast(CfgHandle *handle, const char *path);
/* Copies the source section with all its sub-sections. A target starting
 * with "/" is a full path that must not exist yet and must not lie inside
 * the source; it is created and gets the source's keys. Any other target is
 * a name: the copy, so named, goes right after the source. Keys of one
 * name are merged in the copy (first position, last value). */
KOX_API int cfgSectionCopy(CfgHandle *handle, const char *source,
                           const char *target);

/* ---- Line classifiers -----------------------------------------------------
 * Tests on one line of configuration text, by the rules above. NULL
 * arguments give 0 (and empty outputs where there is room). Output sizes
 * count the terminating NUL; nothing is written past them. */

/* 1 for a start tag / an end tag, else 0. */
KOX_API int _cfgSecIsStart(const char *line);
KOX_API int _cfgSecIsEnd(const char *line);

/* Copies the text after '<' (or "</") up to the first '>' into name (at
 * most size - 1 characters). 1 when it ended at '>'; 0 when it did not fit,
 * had no '>', or the line does not start with '<'. */
KOX_API int _cfgSecExtract(const char *line, char *name, size_t size);

/* 1 for a key line, with its key and value; 0 otherwise with both outputs
 * empty. The key must be shorter than key_size - 1; a value that does not
 * fit in value_size is left empty (and logged at level 0). */
KOX_API int _cfgKeyValuePair(const char *line, char *key, size_t key_size,
                             char *value, size_t value_size);

/* 1 when the line is a start tag (end tag) of exactly that name. */
KOX_API int _cfgSecMatchStart(const char *line, const char *name);
KOX_API int _cfgSecMatchEnd(const char *line, const char *name);

/* 1 when the line holds '=', is not a comment and its key is key. */
KOX_API int _cfgKeyMatch(const char *line, const char *key);

/* The key (text before the first '=', trimmed) of a line that holds '='
 * and is not a comment: 1, else 0. At most size - 1 characters. */
KOX_API int _cfgKeyExtract(const char *line, char *key, size_t size);

/* The value (text after the first '=', trimmed) of a line that holds '='
 * and is not a comment: 1, else 0. At most size - 1 characters. */
KOX_API int _cfgValExtract(const char *line, char *value, size_t size);

/* Fills buffer with levels * 3 blanks and a NUL (none for levels <= 0); the
 * buffer must hold them. Returns buffer. */
KOX_API char *_cfgIndentString(char *buffer, int levels);

/* ---- Text-line layer ------------------------------------------------------
 * Edits the line table placed in handle->lines in the saved layout, with
 * the current section and line kept in the handle's first four fields.
 * Every change marks the handle dirty. The tree functions above neither
 * read nor write these lines. 1 for success, 0 for failure. */

/* Finds the section by path; sets the current section (start and end line,
 * depth), or all three to -1 when it is not found. */
KOX_API int _cfgSecFind(CfgHandle *handle, const char *path);
/* Finds or creates (tag pairs before the enclosing end tag, at the end at
 * top level) each section on the path; the last becomes current. */
KOX_API int _cfgSecCreate(CfgHandle *handle, const char *path);
/* Inserts a start and an end tag called name at line (indented by the
 * current depth). */
KOX_API int _cfgSecInsert(CfgHandle *handle, const char *name, int line);
/* Deletes the current section's lines; no section is current after. */
KOX_API int _cfgSecDelete(CfgHandle *handle);
/* Rewrites the current section's tags with name. */
KOX_API int _cfgSecRename(CfgHandle *handle, const char *name);
/* Copies the current section's lines after its end tag under name; the
 * copy becomes current. */
KOX_API int _cfgSecCopy(CfgHandle *handle, const char *name);
/* Finds key among the current section's own key lines; sets the current
 * line. */
KOX_API int _cfgKeyFind(CfgHandle *handle, const char *key);
/* Replaces the key's line or inserts one before the section's end tag; a
 * line over 2047 characters is not written (still 1). */
KOX_API int _cfgKeyCreate(CfgHandle *handle, const char *key,
                          const char *value);
/* Inserts (replaces) a key line at the current line; 0 over 2047
 * characters. A NULL value writes an empty one. */
KOX_API int _cfgKeyInsert(CfgHandle *handle, const char *key,
                          const char *value);
KOX_API int _cfgKeyReplace(CfgHandle *handle, const char *key,
                           const char *value);
/* Heap copy of the current line's value, or NULL. */
KOX_API char *_cfgValGet(CfgHandle *handle);

/* ---- Sections in messages -------------------------------------------------
 * A PDS of "__file" (the file's path) and the table "sections": one PDS per
 * section that has keys, a section before its sub-sections, each holding
 * "__section" (the path: the one asked for as written, full paths below
 * it) and then one text element per key name, with the first value of
 * that name. */

/* Packs section (NULL, "" or "/": every section) of the file at path with
 * all its sub-sections into pds, or into a new PDS when pds is NULL (the
 * caller releases it with pdsDelete). NULL when the file cannot be opened
 * read-only or no PDS can be made. */
KOX_API PDS *koxSection2PDS(const char *path, const char *section, PDS *pds);

/* Writes every key of every entry of "sections" into its section of the
 * file at path (created when missing), leaving everything else as it was,
 * and saves the file. Without a path the file named by "__file" is used,
 * only when it is an existing regular file and its path has no ".."
 * component. 0 when saved; 3 without a usable path or when the file cannot
 * be opened for writing; 1 when the save failed (the file is unchanged). */
KOX_API KoxStatus koxPDS2section(const char *path, PDS *pds);

KOX_EXTERN_C_END

#endif /* KOX_CFG_H */
