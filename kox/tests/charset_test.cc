/*
 * Tests the kox charset layer: UTF-8 checks of buffers and files, applying and reading the charset
 * settings, the string validators PDS runs on stored values, conversion through cached iconv
 * handles, and guessing an encoding from the locale. The CharsetTest fixture starts every test
 * with no charset applied, no recorded code pages and no cached locale guess. It also installs a
 * fake locale-name source that reads g_locale_name, and sends the log to a fresh file that tests
 * search for expected lines. Conversion, validation and file checks act only once UTF-8 is
 * applied, so most tests call ApplyUtf8 first. UserLocaleTest runs without the fixture and
 * restores the environment and process locale it changes.
 */
#include "charset/charset.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/client.h"
#include "kox/charset.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "platform/console.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace kox {
namespace {

using ::kox::test::ReadFile;
using ::kox::test::WriteFile;

// The locale name the library sees once SetUp installs FakeLocaleName as the source; tests pick a
// locale by assigning this and then calling charset::ForgetLocaleGuess, since an earlier guess
// stays cached.
std::string g_locale_name;
std::string FakeLocaleName() { return g_locale_name; }

// A copy of the bytes in a heap block of exactly their size, so that the
// sanitizer build catches any read past the range.
std::unique_ptr<char[]> Exact(const std::string& bytes) {
  // An empty string still gets a one-byte block, left unset; callers pass length 0 with it, and
  // memcpy copies nothing.
  std::unique_ptr<char[]> copy(new char[bytes.size() ? bytes.size() : 1]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

class CharsetTest : public ::testing::Test {
 protected:
  // The charset is cleared and recorded code pages are forgotten before the fake locale source
  // goes in, and the cached guess is dropped after it, so nothing from an earlier test leaks into
  // this one. The second file-buffer size, 8192, is the check-buffer size that FileCheck's
  // "invalid past 8192" case depends on. Log lines begin with the "test" name given here, as in
  // "test: koxCharsetValidate ...".
  void SetUp() override {
    ResetClientState();
    koxCharsetSet(nullptr);
    charset::ForgetRecordedCodePages();
    charset::SetLocaleNameSource(&FakeLocaleName);
    charset::ForgetLocaleGuess();
    _set_validate_file_buffers(4096, 8192);
    g_locale_name = "C";
    log_path_ = dir_.File("test.log");
    koxLogSet(log_path_.c_str(), "test", 9, 0);
  }
  // Puts the library back on its own locale source and defaults, so tests without this fixture do
  // not see the fake name source.
  void TearDown() override {
    koxLogClose();
    koxCharsetSet(nullptr);
    charset::SetLocaleNameSource(nullptr);
    charset::ForgetLocaleGuess();
    ResetClientState();
  }

  // ASSERT_EQ inside a helper returns only from the helper; the failure is still recorded, but the
  // calling test goes on.
  void ApplyUtf8(int validate_level = 1, int log_level = 0) {
    const CharsetSettings s = {"UTF-8", validate_level, log_level};
    ASSERT_EQ(koxCharsetSet(&s), 0);
  }
  std::string Log() const { return ReadFile(log_path_); }
  // Hides the using-declared test::WriteFile inside the fixture. The ofstream temporary is flushed
  // and closed at the end of its statement, so the file is complete before its path is returned.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  test::TempDir dir_;
  std::string log_path_;
};

// Result 0 means valid and 3 invalid. Any control byte other than tab, CR and LF is rejected, and
// so is DEL, as are overlong forms, surrogates, values past the top code point, bad lead bytes and
// truncated sequences.
TEST_F(CharsetTest, Utf8ValidationTable) {
  const struct {
    const char* name;
    std::string bytes;
    int expected;
  } cases[] = {
      {"empty", "", 0},
      {"printable ascii with tab cr lf", "Hello, world!\t~\r\n", 0},
      {"two-byte", "\xC2\x80\xDF\xBF", 0},
      {"three-byte", "\xE0\xA0\x80\xE2\x82\xAC\xED\x9F\xBF\xEF\xBB\xBF", 0},
      {"four-byte", "\xF0\x90\x80\x80\xF3\xBF\xBF\xBF\xF4\x8F\xBF\xBF", 0},
      {"DEL", "ab\x7F", 3},
      {"SOH", "\x01", 3},
      {"NUL inside the range", std::string("a\0b", 3), 3},
      {"vertical tab", "\x0B", 3},
      {"escape", "\x1B", 3},
      {"overlong two-byte", "\xC0\x80", 3},
      {"overlong C1", "\xC1\xBF", 3},
      {"overlong three-byte", "\xE0\x80\x80", 3},
      {"overlong four-byte", "\xF0\x80\x80\x80", 3},
      {"surrogate", "\xED\xA0\x80", 3},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 3},
      {"F5 lead", "\xF5\x80\x80\x80", 3},
      {"FF", "\xFF", 3},
      {"lone continuation", "\x80", 3},
      {"bad continuation", "\xC2\x41", 3},
      {"truncated three-byte", "\xE2\x82", 3},
      {"truncated four-byte", "ok\xF0\x9F\x98", 3},
      {"lead at the very end", "abc\xC3", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy, so a validator that reads past the given length (most likely in
    // "lead at the very end") is caught by the sanitizer.
    auto bytes = Exact(c.bytes);
    EXPECT_EQ(koxCharsetValidateUTF8(bytes.get(), c.bytes.size(), 0),
              c.expected);
  }
  EXPECT_EQ(Log(), "");  // level 0 checks silently
}

// The gaps between the listed boundaries, 1, 2, 3, 4 and 1 bytes, give one sequence of each
// length. Every cut from 0 to 11 bytes is tried; for example, cut 2 keeps "a" plus a lone lead
// byte and must give 3, while cut 3 ends on a boundary and gives 0.
TEST_F(CharsetTest, EveryCutInsideASequenceIsInvalid) {
  // Sequence boundaries of "a é € 😀 b".
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b";
  const std::vector<size_t> boundaries = {0, 1, 3, 6, 10, 11};
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto bytes = Exact(text.substr(0, cut));
    const bool whole = std::find(boundaries.begin(), boundaries.end(), cut) !=
                       boundaries.end();
    EXPECT_EQ(koxCharsetValidateUTF8(bytes.get(), cut, 0), whole ? 0 : 3);
  }
}

// Level 1 makes the check log. The position is 1-based, out of the total length: 0xFF is byte 3 of
// 3, and the overlong pair starts at byte 1 of 5.
TEST_F(CharsetTest, FailureLineNamesTheByteAndItsHex) {
  EXPECT_EQ(koxCharsetValidateUTF8("ab\xFF", 3, 1), 3);
  EXPECT_EQ(koxCharsetValidateUTF8("\xC0\x80\x0A\x41\x42", 5, 1), 3);
  const std::string log = Log();
  EXPECT_NE(log.find("test: koxCharsetValidate - UTF-8: invalid byte sequence "
                     "starting byte 3/3 of string: ff\n"),
            std::string::npos)
      << log;
  // At most four bytes, each " %2x".
  EXPECT_NE(log.find("starting byte 1/5 of string: c0 80  a 41\n"),
            std::string::npos)
      << log;
}

// Lowercase "utf-8" is refused with 1 and logged. The settings then read back as charset null,
// validate level -1 and log level 0, the same values koxCharsetInit gives.
TEST_F(CharsetTest, SettingsAreAppliedAsTheLibrarysOwnConstant) {
  CharsetSettings got;
  const CharsetSettings lower = {"utf-8", 2, 3};
  EXPECT_EQ(koxCharsetSet(&lower), 1);
  ASSERT_EQ(koxCharsetGet(&got), 0);
  EXPECT_EQ(got.charset, nullptr);
  EXPECT_EQ(got.validate_level, -1);
  EXPECT_EQ(got.log_level, 0);
  EXPECT_NE(Log().find("koxCharsetSet() -- unsupported charset \"utf-8\""),
            std::string::npos);

  // These pages are recorded when UTF-8 is applied, and then both console pages are set to 65001,
  // as the checks below show.
  plat::SetConsoleInputCodePage(850);
  plat::SetConsoleOutputCodePage(1252);
  {
    std::string name = "UTF-8";  // the caller's text goes away below
    const CharsetSettings s = {name.c_str(), 2, 3};
    EXPECT_EQ(koxCharsetSet(&s), 0);
    // Changing the caller's text after the call shows the library keeps its own string: Get
    // returns the same pointer as koxlib->charset, and it still reads "UTF-8".
    name = "XXXXX";
  }
  ASSERT_EQ(koxCharsetGet(&got), 0);
  EXPECT_STREQ(got.charset, "UTF-8");
  EXPECT_EQ(got.charset, koxlib->charset);
  EXPECT_EQ(got.validate_level, 2);
  EXPECT_EQ(got.log_level, 3);
  EXPECT_EQ(charset::RecordedInputCodePage(), 850u);
  EXPECT_EQ(charset::RecordedOutputCodePage(), 1252u);
  EXPECT_EQ(plat::ConsoleInputCodePage(), 65001u);
  EXPECT_EQ(plat::ConsoleOutputCodePage(), 65001u);
  EXPECT_EQ(koxCharsetValidate("\xFF", 0), 3);
  EXPECT_NE(Log().find("koxCharsetSet() -- original codepage for input=850, "
                       "output=1252"),
            std::string::npos);

  // No name: validation and conversion are off.
  const CharsetSettings none = {nullptr, 0, 0};
  // With no name, validation passes anything, the guess is null, and Get with a null destination
  // fails with 1.
  EXPECT_EQ(koxCharsetSet(&none), 0);
  EXPECT_EQ(koxCharsetValidate("\xFF", 0), 0);
  EXPECT_EQ(koxCharsetGuess("\xFF", 0), nullptr);
  EXPECT_EQ(koxCharsetGet(nullptr), 1);
}

// With validate level 0, the PDS validators still log bad values while the UTF-8 check itself
// stays silent. A bad value is stored anyway and read back byte for byte. A bad element of a
// string list is reported under its index, as "list[1]".
TEST_F(CharsetTest, PdsValidatorsLogAtTheirLevelAndStoreAnyway) {
  ApplyUtf8(/*validate_level=*/0);
  PDS* pds = pdsCreate();
  ASSERT_NE(pds, nullptr);
  // Put returns 0 even though the value fails the check.
  EXPECT_EQ(pdsPut_PCH(pds, "bad", "x\xFFy"), 0);
  EXPECT_EQ(pdsPut_PCH(pds, "good", "caf\xC3\xA9"), 0);
  const char* table[] = {"ok", "\xC0\x80", nullptr};
  EXPECT_EQ(pdsPut_PPCH(pds, "list", table), 0);
  char* stored = nullptr;
  ASSERT_EQ(pdsGet_CPCH(pds, "bad", &stored), 0);
  EXPECT_STREQ(stored, "x\xFFy");
  pdsDelete(pds);

  const std::string log = Log();
  EXPECT_NE(log.find("pdsPut_PCH: Invalid string data for key=\"bad\", "
                     "charset=\"UTF-8\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("pdsPut_PPCH: Invalid string data for key=\"list[1]\", "
                     "charset=\"UTF-8\""),
            std::string::npos)
      << log;
  // A valid value leaves no log line, so its key never appears.
  EXPECT_EQ(log.find("good"), std::string::npos);
  // Level 0: the UTF-8 check itself stays silent.
  EXPECT_EQ(log.find("koxCharsetValidate - UTF-8"), std::string::npos);

  // A negative level removes the validators.
  ApplyUtf8(/*validate_level=*/-1);
  pds = pdsCreate();
  pdsPut_PCH(pds, "silent", "\xFF");
  pdsDelete(pds);
  EXPECT_EQ(Log().find("silent"), std::string::npos);
}

// Return codes seen here: 0 valid, 3 invalid, 4 for a null or missing path, and 1 for a path that
// is not a regular file or for buffer sizes that cannot work.
TEST_F(CharsetTest, FileCheck) {
  EXPECT_EQ(koxCharsetValidateFile(WriteFile("plain", "\xFF").c_str()), 0)
      << "no charset set: every file is valid";
  ApplyUtf8();
  std::string big(10000, 'a');
  // 10000 bytes with one bad byte at offset 9000. With an 8192-byte check buffer, bytes 0 to 8192
  // pass and the failure is reported for the chunk from 8192 to 10000, not for the exact byte.
  big[9000] = '\xFF';
  const struct {
    const char* name;
    std::string bytes;
    int expected;
    const char* line;
  } cases[] = {
      {"empty", "", 0, nullptr},
      {"valid", "line one\r\ncaf\xC3\xA9 \xE2\x82\xAC\n", 0, nullptr},
      {"invalid", "ab\x01", 3,
       "invalid byte sequence found between bytes 0 - 3"},
      {"truncated end", "abc\xE2\x82", 3,
       "incomplete byte sequence at the end of input"},
      {"invalid past 8192", big, 3,
       "invalid byte sequence found between bytes 8192 - 10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(koxCharsetValidateFile(WriteFile(c.name, c.bytes).c_str()),
              c.expected);
    if (c.line != nullptr) {
      EXPECT_NE(Log().find(std::string("koxCharsetValidateFile: ") + c.line),
                std::string::npos);
    }
  }
  EXPECT_EQ(koxCharsetValidateFile(nullptr), 4);
  EXPECT_EQ(koxCharsetValidateFile(dir_.File("missing").c_str()), 4);
  // A directory, a FIFO (not waited on) or a device is no file to read.
  EXPECT_EQ(koxCharsetValidateFile(dir_.path().c_str()), 1);
  const std::string fifo = dir_.File("fifo");
  ::mkfifo(fifo.c_str(), 0600);
  // The FIFO is never opened by a writer, so a check that opened it to read would hang; returning
  // 1 shows it is refused before reading.
  EXPECT_EQ(koxCharsetValidateFile(fifo.c_str()), 1);
  EXPECT_EQ(koxCharsetValidateFile("/dev/null"), 1);

  // Sequences are never split across chunks, whatever the buffer sizes.
  const std::string path =
      WriteFile("multi", std::string(300, 'x') + "\xE2\x82\xAC\xF0\x9F\x98\x80");
  // A check buffer of 5 still holds the 4-byte sequence, so chunk ends must be moved back to a
  // sequence start to give 0.
  _set_validate_file_buffers(7, 5);
  EXPECT_EQ(koxCharsetValidateFile(path.c_str()), 0);
  // A sequence longer than the check buffer cannot be checked.
  _set_validate_file_buffers(7, 3);
  EXPECT_EQ(koxCharsetValidateFile(path.c_str()), 1);
  EXPECT_NE(Log().find("koxCharsetValidateFile: valid buffer underflow"),
            std::string::npos);
  // A read buffer of 0 bytes also makes the check fail with 1.
  _set_validate_file_buffers(0, 8192);
  EXPECT_EQ(koxCharsetValidateFile(path.c_str()), 1);
}

// Each case converts into UTF-8 with a 32-byte buffer pre-filled with 'z', so the '\0' checked at
// *out must have been written by the converter. out_left shrinks only by the converted length: the
// terminator is written but not counted.
TEST_F(CharsetTest, ConvertsFromEveryMappedCodePage) {
  ApplyUtf8();
  const struct {
    const char* from;
    std::string in;
    std::string out;
  } cases[] = {
      {"SJIS", "\x82\xA0", "\xE3\x81\x82"},
      {"Windows-936", "\xD6\xD0", "\xE4\xB8\xAD"},
      {"EUC-KR", "\xB0\xA1", "\xEA\xB0\x80"},
      {"BIG5", "\xA4\xA4", "\xE4\xB8\xAD"},
      {"Windows-1250", "\x8A", "\xC5\xA0"},
      {"Windows-1251", "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"Windows-1252", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"KOI8-R", "\xF0\xD2\xC9", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"ISO-8859-1", "\xE9", "\xC3\xA9"},
      {"EUC-JP", "\xA4\xA2", "\xE3\x81\x82"},
      {"UTF-7", "+AOk-", "\xC3\xA9"},
      {"UTF-8", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto input = Exact(c.in);
    char* in = input.get();
    size_t in_left = c.in.size();
    char output[32];
    std::memset(output, 'z', sizeof(output));
    char* out = output;
    size_t out_left = sizeof(output);
    ASSERT_EQ(koxCharsetConvert(c.from, &in, &in_left, &out, &out_left), 0);
    EXPECT_EQ(in_left, 0u);
    EXPECT_EQ(std::string(output, out - output), c.out);
    EXPECT_EQ(*out, '\0');  // terminated when room is left
    EXPECT_EQ(out_left, sizeof(output) - c.out.size());
  }
}

// The lambda resets the in and out pointers and counts for each call, so every call starts on the
// full 4-byte input.
TEST_F(CharsetTest, ConversionFailures) {
  char input[] = "caf\xE9";
  char output[8];
  auto convert = [&](const char* from, size_t room) {
    char* in = input;
    size_t in_left = 4;
    char* out = output;
    size_t out_left = room;
    return koxCharsetConvert(from, &in, &in_left, &out, &out_left);
  };
  // With no charset applied there is no target, so the result is 3, logged as "no target charset
  // specified".
  EXPECT_EQ(convert("Windows-1252", 8), 3);  // no charset applied
  ApplyUtf8();
  EXPECT_EQ(convert(nullptr, 8), 3);
  EXPECT_EQ(convert("NO-SUCH-CHARSET", 8), 3);
  // With 4 bytes of room, "caf" fits and the last byte needs two, so 1 input byte is left and the
  // result is 9.
  EXPECT_EQ(convert("Windows-1252", 4), 9);  // é needs two bytes
  EXPECT_EQ(convert("UTF-8", 8), 3);         // 0xE9 alone is not UTF-8
  EXPECT_EQ(koxCharsetConvert("UTF-8", nullptr, nullptr, nullptr, nullptr), 3);
  const std::string log = Log();
  for (const char* line :
       {"koxCharsetConvert() - no target charset specified",
        "koxCharsetConvert() - no source charset specified",
        "koxCharsetConvert() - conversion from \"NO-SUCH-CHARSET\" to "
        "\"UTF-8\" is not supported",
        "koxCharsetConvert() - not enough space in outbuf, 1 input bytes left",
        "koxCharsetConvert() - invalid sequence in inbuf, 1 input bytes "
        "left"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// The handle cache is matched by the name's text, not its address. Equal text at another address
// opens nothing new, while a different name opens exactly one more handle. The count is read after
// the first Init, which may open one.
TEST_F(CharsetTest, CachedHandleIsMatchedByTheNamesText) {
  ApplyUtf8();
  std::string first = "KOI8-R";
  std::string equal = first;  // the same text at another address
  ASSERT_EQ(_koxCharsetConvertInit(first.c_str()), 0);
  const int opened = charset::ConversionHandlesOpened();
  ASSERT_EQ(_koxCharsetConvertInit(first.c_str()), 0);
  ASSERT_EQ(_koxCharsetConvertInit(equal.c_str()), 0);
  EXPECT_EQ(charset::ConversionHandlesOpened(), opened);
  ASSERT_EQ(_koxCharsetConvertInit("ISO-8859-1"), 0);
  EXPECT_EQ(charset::ConversionHandlesOpened(), opened + 1);
}

// Four threads each run 200 conversions and switch between the two source charsets on every step.
// The (t + i) % 2 offset puts neighbouring threads on different charsets at the same time. strcmp
// relies on the output being terminated when room is left, which ConvertsFromEveryMappedCodePage
// checks.
TEST_F(CharsetTest, ConcurrentConversionsShareOneHandleSafely) {
  ApplyUtf8(1, /*log_level=*/-1);
  const struct {
    const char* from;
    const char* in;
    const char* out;
  } kinds[] = {{"Windows-1252", "\xE9", "\xC3\xA9"},
               {"KOI8-R", "\xF0", "\xD0\x9F"}};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const auto& k = kinds[(t + i) % 2];
        char in_bytes[4];
        std::strcpy(in_bytes, k.in);
        char* in = in_bytes;
        size_t in_left = std::strlen(k.in);
        char output[8];
        char* out = output;
        size_t out_left = sizeof(output);
        if (koxCharsetConvert(k.from, &in, &in_left, &out, &out_left) != 0 ||
            std::strcmp(output, k.out) != 0) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The codeset comes from the locale name after the '.' and before any '@'. A page recorded from
// the console can decide the guess as well: "C" with 1251 gives Windows-1251. When nothing gives a
// known encoding, the guess defaults to UTF-8 and logs that it did.
TEST_F(CharsetTest, LocaleGuessTable) {
  const struct {
    const char* locale;
    unsigned console_page;  // recorded when UTF-8 was applied
    const char* guess;
    bool defaulted;
  } cases[] = {
      {"English_United States.1252", 0, "Windows-1252", false},
      {"ja_JP.932", 0, "SJIS", false},
      {"ru_RU.20866@euro", 0, "KOI8-R", false},
      {"xx.65000", 0, "UTF-7", false},
      {"C", 0, "UTF-8", true},
      {"", 0, "UTF-8", true},
      {"C", 1251, "Windows-1251", false},
      {"de_DE.ISO-8859-15@euro", 437, "ISO-8859-15", false},
      {"de_DE.ISO-8859-15", 28591, "ISO-8859-1", false},
      {"en_US.UTF-8", 0, "UTF-8", false},
      // Only the first 49 characters are looked at.
      {"a_very_long_locale_name_that_goes_on_and_on_and_.1252", 0, "UTF-8",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    g_locale_name = c.locale;
    // Re-applying UTF-8 records this console page; the cached guess is then dropped, and the log
    // is reset so Log() holds only this case's lines.
    plat::SetConsoleOutputCodePage(c.console_page);
    koxCharsetSet(nullptr);
    ApplyUtf8();
    charset::ForgetLocaleGuess();
    koxLogClose();
    std::remove(log_path_.c_str());
    koxLogSet(log_path_.c_str(), "test", 9, 0);
    EXPECT_STREQ(koxCharsetGuessEncodingFromLocale(), c.guess);
    EXPECT_EQ(Log().find("Failed to guess character encoding using known "
                         "sources, defaulting") != std::string::npos,
              c.defaulted);
    EXPECT_NE(Log().find(std::string("Guessed character encoding from the "
                                     "system locale: ") + c.guess),
              std::string::npos);
  }
  // A fresh guess for "xx.1252" logs each step: the locale tried, the codeset parsed to page 1252,
  // then that page tried.
  g_locale_name = "xx.1252";
  charset::ForgetLocaleGuess();
  koxCharsetGuessEncodingFromLocale();
  const std::string log = Log();
  EXPECT_NE(log.find("Guessing system charset encoding, trying locale=xx.1252"),
            std::string::npos);
  EXPECT_NE(log.find("locale=\"xx.1252\" -> codeset=\"1252\" cp=1252"),
            std::string::npos);
  EXPECT_NE(log.find("Guessing system charset encoding, trying code page: 1252"),
            std::string::npos);
  // The guess stays cached until ForgetLocaleGuess, so the changed name is not read and the
  // earlier "Windows-1252" comes back.
  g_locale_name = "ru_RU.20866";  // cached: not asked again
  EXPECT_STREQ(koxCharsetGuessEncodingFromLocale(), "Windows-1252");
}

TEST_F(CharsetTest, AutoConvertAndGuess) {
  g_locale_name = "fr_FR.1252";
  // koxCharsetAutoConvert returns a heap string that the caller frees; a null result is shown as
  // "(null)".
  auto auto_convert = [](const char* text) {
    char* result = koxCharsetAutoConvert(text);
    std::string copy = result != nullptr ? result : "(null)";
    std::free(result);
    return copy;
  };
  EXPECT_EQ(koxCharsetAutoConvert(nullptr), nullptr);
  // With no charset applied, the text comes back as an unchanged copy and the failure to find a
  // source encoding is logged.
  EXPECT_EQ(auto_convert("caf\xE9"), "caf\xE9");  // no charset: a copy
  EXPECT_NE(Log().find("koxCharsetAutoConvert() -- can't determine source "
                       "encoding"),
            std::string::npos);

  ApplyUtf8();
  EXPECT_EQ(auto_convert(""), "");
  EXPECT_EQ(auto_convert("caf\xC3\xA9"), "caf\xC3\xA9");
  // Text that is not valid UTF-8 is converted from the encoding guessed from the locale
  // ("fr_FR.1252"); valid UTF-8 comes back unchanged. The eight-byte case produces output twice as
  // long as its input.
  EXPECT_EQ(auto_convert("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(auto_convert("\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9"),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");

  EXPECT_STREQ(koxCharsetGuess(nullptr, 0), "UTF-8");
  EXPECT_STREQ(koxCharsetGuess("", 0), "UTF-8");
  EXPECT_STREQ(koxCharsetGuess("caf\xC3\xA9", 0), "UTF-8");
  EXPECT_STREQ(koxCharsetGuess("caf\xE9", 0), "Windows-1252");
  // A length of 2 limits the guess to "ab", which passes as UTF-8.
  EXPECT_STREQ(koxCharsetGuess("ab\xE9zz", 2), "UTF-8");  // length honoured

  // A locale guess iconv does not know: the text is copied unchanged.
  g_locale_name = "xx.NOT-A-CHARSET";
  charset::ForgetLocaleGuess();
  EXPECT_EQ(auto_convert("caf\xE9"), "caf\xE9");
}

// koxCharsetInit resets the settings applied just before it. It also leaves the numeric locale at
// "C", so "%.1f" prints a dot as the decimal point.
TEST_F(CharsetTest, InitAppliesTheDefaults) {
  ApplyUtf8(2, 3);
  koxCharsetInit();
  CharsetSettings got;
  ASSERT_EQ(koxCharsetGet(&got), 0);
  EXPECT_EQ(got.charset, nullptr);
  EXPECT_EQ(got.validate_level, -1);
  EXPECT_EQ(got.log_level, 0);
  char number[32];
  std::snprintf(number, sizeof(number), "%.1f", 1.5);
  EXPECT_STREQ(number, "1.5");  // the numeric category stays "C"
}

// The process locale koxCharsetInit sets is the one of setting every
// category from the environment and then the numeric one to "C", for
// environments with one locale, several, none, and locales that cannot be
// loaded (where the whole setting fails and only the numeric "C" stays).
TEST(UserLocaleTest, SameAsAllFromTheEnvironmentThenNumericC) {
  // The variables that decide the process locale are saved here and restored at the end, with
  // unset ones unset again.
  const char* const kNames[] = {"LC_ALL", "LANG", "LC_NUMERIC", "LC_CTYPE",
                                "LC_TIME"};
  struct Saved {
    const char* name;
    bool set;
    std::string value;
  };
  std::vector<Saved> saved;
  for (const char* name : kNames) {
    const char* value = std::getenv(name);
    saved.push_back({name, value != nullptr, value != nullptr ? value : ""});
  }
  // Copied because the pointer setlocale returns may be overwritten by later setlocale calls.
  const std::string saved_locale = std::setlocale(LC_ALL, nullptr);

  struct Case {
    const char* lc_all;
    const char* lang;
    const char* lc_numeric;
    const char* lc_ctype;
    const char* lc_time;
  };
  const Case cases[] = {
      {nullptr, "C.UTF-8", nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
      {"", "", "", "", ""},
      {nullptr, "C", nullptr, nullptr, nullptr},
      {"C.UTF-8", nullptr, nullptr, nullptr, nullptr},
      {"C.UTF-8", "xx_YY.none", "xx_YY.none", nullptr, nullptr},
      {nullptr, "xx_YY.none", nullptr, nullptr, nullptr},
      {nullptr, "C.UTF-8", nullptr, nullptr, "C"},
      {nullptr, "C.UTF-8", nullptr, "C", nullptr},
      {nullptr, "C.UTF-8", "xx_YY.none", nullptr, nullptr},
      {nullptr, "C.UTF-8", "C.UTF-8", nullptr, nullptr},
      {nullptr, "C", "C.UTF-8", nullptr, "C.UTF-8"},
      {"xx_YY.none", "C.UTF-8", nullptr, nullptr, nullptr},
  };
  // A null value means the variable is unset rather than set to an empty string.
  auto put = [](const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    put("LC_ALL", c.lc_all);
    put("LANG", c.lang);
    put("LC_NUMERIC", c.lc_numeric);
    put("LC_CTYPE", c.lc_ctype);
    put("LC_TIME", c.lc_time);
    // Starting from "C" means a failed setlocale(LC_ALL, "") leaves "C" rather than the previous
    // case's locale. The expected value is the result of this exact sequence.
    std::setlocale(LC_ALL, "C");
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    const std::string expected = std::setlocale(LC_ALL, nullptr);
    // Resetting to "C" gives plat::UseUserLocale the same starting state that the expected value
    // was computed from.
    std::setlocale(LC_ALL, "C");
    plat::UseUserLocale();
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), expected)
        << "LC_ALL=" << (c.lc_all ? c.lc_all : "-")
        << " LANG=" << (c.lang ? c.lang : "-")
        << " LC_NUMERIC=" << (c.lc_numeric ? c.lc_numeric : "-")
        << " LC_CTYPE=" << (c.lc_ctype ? c.lc_ctype : "-")
        << " LC_TIME=" << (c.lc_time ? c.lc_time : "-");
  }

  for (const Saved& v : saved) put(v.name, v.set ? v.value.c_str() : nullptr);
  std::setlocale(LC_ALL, saved_locale.c_str());
}

TEST_F(CharsetTest, IconvReexports) {
  // The arguments follow iconv's order, target first and source second, and failure is the
  // (kox_iconv_t)-1 value iconv uses.
  kox_iconv_t cd = __kox__iconv_open("UTF-8", "ISO-8859-1");
  ASSERT_NE(cd, reinterpret_cast<kox_iconv_t>(-1));
  char input[] = "\xE9";
  // Zero-filled, so the two converted bytes are followed by a terminator for EXPECT_STREQ.
  char output[4] = {};
  char* in = input;
  char* out = output;
  size_t in_left = 1, out_left = 4;
  // A result of 0 means no irreversible conversions.
  EXPECT_EQ(__kox__iconv(cd, &in, &in_left, &out, &out_left), 0u);
  EXPECT_STREQ(output, "\xC3\xA9");
  EXPECT_EQ(__kox__iconv_close(cd), 0);
  EXPECT_EQ(__kox__iconv_open(nullptr, "UTF-8"),
            reinterpret_cast<kox_iconv_t>(-1));
}

}  // namespace
}  // namespace kox
