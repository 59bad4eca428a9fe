// The guard at the C boundary: what each kind of exception turns into, and
// the one log line naming the exported function it was stopped in.
#include "kox/internal/c_boundary.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kox/log.h"
#include "testsupport/temp_dir.h"

namespace {

// Thrown to reach the guard's catch-all, which has no what() text and logs "unknown exception".
struct NotAStdException {};

// Reads the log as lines so that a case can count the lines one guarded call adds; a missing file
// gives no lines.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class CBoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("boundary.log");
    ASSERT_EQ(koxLogSet(path_.c_str(), "probe", 0, 0), 0);
  }
  void TearDown() override { koxLogClose(); }

  kox::test::TempDir dir_;
  std::string path_;
};

TEST_F(CBoundaryTest, EachExceptionGivesItsResultAndOneLogLine) {
  const struct {
    const char* name;
    std::function<int()> body;
    int expected;
    const char* said;
  } cases[] = {
      {"bad_alloc", []() -> int { throw std::bad_alloc(); }, 7, "bad_alloc"},
      {"runtime_error",
       []() -> int { throw std::runtime_error("disk on fire"); }, 1,
       "disk on fire"},
      {"not std", []() -> int { throw NotAStdException(); }, 1,
       "unknown exception"},
      {"none", [] { return 0; }, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = ReadLines(path_).size();
    // CBoundary's first fallback (7) is the result for bad_alloc and the second (1) for any other
    // exception; a body that returns passes its value through and logs nothing.
    EXPECT_EQ(kox::CBoundary(c.name, 7, 1, c.body), c.expected);
    std::vector<std::string> lines = ReadLines(path_);
    if (c.said == nullptr) {
      EXPECT_EQ(lines.size(), before);
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1);
    // The one line names the exported function followed by a colon, then the exception's text.
    EXPECT_NE(lines.back().find(std::string(c.name) + ":"), std::string::npos)
        << lines.back();
    EXPECT_NE(lines.back().find(c.said), std::string::npos) << lines.back();
  }
}

TEST_F(CBoundaryTest, ShapedGuardsGiveTheirOwnResults) {
  // StatusBoundary fixes its own results, 8 for bad_alloc and 1 for anything else, and
  // PointerBoundary gives nullptr.
  EXPECT_EQ(
      kox::StatusBoundary("status_fn", []() -> int { throw std::bad_alloc(); }),
      8);
  EXPECT_EQ(kox::StatusBoundary("status_fn",
                                []() -> int { throw NotAStdException(); }),
            1);
  EXPECT_EQ(kox::PointerBoundary<char>(
                "pointer_fn", []() -> char* { throw std::bad_alloc(); }),
            nullptr);
  bool ran = false;
  kox::VoidBoundary("void_fn", [&] {
    ran = true;
    throw std::logic_error("dropped");
  });
  EXPECT_TRUE(ran);
  std::vector<std::string> lines = ReadLines(path_);
  // Four lines, one for each guarded call that threw, so the fourth is VoidBoundary's, which
  // swallows the exception after the body ran.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("void_fn:"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("dropped"), std::string::npos) << lines[3];
}

TEST_F(CBoundaryTest, APlugInWordsItsOwnLine) {
  // Static because the logger lambda captures nothing and still has to collect what it is told.
  static std::vector<std::string> said;
  said.clear();
  kox::BoundaryLogger log = [](const char* function,
                               const std::exception* caught) noexcept {
    // A std::exception arrives as caught; a thrown type outside std arrives as nullptr, written
    // here as ?.
    said.push_back(std::string(function) + " " +
                   (caught != nullptr ? caught->what() : "?"));
  };
  EXPECT_EQ(kox::StatusBoundary(
                "row", []() -> int { throw std::bad_alloc(); }, log),
            8);
  EXPECT_EQ(kox::PointerBoundary<char>(
                "pointer", []() -> char* { throw NotAStdException(); }, log),
            nullptr);
  EXPECT_EQ(said,
            (std::vector<std::string>{"row std::bad_alloc", "pointer ?"}));
  // Only the plug-in's line: the library's log got none.
  EXPECT_TRUE(ReadLines(path_).empty());
}

}  // namespace
