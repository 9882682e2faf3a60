// Small text helpers shared by every package: white-space trimming, Go-style
// quoting (%q), UTF-8 code-point walking, padding by characters and making
// outside text safe to show on a terminal.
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
// s with every white-space character (as TrimSpace sees them) removed,
// wherever it stands.
std::string RemoveSpace(std::string_view s);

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

// True when s is valid UTF-8 (no stray, overlong or surrogate sequences).
bool ValidUTF8(std::string_view s);
// True for the C0 and C1 control characters and DEL (U+0000-U+001F,
// U+007F-U+009F).
bool IsControl(char32_t cp);
// Text from outside (names from invites, records and files) made safe to
// print: control characters, bidirectional controls, zero-width and other
// invisible format characters are written as \u{XXXX} (hexadecimal, at
// least four digits) and bytes that are not valid UTF-8 as \x{XX}, so such
// text can neither move the cursor, start an escape sequence, break a line
// nor reorder or hide what is printed beside it. Everything else is kept.
std::string DisplaySafe(std::string_view s);

std::vector<std::string> Split(std::string_view s, char sep);
bool HasPrefix(std::string_view s, std::string_view p);
std::string ToLower(std::string_view s);  // ASCII only

// Reads the whole file; false on failure with errno set.
bool ReadFile(const std::string& path, std::string& out);

}  // namespace wux
