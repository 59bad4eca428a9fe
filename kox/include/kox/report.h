/* Report data: a probe's tabular reports posted to the spooler.
 *
 * A report is described once by a schema (name, description, version and
 * typed columns), posted with subject "REPORT_SCHEMA", and filled by rows of
 * typed cells, posted with subject "REPORT_DATA".
 *
 * Schema data: "__NAME", "__DESCRIPTION", "__VERSION" (int), then the table
 * "SCHEMA" with one entry {"name", "type"} per column in the order added.
 * The column types are "varchar(N)" (N at most 8000), "bigint",
 * "decimal(P,S)" (P at most 38, S at most P) and "datetime".
 *
 * Report data: "__NAME", then the table "DATA" with one entry per finished
 * row; a row holds the table "ROW" with one entry {"name", "type", "value"}
 * per cell. Cell types: 0 text, 1 number (int), 2 decimal (double),
 * 3 seconds since 1970 (int), 4 OLE automation date (double, days since
 * 30 December 1899).
 *
 * Results are bus statuses (kox/status.h): 0 done, 3 a NULL handle,
 * PDS or name, 8 no memory for an entry; an append gives the PDS table
 * result (0 done); a post gives the spooler post's status.
 *
 * Threads: a handle has no lock; one thread uses a handle at a time. */
#ifndef KOX_REPORT_H
#define KOX_REPORT_H

#include "kox/export.h"
#include "kox/pds.h"

KOX_EXTERN_C_BEGIN

/* Cell type codes of report rows. */
enum {
  KOX_REPORT_TEXT = 0,
  KOX_REPORT_NUMBER = 1,
  KOX_REPORT_DECIMAL = 2,
  KOX_REPORT_DATETIME_EPOC = 3,
  KOX_REPORT_DATETIME_VARIANT = 4
};

/* A report schema; made by koxReportSchemaCreate, freed by
 * koxReportSchemaDestroy (which deletes the PDS too). */
typedef struct ReportSchemaHandle {
  PDS *schema;
} ReportSchemaHandle;

/* A report's rows; made by koxReportDataCreate, freed by
 * koxReportDataDestroy (which deletes both PDSs). `row` collects the cells
 * of the row in progress. */
typedef struct ReportDataHandle {
  PDS *report;
  PDS *row;
} ReportDataHandle;

/* New schema with its name, description and version; NULL when memory runs
 * out. */
KOX_API ReportSchemaHandle *koxReportSchemaCreate(const char *name,
                                                  const char *description,
                                                  int version);
/* Appends a column of type "varchar(length)" (length above 8000 taken as
 * 8000). 3 when the handle, its PDS or the name is NULL (nothing added). */
KOX_API int koxReportSchemaAddText(ReportSchemaHandle *handle,
                                   const char *name, unsigned int length);
/* Appends a "bigint" column; results as above. */
KOX_API int koxReportSchemaAddNumber(ReportSchemaHandle *handle,
                                     const char *name);
/* Appends a "decimal(precision,scale)" column: the scale is limited to the
 * precision, the precision to 38, and the scale again to that precision. */
KOX_API int koxReportSchemaAddDecimal(ReportSchemaHandle *handle,
                                      const char *name, unsigned int precision,
                                      unsigned int scale);
/* Appends a "datetime" column; results as above. */
KOX_API int koxReportSchemaAddDatetime(ReportSchemaHandle *handle,
                                       const char *name);
/* Posts the schema ("REPORT_SCHEMA", priority 1); 3 when the handle or its
 * PDS is NULL. */
KOX_API int koxReportSchemaPost(ReportSchemaHandle *handle);
/* Deletes the schema PDS and frees the handle; NULL does nothing. */
KOX_API void koxReportSchemaDestroy(ReportSchemaHandle *handle);

/* New report with its name and an empty row; NULL when memory runs out. */
KOX_API ReportDataHandle *koxReportDataCreate(const char *name);
/* Append one cell to the current row; 3 when the handle or the name is
 * NULL. */
KOX_API int koxReportDataAddText(ReportDataHandle *handle, const char *name,
                                 const char *text);
KOX_API int koxReportDataAddNumber(ReportDataHandle *handle, const char *name,
                                   int value);
KOX_API int koxReportDataAddDecimal(ReportDataHandle *handle,
                                    const char *name, double value);
KOX_API int koxReportDataAddDatetimeEpoc(ReportDataHandle *handle,
                                         const char *name, int seconds);
KOX_API int koxReportDataAddDatetimeVariantTime(ReportDataHandle *handle,
                                                const char *name,
                                                double days);
/* Finishes the current row: 0 when it holds no cell; otherwise appends it
 * to "DATA", empties it and returns the append's result. 3 for NULL. */
KOX_API int koxReportDataNewRow(ReportDataHandle *handle);
/* Finishes a non-empty current row, then posts the whole report
 * ("REPORT_DATA", priority 1). The report keeps its rows: a second post
 * sends them again with those finished since. 3 when the handle or its
 * report PDS is NULL. */
KOX_API int koxReportDataPost(ReportDataHandle *handle);
/* Deletes both PDSs and frees the handle; NULL does nothing. */
KOX_API void koxReportDataDestroy(ReportDataHandle *handle);

KOX_EXTERN_C_END

#endif /* KOX_REPORT_H */
