// Configuration line readers and writers, the exported line classifiers and
// the text-line layer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cfg/cfg_handle.h"
#include "cfg/cfg_io.h"
#include "kox/cfg.h"
#include "kox/csl.h"
#include "testsupport/files.h"
#include "testsupport/saves.h"
#include "testsupport/temp_dir.h"

namespace kox::cfg {
namespace {

using ::kox::test::ReadFile;
using ::kox::test::WriteFile;

namespace fs = std::filesystem;
using namespace std::string_literals;

// Every piece the reader gives with a buffer of size bytes.
std::vector<std::string> Pieces(cfgReader* reader, std::size_t size) {
  // Calls read_line until it returns nonzero, keeping each piece as the NUL-terminated text the
  // reader left in the buffer; a piece holds at most size - 1 bytes.
  std::vector<std::string> pieces;
  std::vector<char> buffer(size);
  while (reader->read_line(reader, nullptr, buffer.data(), size) == 0)
    pieces.emplace_back(buffer.data());
  return pieces;
}

// ---- Readers and writers ----------------------------------------------------

TEST(CfgReaderTest, FileReaderServesLinesInPieces) {
  test::TempDir dir;
  const std::string path = dir.File("r.cfg");
  // The s suffix makes a std::string, so the embedded NUL byte and the text after it reach the
  // file.
  WriteFile(path, "abcdef\n\nxy\0zz\nlast"s);
  cfgReader* reader = _cfgReaderFileNew(nullptr);
  ASSERT_NE(reader, nullptr);
  // A missing file gives 4 and the reader can still be opened later; a null reader gives 3, and so
  // does a read before any successful open.
  EXPECT_EQ(reader->open(reader, nullptr, dir.File("none").c_str()), 4);
  EXPECT_EQ(reader->open(nullptr, nullptr, path.c_str()), 3);
  char small[4];
  EXPECT_EQ(reader->read_line(reader, nullptr, small, sizeof(small)), 3);
  ASSERT_EQ(reader->open(reader, nullptr, path.c_str()), 0);
  // With 4 bytes a line is cut into 3-byte pieces, its newline kept: "abcdef" gives abc, def and a
  // lone newline; on "xy", NUL, "zz" the bytes from the NUL up to the newline are dropped; the
  // last line, without a newline, ends as t.
  EXPECT_EQ(
      Pieces(reader, 4),
      (std::vector<std::string>{"abc", "def", "\n", "\n", "xy\n", "las", "t"}));
  EXPECT_EQ(reader->close(reader, nullptr), 0);
  EXPECT_EQ(reader->close(reader, nullptr), 0);
  EXPECT_EQ(reader->release(reader), 0);

  // A folder opens but cannot be read: the read error shows at close.
  reader = _cfgReaderFileNew(nullptr);
  // Whether a folder opens depends on the platform; either open gives 1, or the failed reads are
  // reported by close as 1.
  int opened = reader->open(reader, nullptr, dir.path().c_str());
  if (opened == 0) {
    Pieces(reader, 64);
    EXPECT_EQ(reader->close(reader, nullptr), 1);
  } else {
    EXPECT_EQ(opened, 1);
  }
  reader->release(reader);
  // Given a path that does not exist the factory gives nullptr, while with nullptr it gave a
  // reader to open later.
  EXPECT_EQ(_cfgReaderFileNew(dir.File("none").c_str()), nullptr);
}

TEST(CfgReaderTest, MemoryReaderRewindsAtOpen) {
  cfgReader* reader = _cfgReaderMemoryNew("<a>\nk = v\nend");
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->open(reader, nullptr, "mem"), 0);
  // A 3-byte buffer gives 2-byte pieces, the newline kept, as in the file reader.
  EXPECT_EQ(Pieces(reader, 3), (std::vector<std::string>{
                                   "<a", ">\n", "k ", "= ", "v\n", "en", "d"}));
  // A second open rewinds to the first byte, so the same text is read again, now in whole lines.
  ASSERT_EQ(reader->open(reader, nullptr, "mem"), 0);
  EXPECT_EQ(Pieces(reader, 100),
            (std::vector<std::string>{"<a>\n", "k = v\n", "end"}));
  EXPECT_EQ(reader->close(reader, nullptr), 0);
  EXPECT_EQ(reader->release(reader), 0);
}

TEST(CfgWriterTest, FileWriterAlwaysWritesBesideTheTarget) {
  test::TempDir dir;
  struct Case {
    const char* name;
    bool exists;  // the target exists before
    int ok;       // close with ok
  } cases[] = {
      {"existing file, good close", true, 1},
      {"existing file, failed save", true, 0},
      {"new file, good close", false, 1},
      {"new file, failed save", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("w.cfg");
    fs::remove(path);
    if (c.exists) WriteFile(path, "old\n");
    // What an earlier version's save left at its fixed temporary name is
    // no file of this save.
    WriteFile(path + ".new", "stale text that is longer\n");
    cfgWriter* writer = _cfgWriterFileNew(path.c_str());
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(writer->write(writer, nullptr, "new\n", 4), 0);
    // A write of zero bytes is refused with 1.
    EXPECT_EQ(writer->write(writer, nullptr, "x", 0), 1);
    // Until the close the target is untouched and the text sits beside it,
    // in a temporary file of the writer's own.
    EXPECT_EQ(fs::exists(path), c.exists);
    // Exactly one temporary file exists while the writer is open, whether or not the target did.
    EXPECT_EQ(test::TemporaryNames(dir.path()).size(), 1u);
    // Close with ok 0 discards the text: an existing target keeps old, a new one is never made; in
    // every case the temporary file is gone and a later write gives 3.
    EXPECT_EQ(writer->close(writer, nullptr, c.ok), 0);
    EXPECT_TRUE(test::TemporaryNames(dir.path()).empty());
    EXPECT_EQ(ReadFile(path + ".new"), "stale text that is longer\n");
    if (c.ok)
      EXPECT_EQ(ReadFile(path), "new\n");
    else if (c.exists)
      EXPECT_EQ(ReadFile(path), "old\n");
    else
      EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(writer->write(writer, nullptr, "late", 4), 3);
    EXPECT_EQ(writer->release(writer), 0);
  }

  // The new file keeps the access rights of the one it replaces.
  const std::string private_file = dir.File("p.cfg");
  WriteFile(private_file, "old\n");
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  // Owner-only rights on the old file must carry over to its replacement.
  fs::permissions(private_file, owner_only);
  cfgWriter* keeper = _cfgWriterFileNew(private_file.c_str());
  ASSERT_NE(keeper, nullptr);
  keeper->write(keeper, nullptr, "new\n", 4);
  EXPECT_EQ(keeper->close(keeper, nullptr, 1), 0);
  keeper->release(keeper);
  EXPECT_EQ(ReadFile(private_file), "new\n");
  EXPECT_EQ(fs::status(private_file).permissions(), owner_only);

  // A writer released while open drops its text.
  cfgWriter* writer = _cfgWriterFileNew(dir.File("d.cfg").c_str());
  ASSERT_NE(writer, nullptr);
  writer->write(writer, nullptr, "x\n", 2);
  // Releasing without a close leaves neither the target nor a temporary file.
  writer->release(writer);
  EXPECT_FALSE(fs::exists(dir.File("d.cfg")));
  EXPECT_TRUE(test::TemporaryNames(dir.path()).empty());
  EXPECT_EQ(_cfgWriterFileNew(dir.File("no/such.cfg").c_str()), nullptr);
}

// A save by the superuser of a user's file leaves it the user's: the new
// file has the old one's owner, group and rights before a byte of the text
// is in it, so that nobody else can open it meanwhile.
TEST(CfgWriterTest, FileWriterKeepsOwnerGroupAndRights) {
  test::TempDir dir;
  const std::string path = dir.File("u.cfg");
  WriteFile(path, "old\n");
  fs::permissions(path, fs::perms(0640));
  // Giving the file another owner needs privilege; without it the case is skipped.
  if (::chown(path.c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "chown to another user refused: " << std::strerror(errno);
  // Gives "uid:gid mode size" for a path, the mode as the decimal value of its low twelve bits, so
  // owner, group, rights and size compare in one string.
  auto rights = [](const std::string& at) {
    struct stat st = {};
    ::stat(at.c_str(), &st);
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
           std::to_string(st.st_mode & 07777) + " " +
           std::to_string(st.st_size);
  };
  const std::string theirs = "65534:65534 " + std::to_string(0640);
  cfgWriter* writer = _cfgWriterFileNew(path.c_str());
  ASSERT_NE(writer, nullptr);
  const std::vector<std::string> temps = test::TemporaryNames(dir.path());
  ASSERT_EQ(temps.size(), 1u);
  // Right after the writer is made, before any write, its temporary file already has the old
  // file's owner, group and rights and is empty.
  EXPECT_EQ(rights(dir.File(temps[0])), theirs + " 0");
  ASSERT_EQ(writer->write(writer, nullptr, "new\n", 4), 0);
  EXPECT_EQ(writer->close(writer, nullptr, 1), 0);
  EXPECT_EQ(writer->release(writer), 0);
  EXPECT_EQ(ReadFile(path), "new\n");
  EXPECT_EQ(rights(path), theirs + " 4");
}

TEST(CfgWriterTest, MemoryWriterGrowsOrStopsAtTheCallersBuffer) {
  // With no buffer the writer grows its own: three 5000-byte writes end as one 15000-byte text.
  cfgWriter* grown = _cfgWriterMemoryNew(nullptr, 0);
  ASSERT_NE(grown, nullptr);
  const std::string block(5000, 'b');
  ASSERT_EQ(grown->open(grown, nullptr, "mem"), 0);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(grown->write(grown, nullptr, block.data(), block.size()), 0);
  EXPECT_EQ(grown->close(grown, nullptr, 1), 0);
  EXPECT_EQ(std::string(_cfgWriterMemoryBuffer(grown)), block + block + block);
  grown->release(grown);

  char buffer[8];
  // In the caller's 8-byte buffer 7 bytes fit beside the terminating NUL; the eighth is refused
  // with 1 and the text written before stays.
  cfgWriter* fixed = _cfgWriterMemoryNew(buffer, sizeof(buffer));
  ASSERT_EQ(fixed->open(fixed, nullptr, "mem"), 0);
  EXPECT_EQ(fixed->write(fixed, nullptr, "1234567", 7), 0);
  EXPECT_EQ(fixed->write(fixed, nullptr, "8", 1), 1);
  EXPECT_EQ(fixed->close(fixed, nullptr, 1), 0);
  EXPECT_STREQ(buffer, "1234567");
  fixed->release(fixed);
  EXPECT_EQ(_cfgWriterMemoryBuffer(nullptr), nullptr);
}

TEST(CfgWriterTest, HandlesOverMemoryReadAndWriteTheSameLayout) {
  // The key goes into b inside a, and cfgSync writes the whole text with three spaces of indent
  // per level and spaces around the equals sign.
  CfgHandle* handle =
      _cfgNew("mem", _cfgReaderMemoryNew("<a>\nk=v\n<b>\n</b>\n</a>\n"),
              _cfgWriterMemoryNew(nullptr, 0));
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(cfgKeyWrite(handle, "a/b", "x", "1"), 1);
  ASSERT_EQ(cfgSync(handle), 1);
  EXPECT_STREQ(_cfgWriterMemoryBuffer(handle->writer),
               "<a>\n   k = v\n   <b>\n      x = 1\n   </b>\n</a>\n");
  cfgClose(handle);
  // Without a reader, or without a name, _cfgNew gives nullptr.
  EXPECT_EQ(_cfgNew("mem", nullptr, nullptr), nullptr);
  EXPECT_EQ(_cfgNew(nullptr, _cfgReaderMemoryNew(""), nullptr), nullptr);
}

// ---- Classifiers
// --------------------------------------------------------------

TEST(CfgClassifierTest, LinesAreClassifiedByTheFileRules) {
  struct Case {
    const char* line;
    int start;
    int end;
    int pair;
    const char* key;
    const char* value;
  } cases[] = {
      {"<remote>", 1, 0, 0, "", ""},
      {" \t\x01<a b>tail", 1, 0, 0, "", ""},
      {"<>", 1, 0, 0, "", ""},
      {"</remote>", 0, 1, 0, "", ""},
      {"</>", 0, 1, 0, "", ""},
      {"<a", 0, 0, 0, "", ""},
      {"<", 0, 0, 0, "", ""},
      {"  key  =  a = b  \n", 0, 0, 1, "key", "a = b"},
      {"a =", 0, 0, 1, "a", ""},
      {"<a=b", 0, 0, 1, "<a", "b"},
      {"= v", 0, 0, 0, "", ""},
      {"  # k = v", 0, 0, 0, "", ""},
      {";k = v", 0, 0, 0, "", ""},
      {"no equals", 0, 0, 0, "", ""},
      {"", 0, 0, 0, "", ""},
  };
  // A tag's '<' must come first after leading blanks or control bytes and needs a closing '>', so
  // "<a=b" is a pair, not a tag; a pair needs a non-empty key before '=', its value may hold '=',
  // and lines opening with '#' or ';' are never pairs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(_cfgSecIsStart(c.line), c.start);
    EXPECT_EQ(_cfgSecIsEnd(c.line), c.end);
    // Filled with junk first to show that a line without a pair still clears both outputs to empty
    // strings.
    char key[64] = "junk";
    char value[64] = "junk";
    EXPECT_EQ(_cfgKeyValuePair(c.line, key, sizeof(key), value, sizeof(value)),
              c.pair);
    EXPECT_STREQ(key, c.key);
    EXPECT_STREQ(value, c.value);
  }
  EXPECT_EQ(_cfgSecIsStart(nullptr), 0);
  EXPECT_EQ(_cfgKeyValuePair(nullptr, nullptr, 0, nullptr, 0), 0);
}

TEST(CfgClassifierTest, OutputsStayInsideTheirBuffers) {
  // Exactly sized heap buffers, so that any write past them is caught.
  std::vector<char> name(2048);
  const std::string long_tag = "<" + std::string(3000, 'n') + ">";
  // A name longer than the buffer is cut to 2047 bytes plus the NUL and the call gives 0; one of
  // exactly 2047 bytes fits and gives 1, for an end tag as well.
  EXPECT_EQ(_cfgSecExtract(long_tag.c_str(), name.data(), name.size()), 0);
  EXPECT_EQ(std::strlen(name.data()), 2047u);
  const std::string fits = "</" + std::string(2047, 'n') + ">";
  EXPECT_EQ(_cfgSecExtract(fits.c_str(), name.data(), name.size()), 1);
  EXPECT_EQ(_cfgSecExtract("  <a b> x", name.data(), name.size()), 1);
  EXPECT_STREQ(name.data(), "a b");
  EXPECT_EQ(_cfgSecExtract("<open", name.data(), name.size()), 0);
  // Text before the '<' makes the line no tag, and the name is emptied.
  EXPECT_EQ(_cfgSecExtract("x<a>", name.data(), name.size()), 0);
  EXPECT_STREQ(name.data(), "");

  std::vector<char> key(8);
  std::vector<char> value(8);
  // With 8-byte buffers a 7-byte key is refused and a 6-byte key accepted; a value too long for
  // its buffer is left empty while the pair still counts.
  EXPECT_EQ(_cfgKeyValuePair("1234567 = v", key.data(), key.size(),
                             value.data(), value.size()),
            0);
  EXPECT_EQ(_cfgKeyValuePair("123456 = 12345678", key.data(), key.size(),
                             value.data(), value.size()),
            1);
  EXPECT_STREQ(key.data(), "123456");
  EXPECT_STREQ(value.data(), "");

  std::vector<char> part(4);
  // The single extractors instead cut to size - 1 bytes and still give 1: "long key" becomes lon,
  // "value" val.
  EXPECT_EQ(_cfgKeyExtract(" long key = value ", part.data(), part.size()), 1);
  EXPECT_STREQ(part.data(), "lon");
  EXPECT_EQ(_cfgValExtract(" k = value ", part.data(), part.size()), 1);
  EXPECT_STREQ(part.data(), "val");
  EXPECT_EQ(_cfgValExtract("# k = value", part.data(), part.size()), 0);
  EXPECT_EQ(_cfgKeyExtract("no equals", part.data(), part.size()), 0);

  std::vector<char> indent(7);
  // Level 2 gives six spaces, which with the NUL fill the 7-byte buffer; a negative level gives an
  // empty string.
  EXPECT_EQ(std::string(_cfgIndentString(indent.data(), 2)), "      ");
  EXPECT_EQ(std::string(_cfgIndentString(indent.data(), -1)), "");
}

TEST(CfgClassifierTest, MatchersCompareNamesAndKeysExactly) {
  // Matching skips leading blanks, ignores text after the tag, compares the name case-sensitively
  // and needs the closing '>'.
  EXPECT_EQ(_cfgSecMatchStart(" <remote> x", "remote"), 1);
  EXPECT_EQ(_cfgSecMatchStart("<remote>", "Remote"), 0);
  EXPECT_EQ(_cfgSecMatchStart("<remote", "remote"), 0);
  EXPECT_EQ(_cfgSecMatchEnd("</remote>", "remote"), 1);
  EXPECT_EQ(_cfgSecMatchEnd("<remote>", "remote"), 0);
  // A key matches only on a key = value line; a commented line, a bare word or a null line does
  // not.
  EXPECT_EQ(_cfgKeyMatch("  contip  = 1", "contip"), 1);
  EXPECT_EQ(_cfgKeyMatch("#contip = 1", "contip"), 0);
  EXPECT_EQ(_cfgKeyMatch("contip", "contip"), 0);
  EXPECT_EQ(_cfgKeyMatch(nullptr, "contip"), 0);
}

// ---- Text-line layer
// ------------------------------------------------------------

class CfgTextLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty memory text, so the handle starts without lines and each test lays out its own with
    // Place.
    handle_ = _cfgNew("mem", _cfgReaderMemoryNew(""),
                      _cfgWriterMemoryNew(nullptr, 0));
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override { ReleaseHandle(handle_); }

  void Place(const std::vector<std::string>& rows) {
    for (const std::string& row : rows)
      handle_->lines = cslLineInsert(handle_->lines, row.c_str(), -1);
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> rows;
    for (int i = 0; handle_->lines != nullptr && handle_->lines[i]; ++i)
      rows.emplace_back(handle_->lines[i]);
    return rows;
  }

  CfgHandle* handle_ = nullptr;
};

TEST_F(CfgTextLinesTest, SectionsAreFoundAndCreatedByTheirTags) {
  Place({"# head", "<a>", "   k = 1", "   <b>", "      x = 2", "   </b>",
         "   <c>", "   </c>", "</a>"});
  EXPECT_EQ(_cfgSecFind(handle_, "/a/b"), 1);
  EXPECT_EQ(handle_->section_start, 3);
  EXPECT_EQ(handle_->section_end, 5);
  EXPECT_EQ(handle_->section_depth, 1);
  // A name without a slash is looked up at the top level, so the nested c is not found and all
  // three positions are reset to -1.
  EXPECT_EQ(_cfgSecFind(handle_, "c"), 0);
  EXPECT_EQ(handle_->section_start, -1);
  EXPECT_EQ(handle_->section_end, -1);
  EXPECT_EQ(handle_->section_depth, -1);

  handle_->dirty = 0;
  // Creating /a/c/d reuses the existing a and c and adds only <d> with its end tag inside c, one
  // level deeper; z goes at the end and becomes current.
  EXPECT_EQ(_cfgSecCreate(handle_, "/a/c/d"), 1);
  EXPECT_EQ(_cfgSecCreate(handle_, "z"), 1);
  EXPECT_EQ(handle_->dirty, 1);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "# head", "<a>", "   k = 1", "   <b>", "      x = 2",
                         "   </b>", "   <c>", "      <d>", "      </d>",
                         "   </c>", "</a>", "<z>", "</z>"}));
  EXPECT_EQ(handle_->section_start, 11);
  EXPECT_EQ(handle_->section_end, 12);
}

TEST_F(CfgTextLinesTest, AStrayEndTagHidesNoSection) {
  Place({"</stray>", "<a>", "   <b>", "   </b>", "</a>"});
  EXPECT_EQ(_cfgSecFind(handle_, "/a/b"), 1);
  EXPECT_EQ(handle_->section_start, 2);
  EXPECT_EQ(_cfgSecCreate(handle_, "a"), 1);
  EXPECT_EQ(Lines().size(), 5u);  // found, not made again
}

TEST_F(CfgTextLinesTest, KeysAreWrittenIntoTheCurrentSectionOnly) {
  Place(
      {"<a>", "   <b>", "      k = inner", "   </b>", "   k = outer", "</a>"});
  ASSERT_EQ(_cfgSecFind(handle_, "a"), 1);
  // Only the section's own keys are searched: the k nested in b is skipped and the current line
  // becomes 4, a's own k.
  ASSERT_EQ(_cfgKeyFind(handle_, "k"), 1);
  EXPECT_EQ(handle_->current_line, 4);
  char* value = _cfgValGet(handle_);
  EXPECT_STREQ(value, "outer");
  std::free(value);
  // Creating an existing key replaces its value in place; a null value writes "n = ", placed
  // before the section's end tag.
  EXPECT_EQ(_cfgKeyCreate(handle_, "k", "new"), 1);
  EXPECT_EQ(_cfgKeyCreate(handle_, "n", nullptr), 1);
  EXPECT_EQ(_cfgKeyCreate(handle_, "big", std::string(3000, 'v').c_str()), 1);
  EXPECT_EQ(_cfgKeyReplace(handle_, "big", std::string(3000, 'v').c_str()), 0);
  EXPECT_EQ(_cfgKeyFind(handle_, "missing"), 0);
  // With current_line set to 1 the insert puts the key at that index, right after <a>, and the
  // section end moves down to 7.
  handle_->current_line = 1;
  EXPECT_EQ(_cfgKeyInsert(handle_, "first", "1"), 1);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "<a>", "   first = 1", "   <b>", "      k = inner",
                         "   </b>", "   k = new", "   n = ", "</a>"}));
  EXPECT_EQ(handle_->section_end, 7);
}

TEST_F(CfgTextLinesTest, SectionsAreCopiedRenamedAndDeleted) {
  Place({"<a>", "   k = 1", "</a>", "<z>", "</z>"});
  ASSERT_EQ(_cfgSecFind(handle_, "a"), 1);
  // The copy goes right after the current section's end tag and becomes current, starting at 3;
  // the rename then acts on that copy.
  EXPECT_EQ(_cfgSecCopy(handle_, "b"), 1);
  EXPECT_EQ(handle_->section_start, 3);
  EXPECT_EQ(_cfgSecRename(handle_, "c"), 1);
  ASSERT_EQ(_cfgSecFind(handle_, "a"), 1);
  // Deleting removes the section's lines and leaves no current section, so a second delete, a
  // rename and a key creation all give 0.
  EXPECT_EQ(_cfgSecDelete(handle_), 1);
  EXPECT_EQ(handle_->section_start, -1);
  EXPECT_EQ(_cfgSecDelete(handle_), 0);
  EXPECT_EQ(_cfgSecRename(handle_, "x"), 0);
  EXPECT_EQ(_cfgKeyCreate(handle_, "k", "v"), 0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"<c>", "   k = 1", "</c>", "<z>",
                                               "</z>"}));
}

}  // namespace
}  // namespace kox::cfg
