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

TEST(Text, RemoveSpaceRemovesUnicodeSpaceEverywhere) {
  EXPECT_EQ(RemoveSpace(" ab\r\n c\u3000d\u00a0\te "), "abcde");
  EXPECT_EQ(RemoveSpace("\u200Bx"), "\u200Bx");  // zero-width space is no white space
  EXPECT_EQ(RemoveSpace(std::string("a \xff b", 5)), std::string("a\xff" "b", 3));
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

TEST(Text, DisplaySafeEscapesWhatCouldSpoofTheScreen) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain text stays", "小明 Bob-2 ❤ \"q\" \\", "小明 Bob-2 ❤ \"q\" \\"},
      {"escape sequence and line feed", "a\x1b[2J\nb\r\t", "a\\u{001B}[2J\\u{000A}b\\u{000D}\\u{0009}"},
      {"NUL, DEL and C1 controls", std::string("x\0y\x7f\xc2\x9b", 6), "x\\u{0000}y\\u{007F}\\u{009B}"},
      {"bidirectional overrides and isolates", "\u202Eevil\u202C \u2067x\u2069 \u200F",
       "\\u{202E}evil\\u{202C} \\u{2067}x\\u{2069} \\u{200F}"},
      {"zero-width and invisible characters", "a\u200Bb\u200Dc\uFEFFd\u2060e\u00ADf",
       "a\\u{200B}b\\u{200D}c\\u{FEFF}d\\u{2060}e\\u{00AD}f"},
      {"line and paragraph separators", "1\u20282\u20293", "1\\u{2028}2\\u{2029}3"},
      {"tag characters", "x\U000E0041", "x\\u{E0041}"},
      {"bytes that are not UTF-8", std::string("a\xff\xc0\x80z\xe4\xb8", 7), "a\\x{FF}\\x{C0}\\x{80}z\\x{E4}\\x{B8}"},
      {"an encoded surrogate", "\xed\xa0\x80", "\\x{ED}\\x{A0}\\x{80}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = DisplaySafe(c.in);
    EXPECT_EQ(got, c.want);
    // Whatever came in, what goes out is valid UTF-8 without controls.
    EXPECT_TRUE(ValidUTF8(got));
    for (unsigned char ch : got) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << int(ch);
  }
}

TEST(Text, ValidUTF8RefusesBrokenSequences) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("名字 \U0001F600"));
  EXPECT_TRUE(ValidUTF8("\xef\xbf\xbd"));  // U+FFFD itself is fine
  for (std::string bad : {std::string("\xff"), std::string("\xc0\x80"), std::string("\xe4\xb8"),
                          std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80")}) {
    SCOPED_TRACE(bad.size());
    EXPECT_FALSE(ValidUTF8(bad));
  }
}

}  // namespace
}  // namespace wux
