// Report schemas and rows: the PDS layout of both posts and the column type
// texts. The exported calls are in kox/report.h; these are the same
// operations without the C boundary (arguments already checked).
#ifndef KOX_SRC_REPORT_REPORT_H_
#define KOX_SRC_REPORT_REPORT_H_

#include <string>

#include "kox/pds.h"
#include "kox/report.h"

namespace kox::report {

inline constexpr const char* kSchemaSubject = "REPORT_SCHEMA";
inline constexpr const char* kDataSubject = "REPORT_DATA";
// The longest text column and the largest decimal precision.
inline constexpr unsigned kMaxTextLength = 8000;
inline constexpr unsigned kMaxPrecision = 38;

// Column type texts.
std::string TextType(unsigned length);
std::string DecimalType(unsigned precision, unsigned scale);

// New handles; nullptr when memory runs out.
ReportSchemaHandle* CreateSchema(const char* name, const char* description,
                                 int version);
ReportDataHandle* CreateData(const char* name);

// Appends the column {name, type} to the schema's "SCHEMA" table: the
// table's result, 8 when the entry cannot be made.
int AddColumn(PDS* schema, const char* name, const char* type);

// Appends a cell to the current row (made when the handle has none): the
// table's result, 8 when the cell cannot be made. `fill` puts "value".
int AddCell(ReportDataHandle* handle, const char* name, int type,
            int (*fill)(PDS* cell, const void* value), const void* value);

// koxReportDataNewRow on a valid handle.
int NewRow(ReportDataHandle* handle);

// The two posts (priority 1, no suppression key).
int PostSchema(PDS* schema);
int PostData(ReportDataHandle* handle);

}  // namespace kox::report

#endif  // KOX_SRC_REPORT_REPORT_H_
