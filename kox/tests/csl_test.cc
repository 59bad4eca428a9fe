// Line tables, $NAME expansion and the small converters.
#include "kox/csl.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/env_guard.h"
#include "testsupport/temp_dir.h"

namespace {

using Rows = std::vector<std::string>;

// Rows of a table (empty for NULL), then releases it.
Rows Take(CslTable tbl) {
  // Walks the NULL-terminated row array up to its terminator, and stops at once when the table
  // itself is NULL.
  Rows rows;
  for (char** row = tbl; row != nullptr && *row != nullptr; ++row) {
    rows.emplace_back(*row);
  }
  // Rows are copied into std::string first, so the table can be released here and callers never
  // touch it again.
  cslTblFree(tbl);
  return rows;
}

// Every row is appended with index -1. The first call gets a NULL table and creates one, so an
// empty `rows` gives back NULL rather than an empty table.
CslTable Make(const Rows& rows) {
  CslTable tbl = nullptr;
  for (const auto& row : rows) tbl = cslLineInsert(tbl, row.c_str(), -1);
  return tbl;
}

// A NULL result becomes the text "<null>", so it cannot be mistaken for an empty string. The
// result is released with std::free, so the functions under test must return heap memory.
std::string TakeString(char* s) {
  std::string out = s != nullptr ? s : "<null>";
  std::free(s);
  return out;
}

// Deleter for the unique_ptr below, so every stream opened in a test is closed when it goes out of
// scope.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The content is written to an anonymous temporary file and the stream is rewound, so cslFileRead
// starts at the first byte.
File StreamWith(const std::string& content) {
  File f(std::tmpfile());
  std::fwrite(content.data(), 1, content.size(), f.get());
  std::rewind(f.get());
  return f;
}

// Each case is a stream's content and the rows the reader must return, checked one case at a time
// under its name.
TEST(CslTable, FileReadSplitsLines) {
  std::string long_line(3000, 'x');
  struct Case {
    const char* name;
    std::string content;
    Rows rows;
  } cases[] = {
      {"empty file gives no rows", "", {}},
      {"last line without newline", "a\nb\n\nc", {"a", "b", "", "c"}},
      {"final newline adds no row", "a\nb\n", {"a", "b"}},
      {"long line split at 2047",
       long_line + "\nz\n",
       {std::string(2047, 'x'), std::string(953, 'x'), "z"}},
  };
  // In the long-line case, 3000 'x' give one row of 2047 and one of 3000 - 2047 = 953; the newline
  // then ends that second row and "z" follows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File f = StreamWith(c.content);
    CslTable tbl = cslFileRead(f.get());
    // Even an empty file yields a table, only with no rows; NULL comes only from a NULL stream or
    // from reading again at end of file.
    ASSERT_NE(tbl, nullptr);
    EXPECT_EQ(Take(tbl), c.rows);
    // The stream is now at end of file: a second read gives no table.
    EXPECT_EQ(cslFileRead(f.get()), nullptr);
  }
  // A NULL stream is refused with NULL rather than being read.
  EXPECT_EQ(cslFileRead(nullptr), nullptr);
}

TEST(CslTable, FileReadManyRows) {
  std::string content;
  // 1234 short rows, so the first and last are checked after the table has grown well past a few
  // rows.
  for (int i = 0; i < 1234; ++i) content += std::to_string(i) + "\n";
  File f = StreamWith(content);
  Rows rows = Take(cslFileRead(f.get()));
  ASSERT_EQ(rows.size(), 1234u);
  EXPECT_EQ(rows[0], "0");
  EXPECT_EQ(rows[1233], "1233");
}

TEST(CslTable, FileWrite) {
  // The rows "a", "b\n" and "" are written as "a\nb\n": a newline is added only where a row lacks
  // one, and the empty row adds no bytes, yet the count is still 3 rows.
  CslTable tbl = Make({"a", "b\n", ""});
  File f(std::tmpfile());
  EXPECT_EQ(cslFileWrite(f.get(), tbl), 3);
  std::rewind(f.get());
  char text[16] = {};
  // At most 15 bytes are read, so the zeroed buffer keeps a terminator.
  size_t n = std::fread(text, 1, sizeof text - 1, f.get());
  EXPECT_EQ(std::string(text, n), "a\nb\n");
  // A NULL table or a NULL stream writes nothing and counts 0.
  EXPECT_EQ(cslFileWrite(f.get(), nullptr), 0);
  EXPECT_EQ(cslFileWrite(nullptr, tbl), 0);

  // A stream that refuses writes.
  kox::test::TempDir dir;
  std::string path = dir.File("ro");
  // A temporary that creates the file and closes it at the end of the statement, so the read-only
  // open on the next line finds it.
  File(std::fopen(path.c_str(), "w"));
  File ro(std::fopen(path.c_str(), "r"));
  ASSERT_NE(ro, nullptr);
  // Writing to a stream opened only for reading reports 0 rows.
  EXPECT_EQ(cslFileWrite(ro.get(), tbl), 0);
  cslTblFree(tbl);
}

// Inserts trace as [b], [a,b], [a,b,d], [a,b,c,d], unchanged for the NULL text, then [a,b,c,d,e],
// since an index past the end appends.
TEST(CslTable, InsertReplaceDelete) {
  // A NULL table grows a first row whatever the index.
  CslTable tbl = cslLineInsert(nullptr, "b", 5);
  tbl = cslLineInsert(tbl, "a", 0);
  tbl = cslLineInsert(tbl, "d", -1);
  tbl = cslLineInsert(tbl, "c", 2);
  tbl = cslLineInsert(tbl, nullptr, 0);  // no change
  tbl = cslLineInsert(tbl, "e", 99);
  ASSERT_NE(tbl, nullptr);
  // A negative index other than -1 also appends.
  EXPECT_EQ(Take(cslLineInsert(Make({"x"}), "y", -7)), (Rows{"x", "y"}));

  // Replaces and deletes trace as [a,b,c,d,E], [A,b,c,d,E], [A,b,c,d,D] (-1 is the last row),
  // [A,b,d,D] and [A,b,d].
  tbl = cslLineReplace(tbl, "E", 7);  // past the end: the last row
  tbl = cslLineReplace(tbl, "A", 0);
  tbl = cslLineReplace(tbl, "D", -1);
  tbl = cslLineDelete(tbl, 2);
  tbl = cslLineDelete(tbl, 7);  // the last row
  EXPECT_EQ(Take(tbl), (Rows{"A", "b", "d"}));

  // An empty table stays as it is.
  CslTable empty = cslLineDelete(Make({"only"}), 0);
  // Deleting the only row leaves a table whose first slot is the terminator, not a NULL table.
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], nullptr);
  EXPECT_EQ(cslLineReplace(empty, "x", 0), empty);
  EXPECT_EQ(cslLineDelete(empty, -1), empty);
  // Freeing returns NULL, so callers can write `tbl = cslTblFree(tbl)`.
  EXPECT_EQ(cslTblFree(empty), nullptr);
  EXPECT_EQ(cslLineReplace(nullptr, "x", 0), nullptr);
  EXPECT_EQ(cslLineDelete(nullptr, 0), nullptr);
}

// `null` tells a NULL result apart from an empty table, since Take gives no rows for either.
TEST(CslTable, StrTokTable) {
  struct Case {
    const char* text;
    size_t length;
    const char* delimiters;
    Rows rows;
    bool null;
  } cases[] = {
      {"a,,b", 4, ",", {"a", "b"}, false},
      {",,,", 3, ",", {}, true},
      {"", 0, ",", {}, true},
      {"a,b,c", 3, ",", {"a", "b"}, false},  // cut after three characters
      {"a,b", 100, ",", {"a", "b"}, false},
      {"  x y ", 6, " ", {"x", "y"}, false},
      {"k=v;w,x", 7, ";,", {"k=v", "w", "x"}, false},
      {"abc", 0, ",", {}, true},
      {nullptr, 3, ",", {}, true},
      {"a", 1, nullptr, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "<null>");
    CslTable tbl = cslStrTokTable(c.text, c.length, c.delimiters);
    EXPECT_EQ(tbl == nullptr, c.null);
    EXPECT_EQ(Take(tbl), c.rows);
  }
  // More tokens than one growth step.
  std::string many;
  // 450 tokens "t0 " to "t449 ", so the table must grow past any small first allocation.
  for (int i = 0; i < 450; ++i) many += "t" + std::to_string(i) + " ";
  Rows rows = Take(cslStrTokTable(many.c_str(), many.size(), " "));
  ASSERT_EQ(rows.size(), 450u);
  EXPECT_EQ(rows[449], "t449");
}

TEST(CslTable, TblToStr) {
  CslTable tbl = Make({"a", "b"});
  // The separator follows every row, the last one too; a NULL separator joins the rows directly,
  // and a NULL table gives "" rather than NULL.
  EXPECT_EQ(TakeString(cslTblToStr(tbl, ",")), "a,b,");
  EXPECT_EQ(TakeString(cslTblToStr(tbl, nullptr)), "ab");
  cslTblFree(tbl);
  EXPECT_EQ(TakeString(cslTblToStr(nullptr, ",")), "");

  // Past the first 1024 bytes.
  Rows big(300, "0123456789");
  tbl = Make(big);
  std::string joined = TakeString(cslTblToStr(tbl, "--"));
  // 300 rows of 10 digits plus a 2-byte separator come to 3600 bytes, well past 1024.
  EXPECT_EQ(joined.size(), 300u * 12);
  EXPECT_EQ(joined.substr(joined.size() - 12), "0123456789--");
  cslTblFree(tbl);
}

TEST(CslConvert, YesOrNo) {
  struct Case {
    const char* text;
    int yes;
  } cases[] = {{"YES", 1}, {"Y", 1},  {"Enable", 1}, {"1", 1},  {"true", 0},
               {"on", 0},  {"10", 0}, {"", 0},       {"ye", 0}, {"yess", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The release-0 call gets a writable stack copy that it must not free; the release-1 call gets
    // a heap copy it takes over.
    char text[16];
    std::strcpy(text, c.text);
    EXPECT_EQ(cslYesOrNo(text, 0), c.yes);
    // With release the function frees the text (checked by the sanitizer).
    EXPECT_EQ(cslYesOrNo(strdup(c.text), 1), c.yes);
  }
  // A NULL text is "no", even when asked to release it.
  EXPECT_EQ(cslYesOrNo(nullptr, 1), 0);
}

TEST(CslConvert, StrToSec) {
  struct Case {
    const char* text;
    int seconds;
  } cases[] = {
      {"90", 90},
      {"1h30m", 5400},
      {"1d", 86400},
      {"1h30", 3600},
      {"5x", 0},
      {"", 0},
      {"2d 4h", 187200},
      {"1 h", 3600},
      {"10S", 10},
      {"1hour30min", 5400},
      {"1h 1x 30s", 3630},
      {"h", 0},
      {"99999999999999999999d", INT_MAX},
      {"300000000000", INT_MAX},
      {"30000d30000d", INT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cslStrToSec(c.text), c.seconds);
  }
  EXPECT_EQ(cslStrToSec(nullptr), 0);
  // 500 digits overflow any integer type, yet the result still clamps rather than wrapping.
  std::string digits(500, '9');
  EXPECT_EQ(cslStrToSec((digits + "s").c_str()), INT_MAX);
}

TEST(CslConvert, ConvertBase) {
  struct Case {
    int value;
    int base;
    const char* digits;  // nullptr: refused
  } cases[] = {
      {255, 16, "FF"},
      {5, 2, "101"},
      {0, 10, "0"},
      {INT_MAX, 16, "7FFFFFFF"},
      {INT_MAX, 2, "1111111111111111111111111111111"},
      {35, 3, "1022"},
      {-1, 10, nullptr},
      {INT_MIN, 16, nullptr},
      {10, 1, nullptr},
      {10, 0, nullptr},
      {10, -2, nullptr},
      {10, 17, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " base " + std::to_string(c.base));
    const char* got = cslConvertBase(c.value, c.base);
    if (c.digits == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.digits);
    }
  }
}

TEST(CslConvert, IsNumeric) {
  struct Case {
    const char* text;
    int result;
  } cases[] = {{"-1.5", 1}, {"1,000", 1}, {"+", 1}, {"42", 1},
               {"1e5", 0},  {"12 ", 0},   {"", -1}, {nullptr, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "<null>");
    EXPECT_EQ(cslIsNumeric(c.text), c.result);
  }
}

TEST(CslConvert, PrintfAndCase) {
  // An empty formatted result gives NULL rather than an empty string, unlike cslTblToStr.
  EXPECT_EQ(cslPrintf("%s", ""), nullptr);
  EXPECT_EQ(TakeString(cslPrintf("%d-%s", 7, "x")), "7-x");
  // Longer than the 5000-byte working buffer: kept whole.
  std::string big(6000, 'q');
  EXPECT_EQ(TakeString(cslPrintf("<%s>", big.c_str())), "<" + big + ">");

  char text[] = "MiXeD 1";
  // Case is converted in place and the same buffer is returned, so the second call sees the
  // lower-cased text; an empty or NULL text gives NULL.
  EXPECT_STREQ(cslToLower(text), "mixed 1");
  EXPECT_STREQ(cslToUpper(text), "MIXED 1");
  char empty[] = "";
  EXPECT_EQ(cslToLower(empty), nullptr);
  EXPECT_EQ(cslToUpper(nullptr), nullptr);
}

// EnvGuard restores the environment afterwards; KOX_CSL_LOOP holds a reference to HOME to show
// values are not expanded twice.
TEST(CslExpand, FromEnvironment) {
  kox::test::EnvGuard env;
  env.Set("HOME", "/h");
  env.Set("KOX_CSL_LOOP", "$HOME");
  env.Unset("NOPE");
  struct Case {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"$HOME/x", "/h/x"},
      {"\\$HOME", "$HOME"},
      {"$NOPE", "$NOPE"},
      {"a$", "a$"},
      {"$-1", "$-1"},
      {"$KOX_CSL_LOOP", "$HOME"},  // values are not expanded again
      {"a\\\\b", "a\\\\b"},        // no '$': backslashes stay
      {"\\\\$HOME", "\\/h"},
      {"$HOME$HOME", "/h/h"},
      {"$HOME_x", "$HOME_x"},
      {"$NOPE\\$HOME", "$NOPE$HOME"},
      // Escapes are done only up to the last name.
      {"x\\\\y $HOME z\\\\w", "x\\y /h z\\\\w"},
      {"back\\", "back\\"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TakeString(cslStrExpandEnv(c.text)), c.expanded);
  }
  // A NULL text gives NULL rather than an empty string.
  EXPECT_EQ(cslStrExpandEnv(nullptr), nullptr);
}

// The lookup returns static buffers that cslStrExpand must not free; any name not handled gives
// NULL, and the caller keeps that "$name" as written.
char* TestLookup(const char* name) {
  static char one[] = "first";
  static char dollar[] = "$1$";
  if (std::strcmp(name, "1") == 0) return one;
  // "d" yields "$1$", which must appear literally because a looked-up value is not expanded again.
  if (std::strcmp(name, "d") == 0) return dollar;
  // A 600-character name still resolves, so names longer than a short fixed buffer are looked up
  // whole.
  if (std::strlen(name) == 600) return one;
  return nullptr;
}

// The PDS argument is passed through from cslStrExpandEx and only tested for NULL here.
char* TestPdsLookup(const char* name, PDS* pds) {
  static char marker[] = "pds";
  return pds != nullptr && std::strcmp(name, "k") == 0 ? marker : nullptr;
}

TEST(CslExpand, CallerLookups) {
  EXPECT_EQ(TakeString(cslStrExpand("$1 and $d $2", TestLookup)),
            "first and $1$ $2");
  std::string long_name(600, 'n');
  EXPECT_EQ(
      TakeString(cslStrExpand(("<$" + long_name + ">").c_str(), TestLookup)),
      "<first>");
  // With no lookup function, every "$name" stays as written.
  EXPECT_EQ(TakeString(cslStrExpand("$1", nullptr)), "$1");

  // The pointer is never dereferenced by TestPdsLookup, so any non-NULL address serves to show it
  // reaches the lookup.
  PDS* fake = reinterpret_cast<PDS*>(&long_name);  // passed through only
  EXPECT_EQ(TakeString(cslStrExpandEx("$k/$j", TestPdsLookup, fake)), "pds/$j");
  // With a NULL PDS the lookup finds nothing, so "$k" stays.
  EXPECT_EQ(TakeString(cslStrExpandEx("$k", TestPdsLookup, nullptr)), "$k");
}

TEST(CslExpand, FromPds) {
  PDS* pds = pdsCreate();
  ASSERT_NE(pds, nullptr);
  ASSERT_EQ(pdsPut_PCH(pds, "host", "srv$port"), 0);
  // Values come from the PDS as they are, so "srv$port" is not expanded further. A key stored with
  // no data counts as absent, while an empty text replaces its name with nothing.
  ASSERT_EQ(pdsPut_PCH(pds, "empty", nullptr), 0);  // no data: no value
  ASSERT_EQ(pdsPut_PCH(pds, "blank", ""), 0);       // an empty text is one
  struct Case {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"$host:$port", "srv$port:$port"},
      {"[$empty]", "[$empty]"},
      {"[$blank]", "[]"},
      {"\\\\$host\\$host", "\\srv$port$host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TakeString(cslStrExpandPds(c.text, pds)), c.expanded);
  }
  // A NULL PDS leaves every name unexpanded.
  EXPECT_EQ(TakeString(cslStrExpandPds("$host", nullptr)), "$host");
  pdsDelete(pds);
}

}  // namespace
