// Regular expressions and wildcard patterns.
#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdlib>
#include <string>

#include "kox/csl.h"

namespace {

std::string Translate(const char* pattern) {
  std::string out(2 * std::string(pattern).size() + 3, 'X');
  cslPatternToRegExp(pattern, out.data());
  return out.c_str();
}

// Restores the process-wide caseless switch.
class CslRegExpTest : public ::testing::Test {
 protected:
  void TearDown() override { cslRegExpCaseless(0); }
};

TEST(CslWildcard, Translation) {
  struct Case {
    const char* pattern;
    const char* expression;
  } cases[] = {
      {"abc", "^abc$"},
      {"abc*", "^abc.*"},
      {"*.txt", ".*\\.txt$"},
      {"a?c", "^a.c$"},
      {"?bc", ".bc$"},  // no start anchor
      {"[ab]x", "[ab]x$"},
      {"a+b", "^a+b$"},
      {"/^ab+$/", "^ab+$"},
      {"//", ""},
      {"", "^$"},
      {"/", ""},
      {"abc\\", "^abc$"},
      {"a\\*", "^a\\*$"},     // an escaped '*' is no wildcard
      {"x[*]", "^x[*]$"},     // nor is one in a class
      {"[a.(]*", "[a.(].*"},  // a class is copied as it stands
      {"(a)/b.c", "\\(a\\)\\/b\\.c$"},
      {"\\d+", "\\d+$"},
      {"a|b{2}^$", "^a|b{2}^$$"},
      {"[abc", "[abc$"},  // an unclosed class is left to the compiler
      {"/abc", "\\/abc$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Translate(c.pattern), c.expression);
  }
  char out[4] = "zzz";
  cslPatternToRegExp(nullptr, out);
  EXPECT_STREQ(out, "");
  cslPatternToRegExp("abc", nullptr);  // no output: nothing happens
}

TEST_F(CslRegExpTest, WildcardMatch) {
  struct Case {
    const char* subject;
    const char* pattern;
    int caseless;
    int match;
  } cases[] = {
      {"server01", "srv*", 0, 0},
      {"server01", "s*01", 0, 1},
      {"SERVER01", "s*01", 0, 0},
      {"SERVER01", "s*01", 1, 1},
      {"xxbc", "?bc", 0, 1},  // unanchored at the start
      {"bc", "?bc", 0, 0},
      {"xabc", "abc", 0, 0},
      {"abcd", "abc", 0, 0},
      {"report.txt", "*.txt", 0, 1},
      {"reportxtxt", "*.txt", 0, 0},
      {"bx", "[ab]x", 0, 1},
      {"zzbx", "[ab]x", 0, 1},
      {"aab", "a+b", 0, 1},
      {"", "", 0, 1},
      {"a", "", 0, 0},
      {"anything", "/", 0, 1},
      {"hub-7", "/^hub-[0-9]$/", 0, 1},
      {"hub-77", "/^hub-[0-9]$/", 0, 0},
      {"abc", "[abc", 0, 0},  // does not compile
      {"a(", "/a(/", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.subject) + " ~ " + c.pattern);
    cslRegExpCaseless(c.caseless);
    EXPECT_EQ(cslMatchRegExp(c.subject, c.pattern), c.match);
  }
  EXPECT_EQ(cslMatchRegExp(nullptr, "*"), 0);
  EXPECT_EQ(cslMatchRegExp("a", nullptr), 0);
}

TEST(CslWildcard, LongPatterns) {
  // Every character doubles: the translation fills its bound.
  std::string stars(100000, '*');
  EXPECT_EQ(Translate(stars.c_str()).size(), 200000u);
  std::string dots(100000, '.');
  EXPECT_EQ(Translate(dots.c_str()).size(), 200001u);
  // Too long for the compiler: no match rather than an overflow.
  EXPECT_EQ(cslMatchRegExp(dots.c_str(), dots.c_str()), 0);
  std::string classes(20000, '[');
  EXPECT_EQ(cslMatchRegExp("[", classes.c_str()), 0);
  // Long, but within what the compiler takes.
  std::string some(2000, '.');
  EXPECT_EQ(cslMatchRegExp(some.c_str(), (some + "*").c_str()), 1);
  EXPECT_EQ(cslMatchRegExp(some.c_str(), stars.substr(0, 2000).c_str()), 1);
}

TEST_F(CslRegExpTest, CompileAndExec) {
  EXPECT_EQ(cslRegExpCaseless(5), 1);
  EXPECT_EQ(cslRegExpCaseless(0), 0);

  CslRegExp* re = cslRegExpCompile("b(c+)");
  ASSERT_NE(re, nullptr);
  int offsets[30];
  EXPECT_EQ(cslRegExpExec("abccd", re, offsets, 30), 2);
  EXPECT_EQ(offsets[0], 1);
  EXPECT_EQ(offsets[1], 4);
  EXPECT_EQ(offsets[2], 2);
  EXPECT_EQ(offsets[3], 4);
  EXPECT_EQ(cslRegExpExec("xyz", re, offsets, 30), PCRE_ERROR_NOMATCH);
  EXPECT_EQ(cslRegExpExec(nullptr, re, offsets, 30), 0);
  EXPECT_EQ(cslRegExpExec("abc", nullptr, offsets, 30), PCRE_ERROR_NULL);
  EXPECT_EQ(cslRegExpMatch("abccd", re), 1);
  EXPECT_EQ(cslRegExpMatch("ABC", re), 0);
  EXPECT_EQ(cslRegExpMatch(nullptr, re), 0);
  // The compiled pattern is the library's own: its info call reads it.
  int captures = -1;
  EXPECT_EQ(pcre_fullinfo(re, nullptr, PCRE_INFO_CAPTURECOUNT, &captures), 0);
  EXPECT_EQ(captures, 1);
  std::free(re);

  cslRegExpCaseless(1);
  re = cslRegExpCompile("b(c+)");
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(cslRegExpMatch("ABC", re), 1);
  std::free(re);

  EXPECT_EQ(cslRegExpCompile("a(b"), nullptr);
  EXPECT_EQ(cslRegExpCompile(nullptr), nullptr);
  EXPECT_EQ(cslRegExpMatch("abc", nullptr), 0);
}

}  // namespace
