// Report schemas and rows as the stand-in spooler records them, element by
// element: the column type texts and their limits, the cells of each type,
// rows finished and posted again, and handles or names that are missing.
#include "kox/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kox/status.h"
#include "testsupport/client_process.h"

namespace kox {
namespace {

using test::ClientProcess;

// A recorded part as "key:type=text" items, nested element bytes in braces:
// short enough to compare whole posts element by element.
std::string Dump(const std::vector<test::StandinElement>& part) {
  std::string out;
  for (const test::StandinElement& e : part) {
    if (!out.empty()) out += ' ';
    // Each element becomes its key, a colon and its numeric type. Nested elements recurse inside
    // braces, and the others add '=' and their text. For example, a type-7 "name" holding "/var"
    // gives "name:7=/var".
    out += e.key + ':' + std::to_string(e.type);
    if (!e.nested.empty()) {
      out += '{' + Dump(e.nested) + '}';
    } else {
      out += '=' + e.Text();
    }
  }
  return out;
}

class Report : public ::testing::Test {
 protected:
  // An ASSERT failing in SetUp stops the test body from running, so no test touches a process that
  // failed to start.
  void SetUp() override { ASSERT_TRUE(p_.ok()) << p_.error(); }
  std::vector<test::StandinFrame> Posts() {
    return p_.Frames("spooler", "post");
  }
  ClientProcess p_;
};

TEST_F(Report, SchemaColumnsAndTheirTypes) {
  // The adder is chosen by the first rule that fits: a non-null add, then a non-zero precision
  // (decimal), else text with its length. The expected texts show the limits: text over 8000
  // becomes varchar(8000), precision over 38 becomes 38, and scale is capped at the precision, so
  // d10_12 gives decimal(10,10).
  struct Column {
    const char* name;
    int (*add)(ReportSchemaHandle*, const char*);
    unsigned length, precision, scale;
    const char* type;
  } columns[] = {
      {"t255", nullptr, 255, 0, 0, "varchar(255)"},
      {"t10000", nullptr, 10000, 0, 0, "varchar(8000)"},
      {"n", koxReportSchemaAddNumber, 0, 0, 0, "bigint"},
      {"d10_12", nullptr, 0, 10, 12, "decimal(10,10)"},
      {"d50_4", nullptr, 0, 50, 4, "decimal(38,4)"},
      {"d50_45", nullptr, 0, 50, 45, "decimal(38,38)"},
      {"when", koxReportSchemaAddDatetime, 0, 0, 0, "datetime"},
  };
  ReportSchemaHandle* h = koxReportSchemaCreate("disks", "disk usage", 3);
  ASSERT_NE(h, nullptr);
  // The schema's own elements come first. SCHEMA (type 24) then holds one type-21 entry per
  // column, keyed by its position from 0.
  std::string expected =
      "__NAME:7=disks __DESCRIPTION:7=disk usage __VERSION:1=3 SCHEMA:24{";
  int index = 0;
  for (const Column& c : columns) {
    SCOPED_TRACE(c.name);
    int status =
        c.add != nullptr ? c.add(h, c.name)
        : c.precision != 0
            ? koxReportSchemaAddDecimal(h, c.name, c.precision, c.scale)
            : koxReportSchemaAddText(h, c.name, c.length);
    EXPECT_EQ(status, KOX_OK);
    if (index != 0) expected += ' ';
    // Column 0 gives "0:21{name:7=t255 type:7=varchar(255)}". Entries after the first are
    // separated by a space.
    expected += std::to_string(index++) + ":21{name:7=" + c.name +
                " type:7=" + c.type + "}";
  }
  expected += '}';
  ASSERT_EQ(koxReportSchemaPost(h), KOX_OK);
  koxReportSchemaDestroy(h);
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].HeaderText("subject"), "REPORT_SCHEMA");
  EXPECT_EQ(posts[0].HeaderText("pri"), "1");
  // A schema post carries no suppression header.
  EXPECT_EQ(posts[0].Header("suppression"), nullptr);
  EXPECT_EQ(Dump(posts[0].data), expected);
}

TEST_F(Report, RowsOfEveryCellTypePostedTwice) {
  ReportDataHandle* h = koxReportDataCreate("disks");
  ASSERT_NE(h, nullptr);
  // A NewRow on a row with no cells leaves no empty row in the posted data.
  EXPECT_EQ(koxReportDataNewRow(h), KOX_OK);  // empty: adds nothing
  EXPECT_EQ(koxReportDataAddText(h, "name", "/var"), KOX_OK);
  EXPECT_EQ(koxReportDataAddNumber(h, "used", -7), KOX_OK);
  EXPECT_EQ(koxReportDataAddDecimal(h, "pct", 92.5), KOX_OK);
  ASSERT_EQ(koxReportDataPost(h), KOX_OK);
  // This cell lands in row 1, not row 0, so the post before it finished row 0. The posted rows
  // stay and are sent again with the later ones.
  EXPECT_EQ(koxReportDataAddDatetimeEpoc(h, "at", 1700000000), KOX_OK);
  EXPECT_EQ(koxReportDataNewRow(h), KOX_OK);
  // A second NewRow in a row with no cells is dropped, so "ole" becomes row 2, not row 3.
  EXPECT_EQ(koxReportDataNewRow(h), KOX_OK);
  EXPECT_EQ(koxReportDataAddDatetimeVariantTime(h, "ole", 45000.25), KOX_OK);
  ASSERT_EQ(koxReportDataPost(h), KOX_OK);
  ASSERT_EQ(koxReportDataPost(h), KOX_OK);  // nothing new: the same rows
  koxReportDataDestroy(h);

  // Cell type codes are text 0, number 1, decimal 2, epoch datetime 3 and variant datetime 4.
  // Decimal values are written with six decimals, so 92.5 becomes 92.500000.
  const std::string row0 =
      "0:21{ROW:24{0:21{name:7=name type:1=0 value:7=/var} "
      "1:21{name:7=used type:1=1 value:1=-7} "
      "2:21{name:7=pct type:1=2 value:16=92.500000}}}";
  const std::string rows =
      row0 +
      " 1:21{ROW:24{0:21{name:7=at type:1=3 value:1=1700000000}}}"
      " 2:21{ROW:24{0:21{name:7=ole type:1=4 value:16=45000.250000}}}";
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].HeaderText("subject"), "REPORT_DATA");
  EXPECT_EQ(Dump(posts[0].data), "__NAME:7=disks DATA:24{" + row0 + "}");
  EXPECT_EQ(Dump(posts[1].data), "__NAME:7=disks DATA:24{" + rows + "}");
  EXPECT_EQ(Dump(posts[2].data), Dump(posts[1].data));
}

TEST_F(Report, MissingHandlesAndNames) {
  // A handle whose inner object is null is refused just like a null handle pointer.
  ReportSchemaHandle none{nullptr};
  EXPECT_EQ(koxReportSchemaAddText(nullptr, "c", 10), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxReportSchemaAddNumber(&none, "c"), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxReportSchemaAddDecimal(nullptr, "c", 5, 2),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxReportSchemaAddDatetime(&none, "c"), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxReportSchemaPost(nullptr), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxReportSchemaPost(&none), KOX_INVALID_ARGUMENT);
  koxReportSchemaDestroy(nullptr);

  ReportSchemaHandle* s = koxReportSchemaCreate("r", nullptr, 1);
  ASSERT_NE(s, nullptr);
  // The refused column leaves the schema without a SCHEMA element. The null description is posted
  // as an empty text of size 0.
  EXPECT_EQ(koxReportSchemaAddNumber(s, nullptr), KOX_INVALID_ARGUMENT);
  ASSERT_EQ(koxReportSchemaPost(s), KOX_OK);
  koxReportSchemaDestroy(s);

  ReportDataHandle no_report{nullptr, nullptr};
  EXPECT_EQ(koxReportDataAddText(nullptr, "c", "x"), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxReportDataAddNumber(nullptr, "c", 1), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxReportDataNewRow(nullptr), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxReportDataNewRow(&no_report), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxReportDataPost(nullptr), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxReportDataPost(&no_report), KOX_INVALID_ARGUMENT);
  koxReportDataDestroy(nullptr);

  // A handle whose row was taken gets a new one; a NULL name adds nothing.
  ReportDataHandle* d = koxReportDataCreate("r");
  ASSERT_NE(d, nullptr);
  // With its row deleted, the handle makes a new row for the next cell that is added.
  pdsDelete(d->row);
  d->row = nullptr;
  EXPECT_EQ(koxReportDataAddText(d, nullptr, "x"), KOX_INVALID_ARGUMENT);
  // A null value is kept and posted as an empty text. A null name is refused.
  EXPECT_EQ(koxReportDataAddText(d, "c", nullptr), KOX_OK);
  ASSERT_EQ(koxReportDataPost(d), KOX_OK);
  koxReportDataDestroy(d);

  auto posts = Posts();
  // Only the two valid handles posted anything. Every refused call and every null Destroy sent
  // nothing.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Dump(posts[0].data), "__NAME:7=r __DESCRIPTION:7= __VERSION:1=1");
  EXPECT_EQ(posts[0].Data("__DESCRIPTION")->size, 0);
  EXPECT_EQ(Dump(posts[1].data),
            "__NAME:7=r DATA:24{0:21{ROW:24{0:21{name:7=c type:1=0 "
            "value:7=}}}}");
}

}  // namespace
}  // namespace kox
