// The exported functions of the report family.
#include <cstdlib>
#include <string>

#include "kox/internal/c_boundary.h"
#include "kox/report.h"
#include "kox/status.h"
#include "report/report.h"

namespace {

namespace r = kox::report;

// These are the fill callbacks for AddCell; each reads `value` as the type its caller passed.
// Numbers point at the exported function's own parameter, which is still alive because AddCell
// calls fill before it returns.
int PutText(PDS* cell, const void* value) {
  return pdsPut_PCH(cell, "value", static_cast<const char*>(value));
}

int PutInt(PDS* cell, const void* value) {
  return pdsPut_INT(cell, "value", *static_cast<const int*>(value));
}

int PutDouble(PDS* cell, const void* value) {
  return pdsPut_F(cell, "value", *static_cast<const double*>(value));
}

// Checks the arguments and appends a column of the type `make_type` gives.
template <typename MakeType>
int Column(const char* function, ReportSchemaHandle* handle, const char* name,
           MakeType make_type) noexcept {
  // Checked before the boundary, so a null handle, schema or name returns KOX_INVALID_ARGUMENT
  // without make_type ever running.
  if (handle == nullptr || handle->schema == nullptr || name == nullptr)
    return KOX_INVALID_ARGUMENT;
  return kox::StatusBoundary(function, [&]() -> int {
    // The type text is built inside the boundary call, and the string lives until AddColumn
    // returns, which covers every use of c_str().
    std::string type = make_type();
    return r::AddColumn(handle->schema, name, type.c_str());
  });
}

int Cell(const char* function, ReportDataHandle* handle, const char* name,
         int type, int (*fill)(PDS*, const void*), const void* value) noexcept {
  // The row is not checked here, because AddCell creates a missing one.
  if (handle == nullptr || name == nullptr) return KOX_INVALID_ARGUMENT;
  return kox::StatusBoundary(function, [&]() -> int {
    return r::AddCell(handle, name, type, fill, value);
  });
}

}  // namespace

extern "C" {

ReportSchemaHandle* koxReportSchemaCreate(const char* name,
                                          const char* description,
                                          int version) {
  // CreateSchema already yields nullptr when memory runs out; the boundary only wraps it.
  return kox::PointerBoundary<ReportSchemaHandle>("koxReportSchemaCreate", [&] {
    return r::CreateSchema(name, description, version);
  });
}

int koxReportSchemaAddText(ReportSchemaHandle* handle, const char* name,
                           unsigned int length) {
  // Example: a length of 9000 puts a column typed "varchar(8000)".
  return Column("koxReportSchemaAddText", handle, name,
                [&] { return r::TextType(length); });
}

int koxReportSchemaAddNumber(ReportSchemaHandle* handle, const char* name) {
  // Whole-number columns always get the type "bigint", so there is no argument to clip.
  return Column("koxReportSchemaAddNumber", handle, name,
                [] { return std::string("bigint"); });
}

int koxReportSchemaAddDecimal(ReportSchemaHandle* handle, const char* name,
                              unsigned int precision, unsigned int scale) {
  return Column("koxReportSchemaAddDecimal", handle, name,
                [&] { return r::DecimalType(precision, scale); });
}

int koxReportSchemaAddDatetime(ReportSchemaHandle* handle, const char* name) {
  return Column("koxReportSchemaAddDatetime", handle, name,
                [] { return std::string("datetime"); });
}

int koxReportSchemaPost(ReportSchemaHandle* handle) {
  // Only the handle and its PDS are checked, so a schema with no columns is posted as well.
  if (handle == nullptr || handle->schema == nullptr)
    return KOX_INVALID_ARGUMENT;
  return kox::StatusBoundary("koxReportSchemaPost",
                             [&] { return r::PostSchema(handle->schema); });
}

// The schema is deleted before the calloc'd handle is freed. A null handle is ignored.
void koxReportSchemaDestroy(ReportSchemaHandle* handle) {
  if (handle == nullptr) return;
  pdsDelete(handle->schema);
  std::free(handle);
}

ReportDataHandle* koxReportDataCreate(const char* name) {
  return kox::PointerBoundary<ReportDataHandle>(
      "koxReportDataCreate", [&] { return r::CreateData(name); });
}

int koxReportDataAddText(ReportDataHandle* handle, const char* name,
                         const char* text) {
  return Cell("koxReportDataAddText", handle, name, KOX_REPORT_TEXT, PutText,
              text);
}

int koxReportDataAddNumber(ReportDataHandle* handle, const char* name,
                           int value) {
  // The number is passed by address to PutInt. The tag KOX_REPORT_NUMBER tells it apart from an
  // epoch datetime, which is stored the same way.
  return Cell("koxReportDataAddNumber", handle, name, KOX_REPORT_NUMBER, PutInt,
              &value);
}

int koxReportDataAddDecimal(ReportDataHandle* handle, const char* name,
                            double value) {
  return Cell("koxReportDataAddDecimal", handle, name, KOX_REPORT_DECIMAL,
              PutDouble, &value);
}

int koxReportDataAddDatetimeEpoc(ReportDataHandle* handle, const char* name,
                                 int seconds) {
  return Cell("koxReportDataAddDatetimeEpoc", handle, name,
              KOX_REPORT_DATETIME_EPOC, PutInt, &seconds);
}

int koxReportDataAddDatetimeVariantTime(ReportDataHandle* handle,
                                        const char* name, double days) {
  // Days are stored as a double, like a decimal, but tagged KOX_REPORT_DATETIME_VARIANT.
  return Cell("koxReportDataAddDatetimeVariantTime", handle, name,
              KOX_REPORT_DATETIME_VARIANT, PutDouble, &days);
}

int koxReportDataNewRow(ReportDataHandle* handle) {
  // The report PDS is checked, not the row, because NewRow makes a missing row itself.
  if (handle == nullptr || handle->report == nullptr)
    return KOX_INVALID_ARGUMENT;
  return kox::StatusBoundary("koxReportDataNewRow",
                             [&] { return r::NewRow(handle); });
}

int koxReportDataPost(ReportDataHandle* handle) {
  if (handle == nullptr || handle->report == nullptr)
    return KOX_INVALID_ARGUMENT;
  // PostData appends a pending row before posting, so the last cells need no explicit NewRow.
  return kox::StatusBoundary("koxReportDataPost",
                             [&] { return r::PostData(handle); });
}

// The current row is deleted too, including any cells that were never appended by NewRow.
void koxReportDataDestroy(ReportDataHandle* handle) {
  if (handle == nullptr) return;
  pdsDelete(handle->report);
  pdsDelete(handle->row);
  std::free(handle);
}

}  // extern "C"
