// Configuration files: reading into the section tree, the saved layout,
// edits through the file interface, typed reads, saves and failed saves.
#include "kox/cfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cfg/cfg_handle.h"
#include "cfg/cfg_io.h"
#include "cfg/cfg_tree.h"
#include "kox/csl.h"
#include "platform/fd_file.h"
#include "platform/testing.h"
#include "testsupport/file_kinds.h"
#include "testsupport/files.h"
#include "testsupport/open_checks.h"
#include "testsupport/saves.h"
#include "testsupport/temp_dir.h"

namespace kox::cfg {
namespace {

using ::kox::test::ReadFile;
using ::kox::test::WriteFile;

namespace fs = std::filesystem;
using namespace std::string_literals;

// The tree, one line per section in pre-order: path, '@', depth, then
// " key=value" per key.
std::string Dump(const CfgHandle* handle) {
  // Sections come in pre-order from NextInOrder, which is called with a null second argument and
  // started at handle->sections. An empty file has no first section, so its dump is the empty
  // string that the "empty file" case expects.
  std::string out;
  for (const CfgSection* s = handle->sections; s != nullptr;
       s = NextInOrder(s, nullptr)) {
    // SectionPath begins with a slash and depth counts from 0 at top level, so section b inside a
    // dumps as "/a/b@1".
    out += SectionPath(s) + "@" + std::to_string(s->depth);
    // Keys are listed in stored order with repeats kept, which is how "same section twice" shows
    // "k=2 k=3".
    for (const CfgKey& key : s->keys) out += " " + key.key + "=" + key.value;
    out += "\n";
  }
  return out;
}

// Frees a line table into a vector of its rows.
std::vector<std::string> Rows(CslTable table) {
  // A null table gives no rows; otherwise the table must end with a null row.
  std::vector<std::string> rows;
  for (int i = 0; table != nullptr && table[i] != nullptr; ++i)
    rows.emplace_back(table[i]);
  // The table is freed here, so a caller hands it over and must not use it afterwards.
  cslTblFree(table);
  return rows;
}

// Takes over a string returned by a key read and frees it. Null becomes "<null>", so tests can
// tell a missing key from an empty value "".
std::string Take(char* text) {
  std::string copy = text != nullptr ? text : "<null>";
  std::free(text);
  return copy;
}

// Each test gets its own temporary folder through dir_, so names such as "t.cfg" never clash
// between tests.
class CfgFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.File(name); }

  // Opens a writable handle over a new file holding text.
  CfgHandle* OpenWith(const std::string& text,
                      const std::string& name = "t.cfg") {
    WriteFile(Path(name), text);
    // The second argument 0 asks for a writable handle; 1 gives a read-only one, as
    // handle->read_only shows in ReadOnlyHandlesChangeOnlyInMemory.
    return cfgOpen(Path(name).c_str(), 0);
  }

  test::TempDir dir_;
};

// ---- Reading --------------------------------------------------------------

TEST_F(CfgFileTest, ReadsFilesIntoTreesAndSavesThemStably) {
  // 3000 characters, far above the 2047 at which keys are dropped; values this long are still kept
  // whole.
  const std::string long_value(3000, 'v');
  const std::string huge_value(100000, 'h');  // longer than one line read
  // The reader drops a key of 2047 characters and keeps one of 2046, so these two lengths bracket
  // the limit.
  const std::string long_key(2047, 'k');
  const std::string longest_key(2046, 'k');
  // text is the file written and tree the expected Dump. Each case must also survive a save and a
  // reread unchanged.
  struct Case {
    const char* name;
    std::string text;
    std::string tree;
  } cases[] = {
      {"one section", "<remote>\ncontip = 10.1.1.1\n</remote>\n",
       "/remote@0 contip=10.1.1.1\n"},
      {"blanks and '=' in the value", "<s>\n \t key \t =  a = b \t \n</s>\n",
       "/s@0 key=a = b\n"},
      {"keys outside sections dropped", "k=1\n<s>\na=1\n</s>\nz=2\n",
       "/s@0 a=1\n"},
      {"end tag of another name", "<a>\n<b>\nx=1\n</zzz>\ny=2\n</a>\n",
       "/a@0 y=2\n/a/b@1 x=1\n"},
      {"same section twice", "<a>\nk=1\n</a>\n<a>\nk=2\nk=3\n</a>\n",
       "/a@0 k=1\n/a@0 k=2 k=3\n"},
      {"comments, empty values, no comment at the end",
       "<a>\n# x = 1\n  ; y = 2\nz = v # note\n= lone\nempty =\n</a>\n",
       "/a@0 z=v # note empty=\n"},
      {"empty file", "", ""},
      {"end tags without start", "</a>\n<b>\nk=v\n</b>\n</c>\nq=1\n",
       "/b@0 k=v\n"},
      {"unclosed sections", "<a>\n<b>\nk=v", "/a@0\n/a/b@1 k=v\n"},
      {"tags: trailing text, inner blanks, empty name, no '>'",
       "<a> tail\n< x y >\n<>\nk=1\n</>\n</>\n<c\n</a>\n",
       "/a@0\n/a/ x y @1\n/a/ x y /@2 k=1\n"},
      {"control characters before tags, CRLF lines",
       "\t\x01<a>\r\nk = v\r\n\x02</a>\r\n", "/a@0 k=v\n"},
      {"binary bytes; a NUL ends its line",
       "<a>\nk=v\x01\xff\nbin\0ary = 1\nx=1\0\n</a>\n"s,
       "/a@0 k=v\x01\xff x=1\n"},
      {"long values kept whole",
       "<a>\nlong=" + long_value + "\nhuge = " + huge_value + "\n</a>\n",
       "/a@0 long=" + long_value + " huge=" + huge_value + "\n"},
      {"keys of 2047 characters dropped",
       "<a>\n" + long_key + "=1\n" + longest_key + "=2\n</a>\n",
       "/a@0 " + longest_key + "=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same t.cfg before opening it.
    CfgHandle* handle = OpenWith(c.text);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Dump(handle), c.tree);
    // The saved layout reads back to the same tree, and saves to the same
    // text again.
    ASSERT_EQ(cfgSaveAs(handle, Path("saved.cfg").c_str()), 1);
    // After cfgSaveAs the handle is clean and points at saved.cfg, so closing it writes nothing
    // and t.cfg keeps the case text.
    cfgClose(handle);
    std::string saved = ReadFile(Path("saved.cfg"));
    CfgHandle* again = cfgOpen(Path("saved.cfg").c_str(), 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Dump(again), c.tree);
    ASSERT_EQ(cfgSaveAs(again, Path("again.cfg").c_str()), 1);
    cfgClose(again);
    // The second save is compared with the first, not with the input. One save normalises
    // irregular input (CRLF, comments, odd blanks), and from then on the layout must be a fixed
    // point.
    EXPECT_EQ(ReadFile(Path("again.cfg")), saved);
  }
}

TEST_F(CfgFileTest, DeepNestingIsReadAndWrittenWithCappedIndentation) {
  // At three spaces per level, depth 1000 would need 3000 spaces; the checks below show the
  // indentation stopping short of that.
  constexpr int kDepth = 1000;
  std::string text;
  // No end tags are written; unclosed sections are accepted, as in the "unclosed sections" case,
  // and the save supplies the end tags.
  for (int i = 0; i < kDepth; ++i) text += "<s>\n";
  text += "k = v\n";
  CfgHandle* handle = OpenWith(text);
  ASSERT_NE(handle, nullptr);
  // Nothing was edited, so the handle is marked dirty by hand to make cfgSync write; a clean
  // handle is released without writing.
  handle->dirty = 1;
  ASSERT_EQ(cfgSync(handle), 1);
  cfgClose(handle);

  std::istringstream saved(ReadFile(Path("t.cfg")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(saved, line);) lines.push_back(line);
  // 1000 start tags, one key line and 1000 end tags make 2001 lines.
  ASSERT_EQ(lines.size(), 2u * kDepth + 1);
  EXPECT_EQ(lines[600], std::string(1800, ' ') + "<s>");
  // At depth 999 the tag would need 2997 spaces and the key inside it 3000; both are cut to the
  // same 2043.
  EXPECT_EQ(lines[kDepth - 1], std::string(2043, ' ') + "<s>");
  EXPECT_EQ(lines[kDepth], std::string(2043, ' ') + "k = v");
  // The outermost end tag is at depth 0, with no indentation.
  EXPECT_EQ(lines.back(), "</s>");

  handle = cfgOpen(Path("t.cfg").c_str(), 1);
  ASSERT_NE(handle, nullptr);
  std::string path;
  // The path has 1000 "/s" steps, 2000 characters. Nesting is read back from the tags, not from
  // the capped indentation, so the key is found at full depth.
  for (int i = 0; i < kDepth; ++i) path += "/s";
  EXPECT_EQ(Take(cfgKeyRead(handle, path.c_str(), "k")), "v");
  cfgClose(handle);
}

TEST(CfgTreeTest, VeryDeepTreesAreWalkedWithoutRecursion) {
  std::string text = "<a>\n";
  // Each "<>" opens an unnamed section inside the previous one, as in the tags case. That gives a
  // chain 200001 sections deep with no end tag.
  for (int i = 0; i < 200000; ++i) text += "<>\n";
  // The memory reader and writer keep this test off the disk, so only the walks over the tree are
  // exercised.
  CfgHandle* handle = _cfgNew("deep", _cfgReaderMemoryNew(text.c_str()),
                              _cfgWriterMemoryNew(nullptr, 0));
  ASSERT_NE(handle, nullptr);
  // Copying "a" duplicates the whole chain beside it, so both the copy and the later free must
  // cope with that depth.
  EXPECT_EQ(cfgSectionCopy(handle, "a", "copy"), 1);
  handle->dirty = 0;  // the saved text would be large; freeing is the point
  EXPECT_EQ(cfgClose(handle), 1);
}

// ---- Saved layout after edits ---------------------------------------------

TEST_F(CfgFileTest, EditsAreSavedInTheExactLayout) {
  CfgHandle* handle = OpenWith(
      "# robot settings\n"
      "<remote>\n"
      "  contip=10.1.1.1\n"
      "     port = 48000\n"
      "\n"
      "   <sub>\n"
      "x=1\n"
      "   </sub>\n"
      "</remote>\n"
      "<other>\n"
      "k = v\n"
      "</other>\n");
  ASSERT_NE(handle, nullptr);
  // A new key is appended after the section's existing keys.
  EXPECT_EQ(cfgKeyWrite(handle, "/remote", "added", "yes"), 1);
  // "remote" without the leading slash names the same section. An existing key keeps its place,
  // and only its value changes.
  EXPECT_EQ(cfgKeyWrite(handle, "remote", "contip", "10.2.2.2"), 1);
  // The missing "deep" is created inside "sub", after sub's own keys, and the integer is stored as
  // the text "2".
  EXPECT_EQ(cfgKeyWriteInt(handle, "/remote/sub/deep", "k", 2), 1);
  EXPECT_EQ(cfgKeyDelete(handle, "/remote", "port"), 1);
  EXPECT_EQ(cfgSectionDelete(handle, "/other"), 1);
  // A bare destination name puts the copy right after its source at the same level. So <copy>
  // follows </remote> and carries every edit made so far.
  EXPECT_EQ(cfgSectionCopy(handle, "/remote", "copy"), 1);
  // A null value writes the key with an empty value ("v = "), and the missing top-level section
  // /new is created at the end.
  EXPECT_EQ(cfgKeyWrite(handle, "/new", "v", nullptr), 1);
  // Closing the dirty handle saves it. The input's opening comment and blank line are not kept,
  // each level is indented by three spaces, and " = " separates key and value.
  EXPECT_EQ(cfgClose(handle), 1);
  EXPECT_EQ(ReadFile(Path("t.cfg")),
            "<remote>\n"
            "   contip = 10.2.2.2\n"
            "   added = yes\n"
            "   <sub>\n"
            "      x = 1\n"
            "      <deep>\n"
            "         k = 2\n"
            "      </deep>\n"
            "   </sub>\n"
            "</remote>\n"
            "<copy>\n"
            "   contip = 10.2.2.2\n"
            "   added = yes\n"
            "   <sub>\n"
            "      x = 1\n"
            "      <deep>\n"
            "         k = 2\n"
            "      </deep>\n"
            "   </sub>\n"
            "</copy>\n"
            "<new>\n"
            "   v = \n"
            "</new>\n");
  // After the save, neither t.cfg.new nor any other temporary-shaped name is left.
  EXPECT_FALSE(fs::exists(Path("t.cfg.new")));
  EXPECT_TRUE(test::TemporaryNames(dir_.path()).empty());
}

TEST_F(CfgFileTest, SectionOperationsGiveTheExpectedFiles) {
  const std::string base =
      "<a>\nk=1\nj=2\nk=3\n<b>\nx=1\n</b>\n</a>\n<z>\n</z>\n";
  // Each case opens a fresh copy of base. In the first case, the copy to a full path keeps one key
  // per name: the source's k=1 and k=3 become a single "k = 3" at the first k's place.
  struct Case {
    const char* name;
    std::function<int(CfgHandle*)> edit;
    int result;
    std::string saved;  // "" : the file stays as it was
  } cases[] = {
      {"copy to a full path merges keys",
       [](CfgHandle* h) { return cfgSectionCopy(h, "/a", "/z/c"); }, 1,
       "<a>\n   k = 1\n   j = 2\n   k = 3\n   <b>\n      x = 1\n   </b>\n"
       "</a>\n<z>\n   <c>\n      k = 3\n      j = 2\n      <b>\n"
       "         x = 1\n      </b>\n   </c>\n</z>\n"},
      {"copy with a name goes right after the source, even beside its name",
       [](CfgHandle* h) {
         // "b" copied beside itself lands right after /a/b inside /a, and /z copied as "y" lands
         // right after /z. Both succeed, giving 2.
         return cfgSectionCopy(h, "a/b", "b") + cfgSectionCopy(h, "/z", "y");
       },
       2,
       "<a>\n   k = 1\n   j = 2\n   k = 3\n   <b>\n      x = 1\n   </b>\n"
       "   <b>\n      x = 1\n   </b>\n</a>\n<z>\n</z>\n<y>\n</y>\n"},
      {"copy onto an existing section",
       [](CfgHandle* h) { return cfgSectionCopy(h, "/a", "/z"); }, 0, ""},
      {"copy into its own source",
       [](CfgHandle* h) {
         // A section cannot be copied into itself or into one of its own sub-sections, so both
         // calls return 0.
         return cfgSectionCopy(h, "/a", "/a/inner") +
                cfgSectionCopy(h, "/a", "/a/b/c");
       },
       0, ""},
      {"copy of a missing section",
       [](CfgHandle* h) { return cfgSectionCopy(h, "/q", "r"); }, 0, ""},
      {"rename to its own or a sibling's name",
       [](CfgHandle* h) {
         // Renaming to the section's own name, or to the name of its sibling z, fails.
         return cfgSectionRename(h, "/a", "a") + cfgSectionRename(h, "/a", "z");
       },
       0, ""},
      {"rename and move last",
       [](CfgHandle* h) {
         // Moving /a last a second time, when it already is last, still returns 1, so the total is
         // 3.
         return cfgSectionRename(h, "/a/b", "bb") +
                cfgSectionMoveLast(h, "/a") + cfgSectionMoveLast(h, "/a");
       },
       3,
       "<z>\n</z>\n<a>\n   k = 1\n   j = 2\n   k = 3\n   <bb>\n      x = 1\n"
       "   </bb>\n</a>\n"},
      {"list write replaces every key",
       [](CfgHandle* h) {
         const char* rows[] = {"r0", "r1", "r2", nullptr};
         // The cast only fits the array to CslTable, and the rows end with nullptr. Every key of
         // /a is replaced by item_0 to item_2, while sub-section b stays.
         return cfgListWrite(h, "/a", "item", const_cast<CslTable>(rows));
       },
       1,
       "<a>\n   item_0 = r0\n   item_1 = r1\n   item_2 = r2\n   <b>\n"
       "      x = 1\n   </b>\n</a>\n<z>\n</z>\n"},
      {"key rename, not onto an existing key",
       [](CfgHandle* h) {
         // Only the first k is renamed, so "k = 3" stays. Renaming j onto the now existing n
         // fails, so the total is 1.
         return cfgKeyRename(h, "/a", "k", "n") +
                cfgKeyRename(h, "/a", "j", "n");
       },
       1,
       "<a>\n   n = 1\n   j = 2\n   k = 3\n   <b>\n      x = 1\n   </b>\n"
       "</a>\n<z>\n</z>\n"},
      {"keys the file could not carry are refused",
       [](CfgHandle* h) {
         // A 2047-character key is refused both as a new key and as a rename target, in line with
         // the reader dropping such keys.
         std::string key(2047, 'k');
         return cfgKeyWrite(h, "/a", key.c_str(), "v") +
                cfgKeyRename(h, "/a", "j", key.c_str());
       },
       0, ""},
      {"delete a section with its sub-sections",
       [](CfgHandle* h) {
         // /a/b went with /a, so the second delete returns 0.
         return cfgSectionDelete(h, "/a") + cfgSectionDelete(h, "/a/b");
       },
       1, "<z>\n</z>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CfgHandle* handle = OpenWith(base);
    ASSERT_NE(handle, nullptr);
    // result is the sum of the case's calls, so 0 means every call failed.
    EXPECT_EQ(c.edit(handle), c.result);
    EXPECT_EQ(cfgClose(handle), 1);
    // base has no indentation, so any save would change the file. An equal file shows that failed
    // edits leave the handle clean and cfgClose writes nothing.
    EXPECT_EQ(ReadFile(Path("t.cfg")), c.saved.empty() ? base : c.saved);
  }
}

// ---- Reading keys and lists -------------------------------------------------

TEST_F(CfgFileTest, TypedReadsFollowTheRuntimeConversions) {
  CfgHandle* handle = OpenWith(
      "<n>\nnum=12abc\nword=abc\nempty=\nneg=  -7\nbig=99999999999\n"
      "small=-99999999999\nlongmax=2147483647\n"
      "real=2.5x\nhuge=1e999\ntiny=-1e-999\nyes1=True\nyes2=ON\n"
      "yes3=Enable\nno=y\n</n>\n");
  ASSERT_NE(handle, nullptr);
  // Leading digits are read and the rest is ignored, so "12abc" gives 12.
  EXPECT_EQ(cfgKeyReadInt(handle, "n", "num", 5), 12);
  // A present value without digits gives 0, not the default; only empty or missing values fall
  // back to the default.
  EXPECT_EQ(cfgKeyReadInt(handle, "n", "word", 5), 0);
  EXPECT_EQ(cfgKeyReadInt(handle, "n", "empty", 5), 5);
  EXPECT_EQ(cfgKeyReadInt(handle, "n", "missing", 5), 5);
  EXPECT_EQ(cfgKeyReadInt(handle, "/n", "neg", 5), -7);
  // 99999999999 does not fit and is clamped to INT_MAX.
  EXPECT_EQ(cfgKeyReadInt(handle, "n", "big", 5), INT_MAX);
  // A long is 32 bits wide in the format, whatever the platform's long.
  EXPECT_EQ(cfgKeyReadLong(handle, "n", "big", 5), 2147483647L);
  // The negative overflow is clamped to the 32-bit minimum.
  EXPECT_EQ(cfgKeyReadLong(handle, "n", "small", 5), -2147483648L);
  EXPECT_EQ(cfgKeyReadLong(handle, "n", "longmax", 5), 2147483647L);
  EXPECT_EQ(cfgKeyReadLong(handle, "n", "num", 5), 12L);
  EXPECT_EQ(cfgKeyReadLong(handle, "n", "empty", -3), -3);
  EXPECT_EQ(cfgKeyReadDouble(handle, "n", "real", 1.0), 2.5);
  // 1e999 overflows a double and reads as HUGE_VAL; the underflow below reads as 0.0.
  EXPECT_EQ(cfgKeyReadDouble(handle, "n", "huge", 1.0), HUGE_VAL);
  EXPECT_EQ(cfgKeyReadDouble(handle, "n", "tiny", 1.0), 0.0);
  EXPECT_EQ(cfgKeyReadDouble(handle, "n", "word", 1.0), 0.0);
  EXPECT_EQ(cfgKeyReadDouble(handle, "n", "empty", 1.5), 1.5);
  // "True", "ON" and "Enable" all count as yes, whatever their letter case.
  for (const char* key : {"yes1", "yes2", "yes3"})
    EXPECT_EQ(cfgKeyReadYesNo(handle, "n", key, 0), 1) << key;
  // "y" alone is no yes word and gives 0, not the default 1.
  EXPECT_EQ(cfgKeyReadYesNo(handle, "n", "no", 1), 0);
  EXPECT_EQ(cfgKeyReadYesNo(handle, "n", "empty", 7), 7);
  // cfgKeyRead returns an empty string for an empty value and null for a missing key.
  EXPECT_EQ(Take(cfgKeyRead(handle, "n", "empty")), "");
  EXPECT_EQ(Take(cfgKeyRead(handle, "n", "missing")), "<null>");
  // cfgKeyReadStr instead treats an empty value like a missing one and copies the default; a null
  // default gives null.
  EXPECT_EQ(Take(cfgKeyReadStr(handle, "n", "empty", "def")), "def");
  EXPECT_EQ(Take(cfgKeyReadStr(handle, "n", "empty", nullptr)), "<null>");
  EXPECT_EQ(Take(cfgKeyReadStr(handle, "n", "word", "def")), "abc");
  // A null handle or a null section name gives null.
  EXPECT_EQ(Take(cfgKeyRead(nullptr, "n", "word")), "<null>");
  EXPECT_EQ(Take(cfgKeyRead(handle, nullptr, "word")), "<null>");

  // Writing into the missing section "w" creates it.
  EXPECT_EQ(cfgKeyWriteDouble(handle, "w", "d", 1.5), 1);
  // Writes keep the full number: -1234567890123 is stored unclamped, unlike the 32-bit result of
  // cfgKeyReadLong.
  EXPECT_EQ(cfgKeyWriteLong(handle, "w", "l", -1234567890123L), 1);
  EXPECT_EQ(cfgKeyWriteInt(handle, "w", "i", INT_MIN), 1);
  // Doubles are written with six fractional digits.
  EXPECT_EQ(Take(cfgKeyRead(handle, "w", "d")), "1.500000");
  EXPECT_EQ(Take(cfgKeyRead(handle, "w", "l")), "-1234567890123");
  EXPECT_EQ(Take(cfgKeyRead(handle, "w", "i")), "-2147483648");
  cfgClose(handle);
}

TEST_F(CfgFileTest, ListsOfKeysValuesAndSections) {
  CfgHandle* handle = OpenWith(
      "<remote>\nk=1\nk=2\nj=3\n<sub>\n<deep>\n</deep>\n</sub>\n</remote>\n"
      "<other>\n</other>\n");
  ASSERT_NE(handle, nullptr);
  using V = std::vector<std::string>;
  // Keys come in file order, with the repeated k listed twice.
  EXPECT_EQ(Rows(cfgKeyList(handle, "remote")), (V{"k", "k", "j"}));
  // cfgListRead returns the values of the section's keys in order, whatever the keys are named.
  EXPECT_EQ(Rows(cfgListRead(handle, "/remote")), (V{"1", "2", "3"}));
  // A section without keys gives null, not an empty table.
  EXPECT_EQ(cfgKeyList(handle, "/other"), nullptr);
  EXPECT_EQ(cfgListRead(handle, "/missing"), nullptr);
  // Null, "" and "/" all name the top of the tree.
  for (const char* top : {static_cast<const char*>(nullptr), "", "/"}) {
    // With 0, only direct sub-sections are listed; with 1, all of them in pre-order. Each comes
    // back as a full path.
    EXPECT_EQ(Rows(cfgSectionList(handle, top, 0)), (V{"/remote", "/other"}));
    EXPECT_EQ(Rows(cfgSectionList(handle, top, 1)),
              (V{"/remote", "/remote/sub", "/remote/sub/deep", "/other"}));
  }
  // The start section may be named without its slash, and it is left out of its own list.
  EXPECT_EQ(Rows(cfgSectionList(handle, "remote", 1)),
            (V{"/remote/sub", "/remote/sub/deep"}));
  EXPECT_EQ(Rows(cfgSectionList(handle, "/remote", 0)), (V{"/remote/sub"}));
  // A section without sub-sections gives null, as a missing one does.
  EXPECT_EQ(cfgSectionList(handle, "/other", 1), nullptr);
  EXPECT_EQ(cfgSectionList(handle, "/missing", 1), nullptr);
  EXPECT_EQ(cfgSectionExist(handle, "/remote/sub/deep"), 1);
  // A trailing slash is accepted, but "/" and "" name no section.
  EXPECT_EQ(cfgSectionExist(handle, "remote/sub/"), 1);
  EXPECT_EQ(cfgSectionExist(handle, "/"), 0);
  EXPECT_EQ(cfgSectionExist(handle, ""), 0);
  // Section names are compared with letter case.
  EXPECT_EQ(cfgSectionExist(handle, "/Remote"), 0);
  cfgClose(handle);
}

TEST_F(CfgFileTest, PathKeysAreCopiedIntoCallerBuffers) {
  // "C:\" plus 300 characters makes 303 in all, which fits the 512-byte buffer.
  const std::string long_path = "C:\\" + std::string(300, 'p');
  // The same path behind the "\\?\" prefix, 307 characters long.
  const std::string unc_path = "\\\\?\\C:\\" + std::string(300, 'p');
  CfgHandle* handle = OpenWith("<p>\nshort=C:\\x\nlong=" + long_path +
                               "\nunc=" + unc_path + "\nempty=\n</p>\n");
  ASSERT_NE(handle, nullptr);
  char buffer[512];
  // 0 means the whole value was copied.
  EXPECT_EQ(_cfgKeyReadPath(handle, "p", "short", buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, "C:\\x");
  // A 3-byte buffer holds two characters and the terminator, so "C:\x" is cut to "C:" and 1 is
  // returned.
  EXPECT_EQ(_cfgKeyReadPath(handle, "p", "short", buffer, 3), 1);
  EXPECT_STREQ(buffer, "C:");
  // The plain 303-character path returns 1 even though it would fit the buffer, while its prefixed
  // form below is copied whole.
  EXPECT_EQ(_cfgKeyReadPath(handle, "p", "long", buffer, sizeof(buffer)), 1);
  EXPECT_EQ(_cfgKeyReadPath(handle, "p", "unc", buffer, sizeof(buffer)), 0);
  EXPECT_EQ(buffer, unc_path);
  // An empty value and a missing key both give 4.
  EXPECT_EQ(_cfgKeyReadPath(handle, "p", "empty", buffer, sizeof(buffer)), 4);
  EXPECT_EQ(_cfgKeyReadPath(handle, "p", "none", buffer, sizeof(buffer)), 4);
  // A zero-sized buffer gives 3.
  EXPECT_EQ(_cfgKeyReadPath(handle, "p", "short", buffer, 0), 3);
  cfgClose(handle);
}

// ---- Handles and saves ------------------------------------------------------

TEST_F(CfgFileTest, OpeningMissingFilesAndCreatingThemAtClose) {
  // A missing file cannot be opened read-only, and a null path never opens.
  EXPECT_EQ(cfgOpen(Path("none.cfg").c_str(), 1), nullptr);
  EXPECT_EQ(cfgOpen(nullptr, 0), nullptr);
  // Opened writable, a missing file gives a handle with an empty tree; nothing is created before a
  // save.
  CfgHandle* handle = cfgOpen(Path("none.cfg").c_str(), 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->sections, nullptr);
  // A null key and a null value create just the section /s, which is saved as an empty "<s>" pair.
  EXPECT_EQ(cfgKeyWrite(handle, "/s", nullptr, nullptr), 1);
  // A null section name is refused.
  EXPECT_EQ(cfgKeyWrite(handle, nullptr, "k", "v"), 0);
  EXPECT_EQ(cfgClose(handle), 1);
  EXPECT_EQ(ReadFile(Path("none.cfg")), "<s>\n</s>\n");
  EXPECT_FALSE(fs::exists(Path("none.cfg.new")));
  EXPECT_TRUE(test::TemporaryNames(dir_.path()).empty());

  // A clean handle is released without writing.
  handle = cfgOpen(Path("none.cfg").c_str(), 0);
  ASSERT_NE(handle, nullptr);
  // Syncing a clean handle succeeds without writing.
  EXPECT_EQ(cfgSync(handle), 1);
  // The file is removed before the close, so its absence afterwards shows that closing a clean
  // handle writes nothing.
  fs::remove(Path("none.cfg"));
  EXPECT_EQ(cfgClose(handle), 1);
  EXPECT_FALSE(fs::exists(Path("none.cfg")));
}

TEST_F(CfgFileTest, ReadOnlyHandlesChangeOnlyInMemory) {
  const std::string text = "<a>\nk = 1\n</a>\n";
  WriteFile(Path("t.cfg"), text);
  CfgHandle* handle = cfgOpen(Path("t.cfg").c_str(), 1);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->read_only, 1);
  // On a read-only handle, writing a key is refused and the key is not there afterwards; deleting
  // or copying a section is refused too.
  EXPECT_EQ(cfgKeyWrite(handle, "a", "n", "2"), 0);
  EXPECT_EQ(cfgKeyRead(handle, "a", "n"), nullptr);
  EXPECT_EQ(cfgSectionDelete(handle, "a"), 0);
  EXPECT_EQ(cfgSectionCopy(handle, "a", "b"), 0);
  // Deleting a key and writing a list do succeed on a read-only handle, but only in memory; the
  // file is never written.
  EXPECT_EQ(cfgKeyDelete(handle, "a", "k"), 1);
  EXPECT_EQ(cfgKeyRead(handle, "a", "k"), nullptr);
  const char* rows[] = {"x", nullptr};
  EXPECT_EQ(cfgListWrite(handle, "a", "i", const_cast<CslTable>(rows)), 1);
  // A read-only handle can neither sync nor save under another name. Closing it still returns 1
  // and drops the changes.
  EXPECT_EQ(cfgSync(handle), 0);
  EXPECT_EQ(cfgSaveAs(handle, Path("other.cfg").c_str()), 0);
  EXPECT_EQ(cfgClose(handle), 1);
  EXPECT_EQ(ReadFile(Path("t.cfg")), text);
  EXPECT_FALSE(fs::exists(Path("other.cfg")));
}

TEST_F(CfgFileTest, SaveAsMovesTheHandleAndNullKeepsIt) {
  CfgHandle* handle = OpenWith("<a>\nk = 1\n</a>\n");
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(cfgKeyWrite(handle, "a", "k", "2"), 1);
  // A null target fails and leaves the handle's path and dirty flag as they were.
  EXPECT_EQ(cfgSaveAs(handle, nullptr), 0);
  EXPECT_EQ(std::string(handle->path), Path("t.cfg"));
  EXPECT_EQ(handle->dirty, 1);
  // Saving under a new name writes that file, moves the handle there and clears dirty, while t.cfg
  // keeps its old text.
  EXPECT_EQ(cfgSaveAs(handle, Path("b.cfg").c_str()), 1);
  EXPECT_EQ(std::string(handle->path), Path("b.cfg"));
  EXPECT_EQ(handle->dirty, 0);
  EXPECT_EQ(ReadFile(Path("t.cfg")), "<a>\nk = 1\n</a>\n");
  EXPECT_EQ(ReadFile(Path("b.cfg")), "<a>\n   k = 2\n</a>\n");
  // The temporary files of interrupted saves (their writer gone, also at
  // the fixed name of earlier versions) are no save's: they go when the
  // file is next opened to be saved, and a save meanwhile is not hindered.
  WriteFile(Path("b.cfg.new"), "stale");
  // left holds the temporary names that the dying save left in the folder; exactly one is
  // expected.
  const std::vector<std::string> left =
      test::DieInSave(dir_.path(), [&] {
        cfgKeyWrite(handle, "a", "k", "dead");
        cfgClose(handle);
      });
  ASSERT_EQ(left.size(), 1u);
  const std::string& stale = left[0];
  // Neither the stale temporary nor b.cfg.new blocks a later save.
  ASSERT_EQ(cfgKeyWrite(handle, "a", "k", "3"), 1);
  EXPECT_EQ(cfgClose(handle), 1);
  EXPECT_EQ(ReadFile(Path("b.cfg")), "<a>\n   k = 3\n</a>\n");
  // A read-only open leaves the stale temporary; only the writable open below removes both it and
  // b.cfg.new.
  handle = cfgOpen(Path("b.cfg").c_str(), 1);
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_EQ(cfgClose(handle), 1);
  handle = cfgOpen(Path("b.cfg").c_str(), 0);
  EXPECT_FALSE(fs::exists(Path("b.cfg.new")));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(cfgClose(handle), 1);
}

// Writers killed between the steps of a save (cfgOpen to write,
// cfgKeyWrite, cfgClose; stopped at the step, then killed), three at each
// step, beside a person's files of the temporaries' shape: once the file
// is opened to be saved again and its folder cleared, only the person's
// files are left, and the file holds its old text.
TEST_F(CfgFileTest, SavesKilledBetweenTheirStepsLeaveNothingBehind) {
  using Step = plat::SaveStep;
  const std::string path = Path("app.cfg");
  WriteFile(path, "<s>\nold = 1\n</s>\n");
  // These names have the temporaries' ".new." shape but belong to no save, and every cleanup must
  // leave them.
  const std::set<std::string> persons = {"app.cfg.new.backup",
                                         "app.cfg.new.abcdef"};
  for (const std::string& name : persons) WriteFile(Path(name), "person");
  // Four steps with three kills each leave twelve dead saves before the cleanup.
  for (Step step :
       {Step::kMade, Step::kLocked, Step::kMarked, Step::kWritten}) {
    for (int kill = 0; kill < 3; ++kill) {
      // The test stops if KillAtSaveStep reports false for any step and attempt.
      ASSERT_TRUE(test::KillAtSaveStep(step, true,
                                       [&] {
                                         CfgHandle* handle =
                                             cfgOpen(path.c_str(), 0);
                                         cfgKeyWrite(handle, "s", "new", "2");
                                         cfgClose(handle);
                                       }))
          << static_cast<int>(step) << " " << kill;
    }
  }
  // This writable open is what clears the dead saves' temporaries; closing the clean handle writes
  // nothing.
  CfgHandle* handle = cfgOpen(path.c_str(), 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(cfgClose(handle), 1);
  // plat::ClearDeadSavesIn is expected to return 0 for the folder after that open.
  EXPECT_EQ(plat::ClearDeadSavesIn(dir_.path().c_str()), 0);
  const std::vector<std::string> left = test::TemporaryNames(dir_.path());
  // Of the temporary-shaped names, only the person's files remain, each with its own text.
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), persons);
  for (const std::string& name : persons)
    EXPECT_EQ(ReadFile(Path(name)), "person");
  // No killed save replaced the file: it still holds its old, unindented text.
  EXPECT_EQ(ReadFile(path), "<s>\nold = 1\n</s>\n");
}

// Files beside a configuration that only have the shape of its saves'
// temporaries are a person's or another configuration's: opening it to
// save and saving it leave them, also where a 255-byte configuration's own
// name has that shape for itself or for a 250-byte one.
TEST_F(CfgFileTest, SavesLeaveFilesShapedLikeTheirTemporaries) {
  // 244 characters plus ".new.abcdef" (11) make a 255-byte name; std::string(250, 'a') is the
  // 250-byte configuration of the third case.
  const std::string stem(244, 'a');
  struct Case {
    std::string saved;               // the configuration opened and saved
    std::vector<std::string> other;  // files beside it, with their text
  } cases[] = {
      {"app.cfg",
       {"app.cfg.new.backup", "app.cfg.new.edited", "app.cfg.new.2024ok"}},
      {stem + ".new.abcdef", {}},
      {std::string(250, 'a'), {stem + ".new.abcdef"}},
  };
  for (const Case& c : cases) {
    // The names run to 255 bytes, so only their first 20 characters go into the trace.
    SCOPED_TRACE(c.saved.substr(0, 20));
    WriteFile(Path(c.saved), "<s>\nold = 1\n</s>\n");
    for (const std::string& name : c.other)
      WriteFile(Path(name), "<p>\nmine = " + name + "\n</p>\n");
    CfgHandle* handle = cfgOpen(Path(c.saved).c_str(), 0);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(cfgKeyWrite(handle, "s", "new", "2"), 1);
    ASSERT_EQ(cfgClose(handle), 1);
    // The new key is appended, and the file is rewritten in the saved layout.
    EXPECT_EQ(ReadFile(Path(c.saved)), "<s>\n   old = 1\n   new = 2\n</s>\n");
    for (const std::string& name : c.other)
      EXPECT_EQ(ReadFile(Path(name)), "<p>\nmine = " + name + "\n</p>\n");
    // Removing the files lets the next case start from an empty folder.
    for (const std::string& name : c.other) fs::remove(Path(name));
    fs::remove(Path(c.saved));
  }
}

TEST_F(CfgFileTest, FailedSavesKeepTheOldFileAndReportFailure) {
  const std::string old_text = "<a>\nk = 1\n</a>\n";
  // std::optional lets a case set the size limit in break_it and lift it again in mend_it.
  std::optional<test::FileSizeLimit> full;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> break_it;
    std::function<void(const std::string& path)> mend_it;
  } cases[] = {
      {"a file system that takes no more bytes",
       [&](const std::string&) { full.emplace(0); },
       [&](const std::string&) { full.reset(); }},
      {"a folder where the file was",
       [](const std::string& path) {
         // The file is swapped for a folder of the same name.
         fs::remove(path);
         fs::create_directory(path);
       },
       [&](const std::string& path) {
         fs::remove(path);
         WriteFile(path, old_text);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("t.cfg");
    CfgHandle* handle = OpenWith(old_text);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(cfgKeyWrite(handle, "a", "k", "2"), 1);
    c.break_it(path);
    // The failed save returns 0 and leaves the handle dirty, so the edit stays in memory.
    EXPECT_EQ(cfgSync(handle), 0);
    EXPECT_EQ(handle->dirty, 1);
    c.mend_it(path);
    // Once mended, the path still holds the old text, and no temporary is left.
    EXPECT_EQ(ReadFile(path), old_text);
    EXPECT_TRUE(test::TemporaryNames(dir_.path()).empty());
    // The change is still pending and saved once the path is usable again.
    c.break_it(path);
    // cfgClose reports the failed save with 0, and after mending the file still has its old text.
    EXPECT_EQ(cfgClose(handle), 0);
    c.mend_it(path);
    EXPECT_EQ(ReadFile(path), old_text);
  }
}

TEST_F(CfgFileTest, SavesNeedAFolderToWriteIn) {
  // Missing parent folder: nothing is created anywhere.
  fs::create_directory(Path("sub"));
  const std::string in_sub = Path("sub") + "/x.cfg";
  // A writable open of a file that does not exist creates nothing, so sub stays empty and can be
  // removed.
  CfgHandle* handle = cfgOpen(in_sub.c_str(), 0);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(cfgKeyWrite(handle, "a", "k", "v"), 1);
  fs::remove(Path("sub"));
  // With its folder gone, the save fails, and so does saving into another missing folder.
  EXPECT_EQ(cfgSync(handle), 0);
  EXPECT_EQ(cfgSaveAs(handle, (Path("gone") + "/y.cfg").c_str()), 0);

  // Saving into an existing folder succeeds and moves the handle, so the close has nothing left to
  // write.
  EXPECT_EQ(cfgSaveAs(handle, Path("fresh.cfg").c_str()), 1);
  EXPECT_EQ(cfgClose(handle), 1);
  EXPECT_EQ(ReadFile(Path("fresh.cfg")), "<a>\n   k = v\n</a>\n");
  EXPECT_FALSE(fs::exists(Path("fresh.cfg.new")));
  EXPECT_TRUE(test::TemporaryNames(dir_.path()).empty());

  // A folder named like a configuration file opens in neither mode.
  fs::create_directory(Path("dir.cfg"));
  EXPECT_EQ(cfgOpen(Path("dir.cfg").c_str(), 0), nullptr);
  EXPECT_EQ(cfgOpen(Path("dir.cfg").c_str(), 1), nullptr);
}

// A configuration file a user names may be a link, but it must lead to a
// regular file: a FIFO, a device or a folder is refused at once (a FIFO
// would hold the reader for ever), a link leading nowhere names no file,
// and nothing is written anywhere by trying.
TEST_F(CfgFileTest, OnlyRegularFilesOpenAndNothingBlocks) {
  // The FIFO made next in the outside folder is the target of the "link to a FIFO" case.
  test::Outside outside(dir_.path() / "outside");
  ::mkfifo((outside.dir() / "fifo").c_str(), 0600);
  const auto before = outside.Snapshot();
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the path to open
  };
  // n numbers the planted paths p1.cfg, p2.cfg and so on, one fresh name per case.
  int n = 0;
  auto planted = [&](test::Planted kind) {
    // kind is captured by value; outside, n and the fixture are captured by reference and still
    // live when the cases run.
    return [&, kind] {
      const std::string path = Path("p" + std::to_string(++n) + ".cfg");
      outside.Plant(kind, path);
      return path;
    };
  };
  // Each case's make runs inside the loop, so planting happens just before that case's snapshot of
  // the folder.
  const Case cases[] = {
      {"FIFO", planted(test::Planted::kFifo)},
      {"folder", planted(test::Planted::kFolder)},
      {"device", [] { return std::string("/dev/null"); }},
      {"link to nothing", planted(test::Planted::kDanglingLink)},
      {"link to a folder", planted(test::Planted::kLinkToFolder)},
      {"link to a FIFO",
       [&] {
         const std::string path = Path("fifo-link.cfg");
         fs::create_symlink(outside.dir() / "fifo", path);
         return path;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    const auto here = test::Outside::SnapshotOf(dir_.path());
    for (int read_only : {1, 0}) {
      EXPECT_EQ(test::InChildWithin([&] {
                  // The child returns 1 only if the open succeeded; every case expects 0 in both
                  // modes.
                  CfgHandle* handle = cfgOpen(path.c_str(), read_only);
                  if (handle == nullptr) return 0;
                  cfgClose(handle);
                  return 1;
                }),
                0)
          << "read only " << read_only;
    }
    // Trying to open left no new entry in the test folder.
    EXPECT_EQ(test::Outside::SnapshotOf(dir_.path()), here);
  }
  EXPECT_EQ(outside.Snapshot(), before);

  // A link to a regular file is read; a save puts the new text at the
  // name the user gave and never writes it through the link.
  const std::string link = Path("link.cfg");
  // A regular file outside, reached through the link planted next.
  WriteFile((outside.dir() / "target").string(), "<a>\nk = 1\n</a>\n");
  const auto with_config = outside.Snapshot();
  outside.Plant(test::Planted::kLinkToFile, link);
  CfgHandle* handle = cfgOpen(link.c_str(), 1);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Take(cfgKeyRead(handle, "a", "k")), "1");
  cfgClose(handle);
  handle = cfgOpen(link.c_str(), 0);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(cfgKeyWrite(handle, "a", "k", "2"), 1);
  EXPECT_EQ(cfgClose(handle), 1);
  // The link's name reads back the new text while the outside target stays unchanged, so the save
  // put a file in place of the link.
  EXPECT_EQ(ReadFile(link), "<a>\n   k = 2\n</a>\n");
  EXPECT_EQ(outside.Snapshot(), with_config);
}

// The file is looked at before it is opened: only a regular file (or what
// a link leads to, when that is one) is opened at all. A FIFO or a device
// is refused by its type and never opened, for reading or for writing
// (opening a device can act: a serial line raises its modem lines, a tape
// rewinds, a watchdog arms).
TEST_F(CfgFileTest, OnlyARegularFileIsEverOpened) {
  // The watch relies on inotify; if it cannot be set up, the test stops.
  test::NeverOpened watch(dir_.path() / "kinds");
  ASSERT_TRUE(watch.ok()) << "no inotify watch on a FIFO here";
  const auto kinds =
      test::MakeNamedKinds(dir_.path() / "kinds", "<a>\nk = 1\n</a>\n", watch);
  struct Call {
    const char* name;
    std::function<bool(const char*)> opens;
  };
  // Closes a handle that opened and reports whether one did.
  auto handle = [](CfgHandle* h) {
    if (h == nullptr) return false;
    cfgClose(h);
    return true;
  };
  const Call calls[] = {
      {"cfgOpen read-only",
       [&](const char* p) { return handle(cfgOpen(p, 1)); }},
      {"cfgOpen writable",
       [&](const char* p) { return handle(cfgOpen(p, 0)); }},
      {"koxSection2PDS",
       [](const char* p) {
         PDS* pds = koxSection2PDS(p, "a", nullptr);
         pdsDelete(pds);
         // After pdsDelete only the pointer is compared, never what it pointed to.
         return pds != nullptr;
       }},
  };
  for (const auto& kind : kinds) {
    for (const Call& call : calls) {
      SCOPED_TRACE(kind.name + " / " + call.name);
      // A kind whose followed field is 0 is expected to open; every other kind must fail.
      EXPECT_EQ(test::InChildWithin(
                    [&] { return call.opens(kind.path.c_str()) ? 1 : 0; }),
                kind.followed == 0 ? 1 : 0);
      // No call may open any watched entry, not even the ones it refuses.
      EXPECT_EQ(watch.Opened(), std::set<std::string>{});
    }
  }
  // The regular file is read but never changed.
  EXPECT_EQ(ReadFile((dir_.path() / "kinds" / "regular").string()),
            "<a>\nk = 1\n</a>\n");
}

// A save's temporary file is its own: a link at the name earlier
// versions' saves used ("<path>.new") or at a name like a temporary's is
// neither written through nor removed, whatever it leads to.
TEST_F(CfgFileTest, SavesNeverWriteThroughALinkAtTheTemporaryName) {
  test::Outside outside(dir_.path() / "outside");
  const auto before = outside.Snapshot();
  for (test::Planted kind : test::kLinkKinds) {
    SCOPED_TRACE(test::PlantedName(kind));
    const std::string path = Path("t.cfg");
    // Over an existing file, and at the check of a missing one.
    for (bool existing : {true, false}) {
      fs::remove(path);
      if (existing) WriteFile(path, "<a>\nk = 1\n</a>\n");
      // Before each save, links are planted at "<path>.new" and at a name with the temporaries'
      // shape.
      for (const char* suffix : {".new", ".new.ALink0"}) {
        fs::remove(path + suffix);
        outside.Plant(kind, path + suffix);
      }
      CfgHandle* handle = cfgOpen(path.c_str(), 0);
      ASSERT_NE(handle, nullptr);
      ASSERT_EQ(cfgKeyWrite(handle, "a", "k", "2"), 1);
      EXPECT_EQ(cfgClose(handle), 1);
      // The save succeeds and reaches t.cfg despite the links.
      EXPECT_EQ(ReadFile(path), "<a>\n   k = 2\n</a>\n");
      // Both names are still links afterwards, and the snapshot shows that nothing outside was
      // written through them.
      for (const char* suffix : {".new", ".new.ALink0"})
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path + suffix)));
      EXPECT_EQ(outside.Snapshot(), before);
    }
  }
}

// Eight processes save one configuration file two hundred times each,
// each a value of its own, while it is read again and again: every save
// reports success and every read finds one whole text.
TEST_F(CfgFileTest, SavesAtOnceEachLeaveAWholeFile) {
  const std::string path = Path("raced.cfg");
  // Builds the expected whole text for a value. The filler repeats the value's last character 3000
  // times, so a text mixing two saves fails the comparison; for "w3s17" the filler is 3000 '7's.
  auto text_of = [](const std::string& value) {
    return "<race>\n   value = " + value + "\n   filler = " +
           std::string(3000, value.back()) + "\n</race>\n";
  };
  WriteFile(path, text_of("first"));
  test::SaveRaceResult r = test::RaceSaves(
      path, 8, 200,
      [&](int w, int i) {
        const std::string value =
            "w" + std::to_string(w) + "s" + std::to_string(i);
        CfgHandle* handle = cfgOpen(path.c_str(), 0);
        if (handle == nullptr) return false;
        cfgKeyWrite(handle, "race", "value", value.c_str());
        cfgKeyWrite(handle, "race", "filler",
                    std::string(3000, value.back()).c_str());
        // A save counts as done only when cfgClose returns 1.
        return cfgClose(handle) == 1;
      },
      [&](const std::string& bytes) {
        // The reader takes the value after "   value = " up to the end of its line and rebuilds
        // the whole expected text from it; any other bytes count as torn.
        const std::string key = "   value = ";
        size_t at = bytes.find(key);
        if (at == std::string::npos) return false;
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos) return false;
        at += key.size();
        return bytes == text_of(bytes.substr(at, end - at));
      });
  // Every save succeeded, no writer hung, at least one read ran and none was torn.
  EXPECT_EQ(r.writers_failed, 0);
  EXPECT_EQ(r.writers_hung, 0);
  EXPECT_GT(r.reads, 0);
  EXPECT_EQ(r.torn_reads, 0) << r.first_torn.substr(0, 60);
  EXPECT_TRUE(test::TemporaryNames(dir_.path()).empty());
}

// A save that cannot give the new file the old one's owner (a user who is
// not the superuser saving another user's file it may write) fails: the
// old file stays as it was, and so do its owner and rights.
TEST_F(CfgFileTest, ASaveThatCannotKeepTheOwnerFails) {
  const std::string path = Path("theirs.cfg");
  WriteFile(path, "<a>\nk = 1\n</a>\n");
  // 0666 lets any user write the file.
  fs::permissions(path, fs::perms(0666));
  // Handing the file to uid 65534 needs privilege; without it the test is skipped.
  if (::chown(path.c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "chown to another user refused: " << std::strerror(errno);
  // The folder is opened to all users, so its rights do not stop the other user's save.
  fs::permissions(dir_.path(), fs::perms(0777));
  EXPECT_EQ(test::InChildWithin([&] {
              // The child takes uid and gid 65533, which is neither the file's owner nor the
              // superuser.
              if (::setresgid(65533, 65533, 65533) != 0 ||
                  ::setresuid(65533, 65533, 65533) != 0)
                return 100;
              CfgHandle* handle = cfgOpen(path.c_str(), 0);
              // 100, 101 and 102 mark setup failures, so only cfgClose's own 0 meets the
              // expectation.
              if (handle == nullptr) return 101;
              if (cfgKeyWrite(handle, "a", "k", "2") != 1) return 102;
              // cfgClose returns 1 on success, so the expected 0 is the failed save.
              return cfgClose(handle);
            }),
            0);
  EXPECT_EQ(ReadFile(path), "<a>\nk = 1\n</a>\n");
  struct stat st = {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The owner and the 0666 rights are unchanged, and no temporary was left.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_TRUE(test::TemporaryNames(dir_.path()).empty());
}

}  // namespace
}  // namespace kox::cfg
