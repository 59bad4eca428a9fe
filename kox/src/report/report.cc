/*
 * Builds report schemas and report data as PDS trees and posts them under the schema and data
 * subjects. A schema handle holds one PDS whose "SCHEMA" table gets one {name, type} entry per
 * column, the type text coming from TextType or DecimalType. A data handle holds the report PDS
 * and a row PDS. AddCell fills the row's "ROW" table, NewRow appends the filled row to the
 * report's "DATA" table and empties it, and PostData flushes any pending row before posting the
 * whole report. Each temporary PDS is held in a UniquePds, so an early return deletes it.
 */
#include "report/report.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "kox/status.h"
#include "post/post.h"

namespace kox::report {

namespace {

// Lets std::unique_ptr release a PDS with pdsDelete, so each early return below deletes whatever
// was built so far.
struct PdsDeleter {
  void operator()(PDS* pds) const { pdsDelete(pds); }
};
using UniquePds = std::unique_ptr<PDS, PdsDeleter>;

}  // namespace

// Lengths above kMaxTextLength are clipped: 10000 gives "varchar(8000)", while 255 stays
// "varchar(255)".
std::string TextType(unsigned length) {
  return "varchar(" + std::to_string(std::min(length, kMaxTextLength)) + ")";
}

// Example: precision 50 with scale 60 becomes precision 38, then scale 38, giving
// "decimal(38,38)"; precision 10 with scale 2 stays "decimal(10,2)".
std::string DecimalType(unsigned precision, unsigned scale) {
  precision = std::min(precision, kMaxPrecision);
  // Limited after the precision, so that the scale never exceeds it.
  scale = std::min(scale, precision);
  return "decimal(" + std::to_string(precision) + "," + std::to_string(scale) +
         ")";
}

// The handle comes from calloc, so it starts zeroed. It must be released with std::free after its
// schema is deleted, as koxReportSchemaDestroy does.
ReportSchemaHandle* CreateSchema(const char* name, const char* description,
                                 int version) {
  auto* handle = static_cast<ReportSchemaHandle*>(
      std::calloc(1, sizeof(ReportSchemaHandle)));
  if (handle == nullptr) return nullptr;
  UniquePds schema(pdsCreate());
  // Any failed put frees the handle, and the UniquePds deletes the half-built schema, so the
  // caller only ever sees nullptr.
  if (schema == nullptr || pdsPut_PCH(schema.get(), "__NAME", name) != 0 ||
      pdsPut_PCH(schema.get(), "__DESCRIPTION", description) != 0 ||
      pdsPut_INT(schema.get(), "__VERSION", version) != 0) {
    std::free(handle);
    return nullptr;
  }
  handle->schema = schema.release();
  return handle;
}

ReportDataHandle* CreateData(const char* name) {
  auto* handle =
      static_cast<ReportDataHandle*>(std::calloc(1, sizeof(ReportDataHandle)));
  if (handle == nullptr) return nullptr;
  UniquePds report(pdsCreate());
  // The row exists from the start so cells can be added at once. If either PDS is missing or the
  // name cannot be put, both are deleted.
  UniquePds row(pdsCreate());
  if (report == nullptr || row == nullptr ||
      pdsPut_PCH(report.get(), "__NAME", name) != 0) {
    std::free(handle);
    return nullptr;
  }
  handle->report = report.release();
  handle->row = row.release();
  return handle;
}

// The column PDS is deleted when this returns, whether or not pdsPutTable succeeded.
int AddColumn(PDS* schema, const char* name, const char* type) {
  UniquePds column(pdsCreate());
  if (column == nullptr || pdsPut_PCH(column.get(), "name", name) != 0 ||
      pdsPut_PCH(column.get(), "type", type) != 0) {
    return KOX_OUT_OF_RESOURCES;
  }
  return pdsPutTable(schema, PDS_PDS, "SCHEMA", column.get());
}

// A nonzero result from `fill` counts as out of resources, just like a failed put of the name or
// type.
int AddCell(ReportDataHandle* handle, const char* name, int type,
            int (*fill)(PDS* cell, const void* value), const void* value) {
  // The row is remade here when the handle has none, so such a handle still takes cells.
  if (handle->row == nullptr) {
    handle->row = pdsCreate();
    if (handle->row == nullptr) return KOX_OUT_OF_RESOURCES;
  }
  UniquePds cell(pdsCreate());
  if (cell == nullptr || pdsPut_PCH(cell.get(), "name", name) != 0 ||
      pdsPut_INT(cell.get(), "type", type) != 0 ||
      fill(cell.get(), value) != 0) {
    return KOX_OUT_OF_RESOURCES;
  }
  return pdsPutTable(handle->row, PDS_PDS, "ROW", cell.get());
}

int NewRow(ReportDataHandle* handle) {
  if (handle->row == nullptr) {
    handle->row = pdsCreate();
    if (handle->row == nullptr) return KOX_OUT_OF_RESOURCES;
  }
  // An empty row is not appended, so calling NewRow twice in a row adds no blank entry to "DATA".
  if (handle->row->used == 0) return KOX_OK;
  int status = pdsPutTable(handle->report, PDS_PDS, "DATA", handle->row);
  // A row that could not be appended stays, so that no cell is lost.
  if (status == 0) pdsReset(handle->row);
  return status;
}

int PostSchema(PDS* schema) {
  return PostMessage(kSchemaSubject, 1, nullptr, schema, nullptr);
}

int PostData(ReportDataHandle* handle) {
  // Cells not yet appended are flushed first. If that fails, nothing is posted and the row keeps
  // its cells.
  if (handle->row != nullptr && handle->row->used != 0) {
    int status = NewRow(handle);
    if (status != 0) return status;
  }
  return PostMessage(kDataSubject, 1, nullptr, handle->report, nullptr);
}

}  // namespace kox::report
