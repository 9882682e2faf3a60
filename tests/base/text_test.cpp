#include "base/text.hpp"

#include <gtest/gtest.h>

namespace wux {
namespace {

TEST(Text, TrimSpaceRemovesUnicodeSpace) {
  EXPECT_EQ(TrimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(TrimSpace("\u3000名字\u00a0"), "名字");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(Text, QuoteEscapesLikeGo) {
  EXPECT_EQ(Quote("HELP"), "\"HELP\"");
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote("名字"), "\"名字\"");
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
}

TEST(Text, RunesArePaddedByCodePoints) {
  EXPECT_EQ(RuneCount("张三丰"), 3u);
  EXPECT_EQ(PadRight("张三丰", 20), "张三丰" + std::string(17, ' '));
  EXPECT_EQ(PadRight("abcdef", 3), "abcdef");
  EXPECT_EQ(RuneCount(std::string("a\xffz", 3)), 3u);  // a bad byte counts once
}

}  // namespace
}  // namespace wux
