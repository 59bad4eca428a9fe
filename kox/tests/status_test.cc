/*
 * Checks that koxError2Txt gives each status code its message text, and that codes past the table
 * and negative codes give "unknown error". It also checks that one code always yields the same
 * pointer.
 */
#include <gtest/gtest.h>

#include <string>

#include "kox/status.h"

namespace {

TEST(StatusTest, TextsOfTheTable) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "OK"},
      {1, "error"},
      {2, "communication error"},
      {3, "invalid argument"},
      {4, "not found"},
      {5, "already defined"},
      {6, "permission denied"},
      {7, "temporarily out of resources"},
      {8, "out of resources"},
      {9, "no space left"},
      {10, "broken connection"},
      {11, "command not found"},
      {12, "login failed"},
      {13, "SID has expired"},
      {14, "illegal MAC"},
      {15, "illegal SID"},
      {16, "invalid session identity"},
      {17, "has expired"},
      {18, "unknown error"},
      {20, "unknown error"},
      {21, "invalid operation"},
      {22, "SSL connection required"},
      {23, "unknown error"},
      {-1, "unknown error"},
      {INT32_MIN, "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The pointer is wrapped in std::string so that the text is compared, not the address.
    EXPECT_EQ(std::string(koxError2Txt(c.code)), c.text);
  }
}

TEST(StatusTest, SameCodeSamePointer) {
  EXPECT_EQ(koxError2Txt(22), koxError2Txt(22));
  // Two different unknown codes must give one shared text pointer.
  EXPECT_EQ(koxError2Txt(99), koxError2Txt(-5));
}

}  // namespace
