// The growable text buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kox/csl.h"
#include "kox/log.h"
#include "testsupport/temp_dir.h"

// Growth beyond what memory holds must come back as a failed realloc, also
// under the address sanitizer.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

// A buffer that is always released; checks the invariant on demand.
class CslBufTest : public ::testing::Test {
 protected:
  // Runs even after a failed assertion, so every test releases its buffer; cslBufKill also resets
  // buf_ to null.
  void TearDown() override { cslBufKill(&buf_); }
  void Init(size_t length) { ASSERT_EQ(cslBufInit(&buf_, length), KOX_OK); }
  // One byte beyond used and left holds the terminator, pos sits at that terminator, and content
  // has no NUL before it; after appending "x" to a fresh buffer, 1 + 49999 + 1 = 50001.
  void ExpectConsistent() {
    EXPECT_EQ(buf_->used + buf_->left + 1, buf_->total);
    EXPECT_EQ(buf_->pos, buf_->content + buf_->used);
    EXPECT_EQ(buf_->content[buf_->used], '\0');
    EXPECT_EQ(std::strlen(buf_->content), buf_->used);
  }
  CslBuf* buf_ = nullptr;
};

TEST_F(CslBufTest, CreatedEmpty) {
  // Length 0 still gives one byte, the terminator.
  Init(0);
  EXPECT_STREQ(buf_->content, "");
  EXPECT_EQ(buf_->total, 1u);
  EXPECT_EQ(buf_->left, 0u);
  EXPECT_EQ(buf_->increase, 50000u);
  EXPECT_EQ(buf_->error_text_size, 1024u);
  EXPECT_EQ(buf_->last_error, KOX_OK);
  EXPECT_EQ(cslBufStrcat(buf_, "x", 1), KOX_OK);
  // With no room left, the first append grows by the default step of 50000.
  EXPECT_EQ(buf_->total, 50001u);
  EXPECT_STREQ(buf_->content, "x");
  ExpectConsistent();
}

TEST_F(CslBufTest, GrowsByLargeAppends) {
  Init(100);
  std::string big(60000, 'b');
  EXPECT_EQ(cslBufStrcat(buf_, big.data(), big.size()), KOX_OK);
  // The 60000-byte append is larger than the step, so the step itself is raised to 60000 and total
  // becomes 101 + 60000 = 60101.
  EXPECT_EQ(buf_->increase, 60000u);
  EXPECT_EQ(buf_->total, 60101u);
  EXPECT_EQ(cslBufStrcat(buf_, "c", 1), KOX_OK);
  EXPECT_EQ(buf_->total, 60101u);  // still fitted
  EXPECT_EQ(std::string(buf_->content), big + "c");
  ExpectConsistent();

  // cslBufMemAdd grows by one step: 60101 + 60000 = 120101.
  EXPECT_EQ(cslBufMemAdd(buf_), KOX_OK);
  EXPECT_EQ(buf_->total, 120101u);
  ExpectConsistent();

  std::string before = buf_->content;
  // A reset empties the text but keeps the memory.
  EXPECT_EQ(cslBufReset(buf_), KOX_OK);
  EXPECT_EQ(buf_->total, 120101u);
  EXPECT_EQ(buf_->left, buf_->total - 1);
  EXPECT_STREQ(buf_->content, "");
  ExpectConsistent();
  EXPECT_EQ(cslBufStrcat(buf_, "", 0), KOX_OK);
  EXPECT_EQ(buf_->used, 0u);
}

TEST_F(CslBufTest, FailedGrowthKeepsContent) {
  Init(8);
  ASSERT_EQ(cslBufStrcat(buf_, "keep", 4), KOX_OK);
  // More than memory can hold: the step is raised, the growth refused.
  EXPECT_EQ(cslBufStrcat(buf_, "x", SIZE_MAX / 2), KOX_OUT_OF_RESOURCES);
  EXPECT_EQ(buf_->last_error, KOX_OUT_OF_RESOURCES);
  // After the refused growth the text and size are those from before the call.
  EXPECT_STREQ(buf_->content, "keep");
  EXPECT_EQ(buf_->total, 9u);
  EXPECT_NE(std::strstr(buf_->error_text, "out of memory, realloc failed."),
            nullptr);
  ExpectConsistent();
  // A step that would overflow the size is refused the same way.
  buf_->increase = UINT64_MAX;
  EXPECT_EQ(cslBufMemAdd(buf_), KOX_OUT_OF_RESOURCES);
  buf_->increase = 50000;
  // The buffer stays usable; the error stays until a reset.
  EXPECT_EQ(cslBufStrcat(buf_, "ing", 3), KOX_OK);
  EXPECT_STREQ(buf_->content, "keeping");
  EXPECT_EQ(buf_->last_error, KOX_OUT_OF_RESOURCES);
  EXPECT_EQ(cslBufReset(buf_), KOX_OK);
  EXPECT_EQ(buf_->last_error, KOX_OK);
  EXPECT_STREQ(buf_->error_text, "");
}

TEST_F(CslBufTest, Snprintf) {
  Init(4);
  // The return is the formatted length, 5 for "n=42;".
  EXPECT_EQ(cslBufSnprintf(buf_, "%s=%d;", "n", 42), 5);
  // The count includes the character after the embedded '\0' even though it is not appended.
  EXPECT_EQ(cslBufSnprintf(buf_, "a%cb", '\0'), 3);  // only "a" appended
  EXPECT_STREQ(buf_->content, "n=42;a");
  // The scratch area is left empty after these calls.
  EXPECT_STREQ(buf_->scratch, "");
  ExpectConsistent();
  // Longer than the 4096-byte scratch: appended whole.
  std::string big(10000, 'z');
  // 10000 plus the two brackets gives 10002.
  EXPECT_EQ(cslBufSnprintf(buf_, "[%s]", big.c_str()), 10002);
  EXPECT_EQ(std::string(buf_->content), "n=42;a[" + big + "]");
  ExpectConsistent();
  EXPECT_EQ(cslBufSnprintf(buf_, nullptr), -1);
}

TEST(CslBuf, NullArguments) {
  EXPECT_EQ(cslBufInit(nullptr, 1), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(cslBufKill(nullptr), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(cslBufReset(nullptr), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(cslBufMemAdd(nullptr), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(cslBufStrcat(nullptr, "a", 1), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(cslBufSnprintf(nullptr, "%d", 1), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(cslBufLog(nullptr, 0), KOX_INVALID_ARGUMENT);
  CslBuf* buf = nullptr;
  // A request for SIZE_MAX bytes fails and leaves the pointer null.
  EXPECT_EQ(cslBufInit(&buf, SIZE_MAX), KOX_OUT_OF_RESOURCES);
  EXPECT_EQ(buf, nullptr);
  ASSERT_EQ(cslBufInit(&buf, 1), KOX_OK);
  EXPECT_EQ(cslBufStrcat(buf, nullptr, 1), KOX_INVALID_ARGUMENT);
  // Kill also sets the caller's pointer to null.
  EXPECT_EQ(cslBufKill(&buf), KOX_OK);
  EXPECT_EQ(buf, nullptr);
}

TEST_F(CslBufTest, LogsStateAndGrowth) {
  kox::test::TempDir dir;
  std::string path = dir.File("buf.log");
  // Opens the log at path with the "buf" prefix that the growth line checked below begins with.
  ASSERT_EQ(koxLogSet(path.c_str(), "buf", 3, 0), 0);
  Init(0);
  // The first append to an empty buffer grows it, which writes the cslBufMemAdd line checked
  // below.
  ASSERT_EQ(cslBufStrcat(buf_, "hello", 5), KOX_OK);  // grows: logged
  EXPECT_EQ(cslBufLog(buf_, 5), KOX_OK);  // above the log level: nothing
  EXPECT_EQ(cslBufLog(buf_, 2), KOX_OK);
  koxLogClose();

  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char chunk[512];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  std::fclose(f);
  EXPECT_NE(
      text.find("buf: cslBufMemAdd: OK (0), total: 50001, increase: 50000"),
      std::string::npos)
      << text;
  // Each dump line is tab-indented; left 49995 is 50001 - 5 - 1.
  for (const char* line :
       {"\ttotal: 50001\n", "\tleft: 49995\n", "\tused: 5\n",
        "\tincrease: 50000\n", "\twriter pos: 5\n", "\tlast error: OK (0)\n",
        "\tlast error string: \n", "\tcontent: [hello] (end of content)\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("\ttotal:"), text.rfind("\ttotal:"));  // one dump only
}

}  // namespace
