// The text-file key reader: the section under its header, its indented
// "key = value" lines, the separators, and values at the buffer's size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "robot_control.h"
#include "testsupport/file_kinds.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace kox::boss {
namespace {

// Each case writes its text fresh to one path and reads the key under "[robot]" into a 64-byte
// buffer. The returned length must equal the wanted value's length, so a case that finds nothing
// must return 0 and leave the buffer empty.
TEST(KeyFileTest, ValueOfAKeyUnderItsHeader) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    const char* key;
    const char* want;  // "" with 0
  } cases[] = {
      {"key = value", "[robot]\n   home = /opt/q\n", "home", "/opt/q"},
      {"tab and last line without newline", "[robot]\n\thome = /opt/q",
       "home", "/opt/q"},
      {"commas and tabs separate", "[robot]\n \thome,=,\t/opt/q,more\n", "home",
       "/opt/q"},
      {"the third word only", "[robot]\n home = /opt/q and more\n", "home",
       "/opt/q"},
      {"after other keys", "[robot]\n a = 1\n b = 2\n home = /h\n", "home",
       "/h"},
      {"the first of two", "[robot]\n home = /1\n home = /2\n", "home", "/1"},
      {"a line without a value goes on", "[robot]\n home =\n home = /2\n",
       "home", "/2"},
      {"header line begins with the header", "[robot] main\n home = /h\n",
       "home", "/h"},
      {"lines before the header count for nothing",
       " home = /early\n[robot]\n home = /late\n", "home", "/late"},
      {"no header", " home = /h\n", "home", ""},
      {"an indented header is no header", " [robot]\n home = /h\n", "home", ""},
      {"key=value is one word", "[robot]\n home=/h\n", "home", ""},
      {"the second word is exactly =", "[robot]\n home == /h\n", "home", ""},
      {"the key is the whole first word", "[robot]\n homes = /h\n", "home", ""},
      {"the key's case counts", "[robot]\n Home = /h\n", "home", ""},
      {"an unindented line ends the section",
       "[robot]\n a = 1\nnext\n home = /h\n", "home", ""},
      {"an empty line ends the section", "[robot]\n\n home = /h\n", "home", ""},
      {"a second header ends the section",
       "[robot]\n a = 1\n[robot]\n home = /h\n", "home", ""},
      {"absent key", "[robot]\n a = 1\n", "home", ""},
      {"empty file", "", "home", ""},
      {"missing file", nullptr, "home", ""},
  };
  kox::test::TempDir dir;
  std::string path = dir.File("robot.cfg");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first means a case with no text truly has no file, rather than reading the
    // text the previous case wrote.
    std::filesystem::remove(path);
    if (c.text != nullptr) kox::test::WriteFile(path, c.text);
    // Starting as "stale" makes the check below prove that the reader writes the buffer even when
    // it finds nothing: "missing file" must turn "stale" into "".
    char value[64] = "stale";
    int length = ReadKeyFromFile(path.c_str(), "[robot]", c.key, value,
                                 sizeof value);
    // The wanted length is derived from the wanted text: 6 for "/opt/q", 2 for "/h", 0 for every
    // case that finds nothing.
    EXPECT_EQ(length, static_cast<int>(std::string(c.want).size()));
    EXPECT_STREQ(value, c.want);
  }

  // A folder where the file should be reads as no file.
  std::filesystem::create_directory(dir.File("folder"));
  // Eight bytes are enough because no value is expected, and "stale" again shows that the buffer
  // gets cleared.
  char value[8] = "stale";
  EXPECT_EQ(ReadKeyFromFile(dir.File("folder").c_str(), "[robot]", "home",
                            value, sizeof value),
            0);
  EXPECT_STREQ(value, "");

  // Nor is a FIFO nobody writes to, or a device without end, waited on or
  // read.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // /dev/zero never ends and never gives a newline. A read-only open of a FIFO with no writer
  // blocks.
  for (const std::string& other : {dir.File("fifo"), std::string("/dev/zero")}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(kox::test::InChildWithin([&] {
                char found[8] = "stale";
                int length = ReadKeyFromFile(other.c_str(), "[robot]", "home",
                                             found, sizeof found);
                // The child reports 0 only when the length is 0 and the buffer is empty, and the
                // expectation wants exactly that 0.
                return length == 0 && found[0] == '\0' ? 0 : 1;
              }),
              0);
  }
}

// A value fills the buffer with its NUL at most; a longer one is not cut
// into another value but read as none.
TEST(KeyFileTest, ValueAtTheBuffersSize) {
  kox::test::TempDir dir;
  std::string path = dir.File("robot.cfg");
  struct Case {
    const char* value;
    int want;
  } cases[] = {{"1234567", 7}, {"12345678", 0}, {"123456789", 0}, {"1", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case rewrites the whole file, so one path serves every value.
    kox::test::WriteFile(path, std::string("[robot]\n k = ") + c.value + "\n");
    // The buffer has nine bytes but size 8 is passed, so the ninth byte stays 'x' unless the
    // reader writes past the size it was given.
    char value[9];
    std::memset(value, 'x', sizeof value);
    EXPECT_EQ(ReadKeyFromFile(path.c_str(), "[robot]", "k", value, 8), c.want);
    // A value that does not fit still leaves the buffer holding "", so its first byte is written
    // even on failure.
    EXPECT_STREQ(value, c.want > 0 ? c.value : "");
    EXPECT_EQ(value[8], 'x');  // nothing written past the size
  }
  // With size 1 only the NUL fits, so even the one-letter value "v" reads as none.
  char none[1] = {'x'};
  kox::test::WriteFile(path, "[robot]\n k = v\n");
  EXPECT_EQ(ReadKeyFromFile(path.c_str(), "[robot]", "k", none, 1), 0);
  EXPECT_EQ(none[0], '\0');
  // Size 0, whether the buffer is null or not, leaves no room even for the NUL, and both calls
  // must return 0.
  EXPECT_EQ(ReadKeyFromFile(path.c_str(), "[robot]", "k", nullptr, 0), 0);
  EXPECT_EQ(ReadKeyFromFile(path.c_str(), "[robot]", "k", none, 0), 0);
}

}  // namespace
}  // namespace kox::boss
