// Small text helpers shared by every package: white-space trimming, Go-style
// quoting (%q), UTF-8 code-point walking and padding by characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wux {

// Removes leading and trailing Unicode white space (ASCII space, \t \n \v \f
// \r, U+0085, U+00A0 and the other Unicode spaces).
std::string_view TrimSpace(std::string_view s);
std::string TrimRight(std::string_view s, char c);  // every trailing c removed

// A double-quoted string with backslash escapes (Go's strconv.Quote).
std::string Quote(std::string_view s);

// Decodes one code point at s[i]; invalid bytes give U+FFFD with width 1.
struct Rune {
  char32_t cp;
  int width;
};
Rune DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, char32_t cp);
size_t RuneCount(std::string_view s);
// Pads s with spaces on the right up to `width` code points; never cuts.
std::string PadRight(std::string_view s, size_t width);

std::vector<std::string> Split(std::string_view s, char sep);
bool HasPrefix(std::string_view s, std::string_view p);
std::string ToLower(std::string_view s);  // ASCII only

// Reads the whole file; false on failure with errno set.
bool ReadFile(const std::string& path, std::string& out);

}  // namespace wux
