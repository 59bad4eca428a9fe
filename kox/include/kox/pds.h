/* PDS: the typed key/value container that is the payload of every bus
 * message, plus the PDS record file (an on-disk queue of PDSs).
 *
 * A PDS is a byte string of elements, each "key NUL, type text NUL, size
 * text NUL, data bytes", in insertion order, plus the handle below that owns
 * or borrows those bytes. The bytes are an external format (wire, files).
 *
 * Results: functions that return a status give 0 for success and 1 for
 * failure and leave a PDS error code (PDS_ERR_*) in the handle's last_error,
 * unless said otherwise. A NULL handle gives the failure result and changes
 * nothing.
 *
 * Ownership: handles from the constructors are freed with pdsDelete. Reads
 * that copy hand heap memory (malloc) to the caller, freed with free(),
 * pdsDelete or pdsFreeTable. Reads that do not copy (pdsGetNext,
 * pdsGet_CPCH, pdsGet_CPDS, pdsGetTable with PDS_CPCH or PDS_CPDS, the
 * pointer arrays of PDS_RGPI and PDS_RGPCH) point into the PDS and stay
 * valid only until the PDS next changes or is deleted.
 *
 * Bytes cut short: bytes from a peer or a file may end inside their last
 * element. Such an element is still counted and walked, as far as its bytes
 * go; its key is the key bytes there are (ended by the NUL byte every buffer
 * the PDS functions allocate keeps after the used bytes), or the empty key
 * for a PDS over borrowed bytes, which have no room for that byte. Nothing
 * is ever read past the bytes. A put or table put to such a PDS first drops
 * the cut element, so that the new element is written where it began and
 * never becomes part of it; whole elements keep their bytes.
 *
 * Threads: a PDS has no lock; one thread uses a handle at a time. The two
 * text validators are process-wide and meant to be set at start-up. */
#ifndef KOX_PDS_H
#define KOX_PDS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "kox/export.h"

KOX_EXTERN_C_BEGIN

/* Type codes (the decimal type text of an element). */
enum {
  PDS_NA = 0,         /* no type */
  PDS_I = 1,          /* 32-bit integer as "%d" text */
  PDS_PI = 2,         /* array of 32-bit integers, each text + NUL */
  PDS_PPI = 3,        /* table of PDS_PI entries */
  PDS_RGI = 4,        /* as PDS_PI; read into the caller's array */
  PDS_RGPI = 5,       /* as PDS_PPI; read into the caller's array */
  PDS_CH = 6,         /* reserved */
  PDS_PCH = 7,        /* text with its NUL */
  PDS_PPCH = 8,       /* table of PDS_PCH entries */
  PDS_RGCH = 9,       /* as PDS_PCH with an explicit length */
  PDS_RGPCH = 10,     /* as PDS_PPCH; read into the caller's array */
  PDS_DUMMY_L = 11,   /* reserved */
  PDS_DUMMY_PL = 12,  /* reserved */
  PDS_DUMMY_PPL = 13, /* reserved */
  PDS_DUMMY_RGL = 14, /* reserved */
  PDS_DUMMY_RGPL = 15, /* reserved */
  PDS_F = 16,         /* double as "%f" text */
  PDS_PF = 17,        /* array of doubles, each text + NUL */
  PDS_PPF = 18,       /* reserved */
  PDS_RGF = 19,       /* as PDS_PF; read into the caller's array */
  PDS_RGPF = 20,      /* reserved */
  PDS_PDS = 21,       /* the bytes of a nested PDS */
  PDS_VOID = 22,      /* raw bytes */
  PDS_SEP = 23,       /* separator; data "PDS_SEP" + NUL */
  PDS_PPDS = 24,      /* table of nested-PDS entries */
  PDS_CPCH = 25,      /* read mode: text as a pointer into the buffer */
  PDS_CPDS = 26,      /* read mode: nested PDS mapped in place */
  PDS_INT64 = 27      /* 64-bit integer as "%lu.%lu" (low, high halves) */
};

/* PDS error codes (last_error) and record-file results. */
enum {
  PDS_ERR_NONE = 0,
  PDS_ERR_FORMAT = 2,      /* bad format */
  PDS_ERR_TYPE = 3,        /* type mismatch */
  PDS_ERR_ARG = 4,         /* bad argument */
  PDS_ERR_NOT_FOUND = 5,   /* not found */
  PDS_ERR_END = 6,         /* no more elements */
  PDS_ERR_NO_MEMORY = 7,   /* out of memory */
  PDS_ERR_WRITE = 8,       /* record file: write or positioning failure */
  PDS_ERR_SHORT_READ = 9   /* record file: short read */
};

/* Handle flags. */
enum {
  PDS_FLAG_HEAP = 0x1,        /* the handle is freed by pdsDelete */
  PDS_FLAG_OWNED = 0x2,       /* the buffer is freed by pdsDelete */
  PDS_FLAG_RAW_APPEND = 0x10, /* appends skip the duplicate check and add
                                 no index node (bytes join the last
                                 element's data) */
  PDS_FLAG_KEEP_PUT_CACHE = 0x20 /* the put-table cache's element position
                                    follows buffer moves */
};

/* Initial buffer size of pdsCreate. */
#define PDS_DEFAULT_SIZE 1024
/* Cap of one growth increment. */
#define PDS_MAX_GROWTH_STEP 0x400000

/* One node of the element index (internal to the PDS functions). */
struct PdsIndexNode;

/* The PDS handle. Fields in this order; other families read `used` and
 * `buffer` directly. Positions are pointers into `buffer`. */
typedef struct PDS {
  uint64_t capacity;     /* bytes allocated for the buffer */
  uint64_t used;         /* bytes of elements in the buffer */
  uint64_t initial_size; /* size asked for at creation; added at growth */
  uint64_t growth_step;  /* last growth increment */
  uint64_t growth_count; /* growths so far */
  char *cursor;          /* next element of sequential reads */
  char *write_end;       /* buffer + used */
  char *buffer;          /* the element bytes */
  struct PdsIndexNode *index; /* element index; NULL: not built */
  int32_t last_error;    /* PDS_ERR_* of the last operation */
  uint32_t flags;        /* PDS_FLAG_*; bits above 0xFF are internal */
  /* put-table cache: table element last appended to, the write end right
   * after that append, the next entry number */
  char *put_table;
  char *put_table_end;
  int32_t put_table_next;
  /* get-table cache: table element last read, position of the next entry
   * to read in it, the next expected entry number */
  char *get_table;
  char *get_table_entry;
  int32_t get_table_next;
} PDS;

/* ---- Container ---------------------------------------------------------*/

/* New empty PDS with a 1024-byte buffer; NULL when out of memory. */
KOX_API PDS *pdsCreate(void);
/* New empty PDS with a zero-filled buffer of `size` bytes (none for 0). */
KOX_API PDS *pdsCreateSize(size_t size);
/* New PDS holding a copy of `size` bytes; NULL for NULL bytes with a
 * non-zero size or when out of memory. */
KOX_API PDS *pdsSet(const void *bytes, size_t size);
/* New PDS over the caller's bytes without copying. With `own` non-zero the
 * bytes must come from malloc and are freed by pdsDelete; otherwise the
 * handle borrows them and must not outlive them. */
KOX_API PDS *pdsSetBuffer(void *bytes, size_t size, int own);
/* Points `pds` (or a new handle when NULL) at foreign bytes it borrows;
 * frees what the handle owned. Returns the handle (NULL when out of
 * memory). A PDS over borrowed bytes that must grow copies them into a new
 * buffer of its own first; the borrowed bytes are never written. */
KOX_API PDS *pdsMap(PDS *pds, const void *bytes, size_t size);
/* New PDS holding a copy of the used bytes of `source`, index built; also
 * stored through `out` when given. NULL (source last_error 7) on failure. */
KOX_API PDS *pdsCopy(PDS *source, PDS **out);
/* Frees the index, the buffer when owned and the handle when heap memory.
 * Returns 0, 1 for NULL. */
KOX_API int pdsDelete(PDS *pds);
/* Empties the PDS, keeping (and zero-filling) its buffer. */
KOX_API int pdsReset(PDS *pds);
/* Shrinks the buffer to the used bytes. A PDS over borrowed bytes gets a
 * copy of its own; the borrowed bytes are not touched. */
KOX_API int pdsTrim(PDS *pds);
/* Cursor back to the first element. */
KOX_API int pdsRewind(PDS *pds);
/* Number of top-level elements; 0 for NULL or empty. */
KOX_API int pdsCount(PDS *pds);
/* Removes the first element with `key`: 0 removed, 1 absent or bad
 * argument. The cursor goes back to the start. */
KOX_API int pdsRemove(PDS *pds, const char *key);
/* Reads the element at the cursor and advances past it: 0, or 1 at the end.
 * `key` and `data` point into the buffer (`data` NULL for size 0). Any
 * output may be NULL. Sets no error code. */
KOX_API int pdsGetNext(PDS *pds, char **key, int32_t *type, int64_t *size,
                       char **data);

/* ---- Typed values --------------------------------------------------------*/

/* Stores a value of `type` under `key`, replacing an element with the same
 * key. `size` is the explicit data size for PDS_I, PDS_PCH, PDS_RGCH, PDS_F
 * and PDS_INT64 (0: the encoded length), the byte count for PDS_PDS and
 * PDS_VOID, the value count for the array and table types. */
KOX_API int pdsPut(PDS *pds, int32_t type, const char *key, const void *data,
                   size_t size);
/* Reads the element `key` (NULL: the element at the cursor, advancing it)
 * as `type` into `dest`. Returns 0 or 1; for PDS_PDS and PDS_VOID the
 * element's size on success. */
KOX_API int pdsGet(PDS *pds, int32_t type, const char *key, void *dest);

KOX_API int pdsPut_INT(PDS *pds, const char *key, int32_t value);
KOX_API int pdsPut_LONG(PDS *pds, const char *key, int32_t value);
/* The value is stored as a 32-bit integer. */
KOX_API int pdsPut_SIZE(PDS *pds, const char *key, size_t value);
/* Seconds, stored as a 32-bit integer. */
KOX_API int pdsPut_TIME(PDS *pds, const char *key, int64_t seconds);
KOX_API int pdsPut_F(PDS *pds, const char *key, double value);
KOX_API int pdsPut_INT64(PDS *pds, const char *key, uint64_t value);
/* NULL text stores an element of size 0. The text validator runs first. */
KOX_API int pdsPut_PCH(PDS *pds, const char *key, const char *text);
/* `size` bytes of `bytes` (NULL: the empty text) as PDS_RGCH. */
KOX_API int pdsPut_RGCH(PDS *pds, const char *key, const char *bytes,
                        size_t size);
KOX_API int pdsPut_VOID(PDS *pds, const char *key, const void *bytes,
                        size_t size);
KOX_API int pdsPut_PDS(PDS *pds, const char *key, const PDS *nested);
/* NULL-terminated text array (NULL: empty table) as a PDS_PPCH table. */
KOX_API int pdsPut_PPCH(PDS *pds, const char *key, const char *const *texts);
/* A PDS whose elements are the entries, as a PDS_PPDS table. */
KOX_API int pdsPut_PPDS(PDS *pds, const char *key, const PDS *entries);
/* Values up to a terminating 0, as a PDS_PPI table of one-integer
 * PDS_PI entries. */
KOX_API int pdsPut_PPI(PDS *pds, const char *key, const int32_t *values);
KOX_API int pdsPut_PPL(PDS *pds, const char *key, const int32_t *values);

/* Text validators: called before a text is stored; the result is ignored.
 * NULL removes one. */
typedef int (*PdsPchValidator)(const char *key, const char *text);
typedef int (*PdsPpchValidator)(const char *key, uint32_t index,
                                const char *text);
KOX_API void pdsPut_PCH_validator_set(PdsPchValidator validator);
KOX_API void pdsPut_PPCH_validator_set(PdsPpchValidator validator);

KOX_API int pdsGet_INT(PDS *pds, const char *key, int32_t *value);
KOX_API int pdsGet_LONG(PDS *pds, const char *key, int32_t *value);
KOX_API int pdsGet_SIZE(PDS *pds, const char *key, size_t *value);
KOX_API int pdsGet_TIME(PDS *pds, const char *key, int64_t *seconds);
KOX_API int pdsGet_F(PDS *pds, const char *key, double *value);
KOX_API int pdsGet_INT64(PDS *pds, const char *key, uint64_t *value);
/* New copy of the text (free it). */
KOX_API int pdsGet_PCH(PDS *pds, const char *key, char **text);
/* New integer array (free it). */
KOX_API int pdsGet_PI(PDS *pds, const char *key, int32_t **values);
/* New NULL-terminated array of integer arrays (pdsFreeTable PDS_PPI). */
KOX_API int pdsGet_PL(PDS *pds, const char *key, int32_t ***arrays);
/* New NULL-terminated array of texts (pdsFreeTable PDS_PPCH). */
KOX_API int pdsGet_PPCH(PDS *pds, const char *key, char ***texts);
/* New NULL-terminated array of PDSs (pdsFreeTable PDS_PPDS); a NULL key
 * reads the table at the cursor. */
KOX_API int pdsGet_PPDS(PDS *pds, const char *key, PDS ***entries);
/* New copy of a PDS_VOID element's bytes (free it) and its size. */
KOX_API int pdsGet_VOID(PDS *pds, const char *key, void **bytes,
                        size_t *size);
/* Pointer into the buffer (NULL for size 0); NULL key: at the cursor. */
KOX_API int pdsGet_CPCH(PDS *pds, const char *key, char **text);
/* New view handle over a nested PDS's bytes (pdsDelete frees the handle
 * only); NULL key: at the cursor. */
KOX_API int pdsGet_CPDS(PDS *pds, const char *key, PDS **view);
/* New PDS holding a copy of the element's data; NULL key: at the cursor. */
KOX_API int pdsGet_PDS(PDS *pds, const char *key, PDS **copy);
/* Copies at most `length` - 1 bytes of the text into `buffer` and ends it
 * with a NUL; NULL key: at the cursor. */
KOX_API int pdsGet_RGCH(PDS *pds, const char *key, char *buffer,
                        size_t length);

/* ---- Tables --------------------------------------------------------------*/

/* Appends one entry to the table `key`: `type` PDS_I (the integer carried
 * in `value` itself, e.g. (const void *)(intptr_t)n), PDS_PCH (a text) or
 * PDS_PDS (a PDS handle). Returns a PDS error code (0 success), or 1 with
 * last_error 4 for a NULL PDS handle as the value. */
KOX_API int pdsPutTable(PDS *pds, int32_t type, const char *key,
                        const void *value);
/* Reads entry `number` of the table `key` as `type` (PDS_I into an
 * int32_t, PDS_PCH a new copy, PDS_CPCH a pointer into the buffer, PDS_PDS
 * a new copy, PDS_CPDS a view made on the handle in *dest or a new one).
 * Returns a PDS error code (0 success); does not set last_error. */
KOX_API int pdsGetTable(PDS *pds, int32_t type, const char *key,
                        int32_t number, void *dest);
/* Frees an array returned by a table read of `type` (PDS_PPI, PDS_PPCH,
 * PDS_PPDS); other types and NULL do nothing. */
KOX_API void pdsFreeTable(int32_t type, void *array);

/* ---- Value lists ---------------------------------------------------------*/

/* `list` is "key%d,key%s,key%f,key" (an item without '%' is a text); one
 * argument per item. 0 when every item was stored, else 1. */
KOX_API int pdsPrintf(PDS *pds, const char *list, ...);
KOX_API int pdsVaPrintf(PDS *pds, const char *list, va_list args);
/* `list` items "key%d", "%f", "%s" (pointer into the PDS), "%Nb" (copy N
 * bytes, or all), "%T" (type code), "%L" (size); one destination pointer
 * per item. 0 when every item was delivered, else 1. */
KOX_API int pdsScanf(PDS *pds, const char *list, ...);
KOX_API int pdsVaScanf(PDS *pds, const char *list, va_list args);

/* ---- Record file ---------------------------------------------------------*/

/* A 16-byte little-endian header {offset of the oldest unread record,
 * unread count}, then records {flag u32 (1 unread, 0 read), size u32, the
 * PDS bytes}. */
typedef struct PdsFileHeader {
  uint64_t offset; /* oldest unread record; 16 when none was read */
  uint64_t count;  /* unread records */
} PdsFileHeader;

/* Handle of an open record file; one handle per file at a time, one thread
 * at a time. */
typedef struct PdsFile {
  int32_t fd;
  char *path;           /* owned copy */
  PdsFileHeader header; /* copy of the file's header */
} PdsFile;

/* Opens (creating with mode 0600) a record file; NULL on failure, also
 * when the name is a symbolic link or anything but a regular file. Bytes
 * after the last record the header counts (left by an append that was cut
 * off) are cut from the file. */
KOX_API PdsFile *pdsFileOpen(const char *path);
/* Writes the header, closes the file and frees the handle. */
KOX_API void pdsFileClose(PdsFile *file);
/* Appends the PDS as an unread record: 0, 4, 6, 8 (PDS_ERR_*). A failed
 * append leaves the file as it was before it. */
KOX_API int pdsFileWrite(PdsFile *file, const PDS *pds);
/* Reads the oldest unread record into a new PDS (*pds, its size in *size,
 * which may be NULL); with `mark` non-zero also marks it read. 0, 4, 5, 6,
 * 7, 8, 9; on failure *pds is NULL and nothing is marked. An empty record
 * gives 0 with *pds NULL and *size 0, and a marking read consumes it. */
KOX_API int pdsFileRead(PdsFile *file, PDS **pds, size_t *size, int mark);
/* Marks the oldest unread record read without reading its bytes. */
KOX_API int pdsFileMarkRead(PdsFile *file);
/* Empties the file; returns 16, or -1 (the handle then has no open file). */
KOX_API int pdsFileReset(PdsFile *file);
/* Prints one line per record to standard output. */
KOX_API int pdsFileDump(PdsFile *file);

KOX_EXTERN_C_END

#endif /* KOX_PDS_H */
