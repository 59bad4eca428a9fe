/*
 * Checks the PDS text forms: the bounded one-line form from pds2strbuf and pds2str, the column
 * dump from pdstext::Dump, `$` expansion by pdsExpand, and the reading of sectioned configuration
 * files by pdsCfgRead. Helpers build fixtures (Sample, Nested) and capture each form as a
 * std::string (Line, DumpText, Expand) so that table-driven cases can compare whole strings.
 * ExpansionTable fixes the clock before its cases and clears it at the end. CfgReadTest resets
 * client state around each test and undoes charset and locale overrides in TearDown, so one test's
 * settings never reach the next.
 */
#include "pdstext/pds_text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "charset/charset.h"
#include "client/client.h"
#include "kox/charset.h"
#include "kox/pds.h"
#include "kox/pds_text.h"
#include "platform/time.h"
#include "testsupport/file_kinds.h"
#include "testsupport/temp_dir.h"
#include "pds/pds.h"

namespace kox {
namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; a failed create still hands back the null pointer wrapped.
UniquePds NewPds() {
  PDS* pds = pdsCreate();
  EXPECT_NE(pds, nullptr);
  return UniquePds(pds);
}

// The 64 KiB buffer bounds the captured form, and the copy stops at the first NUL that pds2strbuf
// writes.
std::string Line(PDS* pds) {
  std::vector<char> buffer(1 << 16);
  pds2strbuf(pds, buffer.data(), buffer.size());
  return buffer.data();
}

// After the dump, ftell gives the file's length because the position sits at the end; rewinding
// then reads exactly that many bytes back.
std::string DumpText(PDS* pds) {
  std::FILE* file = std::tmpfile();
  EXPECT_EQ(pdstext::Dump(pds, file), 0);
  std::string text(static_cast<std::size_t>(std::ftell(file)), '\0');
  std::rewind(file);
  EXPECT_EQ(std::fread(text.data(), 1, text.size(), file), text.size());
  std::fclose(file);
  return text;
}

// The caller frees the string pdsExpand returns; a null result becomes "(null)" so that cases can
// still compare text.
std::string Expand(PDS* pds, const char* text, const char* def = nullptr) {
  char* result = pdsExpand(pds, text, def);
  std::string copy = result != nullptr ? result : "(null)";
  std::free(result);
  return copy;
}

// Builds what `$time` and `$now` are expected to give: the locale's date and time in local time;
// strftime's count sizes the string.
std::string LocalTimeText(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char text[64];
  return std::string(text, std::strftime(text, sizeof(text), "%x %X", &tm));
}

// A PDS nested `levels` deep under the key "n", with "leaf" innermost.
UniquePds Nested(int levels) {
  UniquePds pds = NewPds();
  pdsPut_INT(pds.get(), "leaf", 1);
  // Each pass wraps the PDS built so far under "n", so Nested(2) reads n=[n=[leaf=1]].
  for (int i = 0; i < levels; ++i) {
    UniquePds outer = NewPds();
    pdsPut_PDS(outer.get(), "n", pds.get());
    pds = std::move(outer);
  }
  return pds;
}

// s=hello inner=[x=1 deep=[z=zz]] f=1.500000
UniquePds Sample() {
  UniquePds deep = NewPds();
  pdsPut_PCH(deep.get(), "z", "zz");
  UniquePds inner = NewPds();
  pdsPut_INT(inner.get(), "x", 1);
  pdsPut_PDS(inner.get(), "deep", deep.get());
  UniquePds pds = NewPds();
  pdsPut_PCH(pds.get(), "s", "hello");
  pdsPut_PDS(pds.get(), "inner", inner.get());
  pdsPut_F(pds.get(), "f", 1.5);
  return pds;
}

// Expected strings show each one-line rule: bytes as HEX(count) with only the first 16 bytes in
// hex, text cut to 64 characters, a null text as nothing after "=", and a null PDS as NULL.
TEST(PdsTextTest, OneLineForms) {
  UniquePds a = NewPds();
  const unsigned char two[] = {0x00, 0xFF};
  pdsPut_INT(a.get(), "a", 1);
  pdsPut_VOID(a.get(), "b", two, sizeof(two));

  UniquePds v = NewPds();
  unsigned char bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(i);
  pdsPut_VOID(v.get(), "v", bytes, sizeof(bytes));
  pdsPut_PCH(v.get(), "t", std::string(100, 'x').c_str());
  pdsPut_PCH(v.get(), "e", nullptr);

  UniquePds tables = NewPds();
  UniquePds entry = NewPds();
  pdsPut_PCH(entry.get(), "k", "v");
  pdsPutTable(tables.get(), PDS_PDS, "tab", entry.get());
  pdsPutTable(tables.get(), PDS_PDS, "tab", entry.get());
  pdsPutTable(tables.get(), PDS_PCH, "txt", "x");

  UniquePds empty = NewPds();
  const struct {
    const char* name;
    PDS* pds;
    std::string expected;
  } cases[] = {
      {"int and bytes", a.get(), "a=1 b=HEX(2):00ff"},
      {"nested", Sample().release(), "s=hello inner=[x=1 deep=[z=zz]] f=1.500000"},
      {"long bytes, long text, no data", v.get(),
       "v=HEX(20):000102030405060708090a0b0c0d0e0f t=" + std::string(64, 'x') +
           " e="},
      {"tables", tables.get(), "tab=PPDS(30) txt=0"},
      {"empty", empty.get(), ""},
      {"none", nullptr, "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Line(c.pds), c.expected);
  }
  // Sample's result was released into the case table so that its pointer outlived the temporary;
  // only this delete frees it.
  pdsDelete(cases[1].pds);
}

TEST(PdsTextTest, OneLineFormIsCutAtEveryBufferSize) {
  UniquePds pds = Sample();
  const std::string full = Line(pds.get());
  // For every size, the output must be the first size-1 bytes of the full form plus a NUL; size 1
  // leaves an empty string. The '#' fill makes a missing terminator show up as extra text.
  for (std::size_t size = 1; size <= full.size() + 2; ++size) {
    SCOPED_TRACE(size);
    // Exactly `size` bytes, so that the sanitizer build sees any overflow.
    std::unique_ptr<char[]> buffer(new char[size]);
    std::memset(buffer.get(), '#', size);
    EXPECT_EQ(pds2strbuf(pds.get(), buffer.get(), size), buffer.get());
    EXPECT_EQ(std::string(buffer.get()), full.substr(0, size - 1));
  }
  char small[5] = "####";
  // "NULL" cut to a 3-byte buffer leaves two letters and the NUL.
  pds2strbuf(nullptr, small, 3);
  EXPECT_STREQ(small, "NU");
  pds2strbuf(pds.get(), small, 0);
  EXPECT_STREQ(small, "NU");  // size 0 writes nothing
  // A null buffer gives null back and nothing is written.
  EXPECT_EQ(pds2strbuf(pds.get(), nullptr, 10), nullptr);
  EXPECT_STREQ(pds2str(pds.get()), full.c_str());
  EXPECT_STREQ(pds2str(nullptr), "NULL");

  // The cursor is left at the first element.
  char* key = nullptr;
  // This step moves the cursor past "s". Getting "s" again after pds2strbuf shows the call rewound
  // the cursor rather than leaving it where it was.
  ASSERT_EQ(pdsGetNext(pds.get(), &key, nullptr, nullptr, nullptr), 0);
  pds2strbuf(pds.get(), small, sizeof(small));
  ASSERT_EQ(pdsGetNext(pds.get(), &key, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(key, "s");
}

TEST(PdsTextTest, DumpOfNestedPdsAndTables) {
  UniquePds inner = NewPds();
  pdsPut_INT(inner.get(), "x", 1);
  UniquePds pds = NewPds();
  const unsigned char two[] = {0x00, 0xFF};
  pdsPut_INT(pds.get(), "a", 1);
  pdsPut_PCH(pds.get(), "s", "hi");
  pdsPut_PDS(pds.get(), "inner", inner.get());
  pdsPut_VOID(pds.get(), "v", two, sizeof(two));
  pdsPutTable(pds.get(), PDS_PCH, "tab", "x");
  pdsPutTable(pds.get(), PDS_PCH, "tab", "y");
  pdsPut_PCH(pds.get(), "e", nullptr);
  pdsPut_INT64(pds.get(), "n", 7);
  pdsPut(pds.get(), PDS_SEP, "sep", nullptr, 0);
  // Columns are key, type name and length, each padded, then the value. Text lengths count the
  // terminating NUL ("hi" is 3), a null text shows length 0 and NULL, an INT64 shows as unknown,
  // and each nesting level adds one leading space.
  EXPECT_EQ(DumpText(pds.get()),
            "a               PDS_I             2 1\n"
            "s               PDS_PCH           3 hi\n"
            "inner           PDS_PDS           8 \n"
            " x               PDS_I             2 1\n"
            "v               PDS_VOID          2 HEX:00ff\n"
            "tab             PDS_PPCH         16 \n"
            " 0               PDS_PCH           2 x\n"
            " 1               PDS_PCH           2 y\n"
            "e               PDS_PCH           0 NULL\n"
            "n               unknown           4 \n"
            "sep             PDS_SEP           8 PDS_SEP\n");

  UniquePds long_text = NewPds();
  pdsPut_PCH(long_text.get(), "long", std::string(400, 'x').c_str());
  // A 401-byte text is printed as its first 300 characters followed by a '~'.
  EXPECT_EQ(DumpText(long_text.get()),
            "long            PDS_PCH         401 " + std::string(300, 'x') +
                "~\n");
  EXPECT_EQ(pdsDump(nullptr), 1);
}

TEST(PdsTextTest, DeepNestingIsCutNotOverflowed) {
  UniquePds pds = Nested(200);
  // Nested(200) goes deeper than kMaxNesting, so the dump stops at that depth, and "leaf" is never
  // reached.
  const std::string dump = DumpText(pds.get());
  // One line per level down to the deepest printed level, indented by it.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'),
            pdstext::kMaxNesting + 1);
  EXPECT_NE(dump.find("\n" + std::string(pdstext::kMaxNesting, ' ') + "n "),
            std::string::npos);
  EXPECT_EQ(dump.find("leaf"), std::string::npos);

  std::string expected;
  for (int i = 0; i <= pdstext::kMaxNesting; ++i) expected += "n=[";
  expected += "??" + std::string(pdstext::kMaxNesting + 1, ']');
  EXPECT_EQ(Line(pds.get()), expected);
}

TEST(PdsTextTest, ExpansionTable) {
  UniquePds pds = NewPds();
  pdsPut_PCH(pds.get(), "item", "book");
  pdsPut_PCH(pds.get(), "empty", nullptr);
  pdsPut_INT(pds.get(), "n", 42);
  pdsPut_INT(pds.get(), "koxts", 1000000000);
  pdsPut_PCH(pds.get(), "big", std::string(600, 'b').c_str());
  // The fixed clock is given in milliseconds, so `$now` expands to the time of second 1700000000,
  // while `$time` takes "koxts" in seconds.
  plat::SetFixedClock(int64_t{1700000000} * 1000);
  const std::string long_name(1000, 'q');
  const struct {
    std::string text;
    const char* def;
    std::string expected;
  } cases[] = {
      {"cost \\$5 for $item", nullptr, "cost $5 for book"},
      {"$x stays", nullptr, "$x stays"},
      {"$x", "dflt", "dflt"},
      {"$item$n!", nullptr, "book42!"},
      {"[$empty]", nullptr, "[-]"},
      {"trailing $", nullptr, "trailing "},
      {"$ alone", nullptr, "$ alone"},
      {"a\\b\\", nullptr, "a\\b\\"},
      {"at $time", nullptr, "at " + LocalTimeText(1000000000)},
      {"$now", nullptr, LocalTimeText(1700000000)},
      {"$big", nullptr, std::string(500, 'b')},
      {"$" + long_name, "d", "d"},
      {"$" + long_name, nullptr, "$" + std::string(499, 'q')},
      {std::string(4000, 'a'), nullptr, std::string(2999, 'a')},
      {"$item" + std::string(2996, '.') + "$item", nullptr,
       "book" + std::string(2995, '.')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(Expand(pds.get(), c.text.c_str(), c.def), c.expected);
  }
  // With no PDS, names are left as written, but `$now` still expands.
  EXPECT_EQ(Expand(nullptr, "$item and $now"), "$item and " +
                                                    LocalTimeText(1700000000));
  EXPECT_EQ(pdsExpand(pds.get(), nullptr, nullptr), nullptr);
  // Without "koxts" the current time stands in.
  UniquePds bare = NewPds();
  // A PDS without "koxts" makes `$time` follow the fixed clock.
  EXPECT_EQ(Expand(bare.get(), "$time"), LocalTimeText(1700000000));
  plat::ClearFixedClock();
}

class CfgReadTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetClientState(); }
  void TearDown() override {
    koxCharsetSet(nullptr);
    charset::SetLocaleNameSource(nullptr);
    charset::ForgetLocaleGuess();
    ResetClientState();
  }

  // Every call rewrites the same test.cfg. The stream is a temporary, so it is closed and flushed
  // before the path is returned.
  std::string Write(const std::string& text) {
    const std::string path = dir_.File("test.cfg");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Reads `text` into a new PDS and gives its one-line form.
  std::string Read(const std::string& text) {
    PDS* pds = nullptr;
    const int status = pdsCfgRead(Write(text).c_str(), &pds);
    EXPECT_EQ(status, 0);
    std::string line = Line(pds);
    pdsDelete(pds);
    return line;
  }

  test::TempDir dir_;
};

TEST_F(CfgReadTest, SectionsBecomeElementsKeyedByTheirPaths) {
  const std::string text =
      "<a>\n"
      "   k = v\n"
      "   <b>\n"
      "      x=1\n"
      "   </b>\n"
      "</a>\n";
  PDS* pds = nullptr;
  ASSERT_EQ(pdsCfgRead(Write(text).c_str(), &pds), 0);
  ASSERT_NE(pds, nullptr);
  // Each section becomes its own top-level element keyed by its full path; "/a/b" is not nested
  // inside "/a".
  EXPECT_EQ(Line(pds), "/a=[k=v] /a/b=[x=1]");
  // Growth step: the used bytes of both sections.
  EXPECT_EQ(pds->growth_step, 16u);
  EXPECT_EQ(pdsCount(pds), 2);
  PDS* section = nullptr;
  ASSERT_EQ(pdsGet_PDS(pds, "/a/b", &section), 0);
  char* value = nullptr;
  ASSERT_EQ(pdsGet_CPCH(section, "x", &value), 0);
  EXPECT_STREQ(value, "1");
  // The section fetched from the PDS is deleted on its own, separately from the PDS it came from.
  pdsDelete(section);
  pdsDelete(pds);
}

TEST_F(CfgReadTest, LineTable) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"outside any section", "k=1\n<a>\nx=1\n</a>\nk=2\n", "/a=[x=1]"},
      {"unclosed", "<a>\nx=1\n<b>\ny=2\n", "/a=[x=1] /a/b=[y=2]"},
      {"close with nothing open", "</a>\n</b>\n<c>\nx=1\n</c>\n</c>\nk=v\n",
       "/c=[x=1]"},
      {"close pops whatever its name", "<a>\n<b>\n</zzz>\nk=v\n</a>\n",
       "/a=[k=v] /a/b=[]"},
      {"repeats are kept", "<a>\nk=1\nk=2\n</a>\n<a>\nk=3\n</a>\n",
       "/a=[k=1 k=2] /a=[k=3]"},
      {"comments and semicolons", "<a>\n # c=1\n;s=2\n  ; t = 3\n</a>\n",
       "/a=[;s=2 ; t=3]"},
      {"trimming", "<a>\n\t key \t=  v = w \t\r\n</a>\n", "/a=[key=v = w]"},
      {"empty value, no equals, empty key",
       "<a>\nk=\nnot a key line\n= v\n</a>\n", "/a=[k=]"},
      {"name runs to the last >", "<a>b>\n</x>\n<c\nk=v\n", "/a>b=[] /=[k=v]"},
      {"no newline at the end", "<a>\nk=v", "/a=[k=v]"},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.text), c.expected);
  }
}

TEST_F(CfgReadTest, LongLinesAndPaths) {
  const std::string value(5000, 'v');
  // The reader keeps the whole value; only the one-line form cuts it to 64 characters.
  EXPECT_EQ(Read("<a>\nk=" + value + "\n</a>\n"),
            "/a=[k=" + value.substr(0, 64) + "]");

  // 300 nested sections of 11 path bytes each: paths stop at 1999 bytes.
  std::string text;
  // Each level adds "/abcdefghij", 11 bytes: 181 levels make 1991 bytes and 182 would make 2002,
  // so deeper keys are cut to 1999 bytes, yet all 300 sections are kept.
  for (int i = 0; i < 300; ++i) text += "<abcdefghij>\n";
  PDS* pds = nullptr;
  ASSERT_EQ(pdsCfgRead(Write(text).c_str(), &pds), 0);
  EXPECT_EQ(pdsCount(pds), 300);
  char* key = nullptr;
  std::size_t longest = 0;
  pdsRewind(pds);
  while (pdsGetNext(pds, &key, nullptr, nullptr, nullptr) == 0)
    longest = std::max(longest, std::strlen(key));
  EXPECT_EQ(longest, pdstext::kPathSize - 1);
  pdsDelete(pds);
}

TEST_F(CfgReadTest, AppendsToTheCallersPdsAndKeepsItSearchable) {
  UniquePds pds = NewPds();
  pdsPut_INT(pds.get(), "pre", 1);
  int32_t value = 0;
  // Looking up "pre" before the read makes the PDS search it by index, so the later "/b" lookup
  // checks that appended elements reach that index.
  ASSERT_EQ(pdsGet_INT(pds.get(), "pre", &value), 0);  // index built
  PDS* target = pds.get();
  ASSERT_EQ(pdsCfgRead(Write("<a>\nk=v\n</a>\n<b>\n</b>\n").c_str(), &target),
            0);
  EXPECT_EQ(target, pds.get());
  EXPECT_EQ(Line(pds.get()), "pre=1 /a=[k=v] /b=[]");
  EXPECT_EQ(pdsCount(pds.get()), 3);
  PDS* section = nullptr;
  ASSERT_EQ(pdsGet_PDS(pds.get(), "/b", &section), 0);
  pdsDelete(section);
  // The raw-append flag must be cleared once the read is done.
  EXPECT_EQ(pds->flags & PDS_FLAG_RAW_APPEND, 0u);

  // A caller's PDS whose bytes end inside an element (here its key): the
  // sections follow the whole elements, never continue the cut one.
  std::string cut(pds->buffer, 10);  // "pre" = 1, then a cut key
  cut += "/a";
  // pdsSet builds a PDS from raw bytes whose last element is incomplete; after the read, that cut
  // element is gone and only "pre" and the section remain.
  UniquePds given(pdsSet(cut.data(), cut.size()));
  target = given.get();
  ASSERT_EQ(pdsCfgRead(Write("<a>\nk=v\n</a>\n").c_str(), &target), 0);
  EXPECT_EQ(Line(given.get()), "pre=1 /a=[k=v]");
  EXPECT_EQ(pdsCount(given.get()), 2);
}

TEST_F(CfgReadTest, KeysAndValuesAreConvertedToTheProcessCharset) {
  // The locale names a 1252 code page. The bytes that are not valid UTF-8 ("\xE9") are converted
  // from it, while the valid UTF-8 "caf\xC3\xA9" stays unchanged.
  charset::SetLocaleNameSource([] { return std::string("fr_FR.1252"); });
  charset::ForgetLocaleGuess();
  const CharsetSettings utf8 = {"UTF-8", -1, -1};
  ASSERT_EQ(koxCharsetSet(&utf8), 0);
  EXPECT_EQ(Read("<a>\ncl\xE9=\xE9t\xE9\nok=caf\xC3\xA9\n</a>\n"),
            "/a=[cl\xC3\xA9=\xC3\xA9t\xC3\xA9 ok=caf\xC3\xA9]");
}

TEST_F(CfgReadTest, Failures) {
  PDS* pds = nullptr;
  // Code 4 is for a null or empty path or a null result pointer; code 5 is for a path that cannot
  // be opened as a regular file. The result pointer stays null in both cases.
  EXPECT_EQ(pdsCfgRead(nullptr, &pds), 4);
  EXPECT_EQ(pdsCfgRead("", &pds), 4);
  EXPECT_EQ(pdsCfgRead(Write("<a>\n").c_str(), nullptr), 4);
  EXPECT_EQ(pdsCfgRead(dir_.File("missing.cfg").c_str(), &pds), 5);
  EXPECT_EQ(pdsCfgRead(dir_.path().c_str(), &pds), 5);
  EXPECT_EQ(pds, nullptr);
  // A FIFO or a device is no configuration text: refused without waiting
  // on it; a link may lead to a regular file.
  const std::string fifo = dir_.File("fifo.cfg");
  ::mkfifo(fifo.c_str(), 0600);
  // The read of a FIFO runs in a child with a time limit, so a reader that waited on the FIFO
  // would show up as a failed result instead of hanging the test.
  EXPECT_EQ(test::InChildWithin([&] {
              PDS* read = nullptr;
              return pdsCfgRead(fifo.c_str(), &read);
            }),
            5);
  EXPECT_EQ(pdsCfgRead("/dev/null", &pds), 5);
  EXPECT_EQ(pds, nullptr);
  const std::string link = dir_.File("link.cfg");
  std::filesystem::create_symlink(Write("<a>\nk=v\n</a>\n"), link);
  // A symbolic link to a regular file is followed and read like the file itself.
  ASSERT_EQ(pdsCfgRead(link.c_str(), &pds), 0);
  EXPECT_EQ(Line(pds), "/a=[k=v]");
  pdsDelete(pds);
}

}  // namespace
}  // namespace kox
