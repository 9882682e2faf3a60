// QR codes on the terminal: what is drawn is read back by a real QR reader
// (zbarimg from zbar-tools), from a picture of the drawing.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "cli/qr.hpp"
#include "support.hpp"

namespace wux::cli {
namespace {

using Modules = std::vector<std::vector<bool>>;  // rows of dark (true) and light

// The drawing back as modules, checking each line's frame (indent, and
// with ansi the colours and the reset before the line feed).
Modules modulesOf(const std::string& drawing, bool ansi, const std::string& indent) {
  const std::string colours = "\x1b[38;5;16;48;5;231m", reset = "\x1b[0m";
  Modules rows;
  for (std::string line : Split(drawing, '\n')) {
    if (line.empty()) continue;
    EXPECT_TRUE(HasPrefix(line, indent)) << line;
    line = line.substr(indent.size());
    if (ansi) {
      EXPECT_TRUE(HasPrefix(line, colours) && line.ends_with(reset)) << line;
      line = line.substr(colours.size(), line.size() - colours.size() - reset.size());
    }
    std::vector<bool> top, bottom;
    for (size_t i = 0; i < line.size();) {
      const Rune r = DecodeRune(line, i);
      i += r.width;
      const bool t = r.cp == U'█' || r.cp == U'▀', b = r.cp == U'█' || r.cp == U'▄';
      EXPECT_TRUE(t || b || r.cp == U' ') << "unexpected character " << int(r.cp);
      top.push_back(t);
      bottom.push_back(b);
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

// What zbarimg reads from a grey picture of the modules (8 pixels each).
std::string readBack(const Modules& m, const test::TempDir& dir) {
  const int scale = 8, h = static_cast<int>(m.size()) * scale, w = static_cast<int>(m[0].size()) * scale;
  const std::string path = dir.file("qr.pgm");
  std::ofstream f(path, std::ios::binary);
  f << "P5\n" << w << " " << h << "\n255\n";
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) f.put(m[y / scale][x / scale] ? '\0' : '\xff');
  }
  f.close();
  test::Run r = test::RunProgram({"zbarimg", "--raw", "-q", path});
  EXPECT_EQ(r.status, 0) << "zbarimg (zbar-tools, scripts/install-deps.sh): " << r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

TEST(DrawQR, ReadsBackWithItsQuietZoneInBothStyles) {
  test::TempDir dir;
  const std::string reply = "RB8xITdkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5_gIGCgwJib2ICAAoAAAKcQALGM2QJnEBYyS8P55bh5U70KwdoENXe";
  std::string invite = "eyJ2IjoyLCJjIjoi";
  while (invite.size() < 184) invite += "QkdGc2FXTmxoU0R3Q1lrd3AxUjBpMzNj-_";
  invite.resize(184);
  std::string longName(420, 'x');
  for (size_t i = 0; i < longName.size(); ++i) longName[i] = "AZaz09-_"[i * 7 % 8];
  for (const std::string& code : {reply, invite, longName}) {
    for (bool ansi : {true, false}) {
      SCOPED_TRACE(std::to_string(code.size()) + (ansi ? " in colour" : " plain"));
      auto drawing = DrawQR(code, ansi, "    ");
      ASSERT_TRUE(drawing) << drawing.error().text();
      const Modules m = modulesOf(*drawing, ansi, "    ");
      ASSERT_FALSE(m.empty());
      const size_t side = m[0].size();
      EXPECT_LE(side, 80u);  // fits the usual terminal
      for (const auto& row : m) ASSERT_EQ(row.size(), side);
      // Four light modules on every side (a last half line below is light too).
      for (size_t y = 0; y < m.size(); ++y) {
        for (size_t x = 0; x < side; ++x) {
          if (y < 4 || y >= side - 4 || x < 4 || x >= side - 4) EXPECT_FALSE(m[y][x]) << x << "," << y;
        }
      }
      EXPECT_EQ(readBack(m, dir), code);
    }
  }
}

TEST(DrawQR, SaysWhenACodeIsTooLong) {
  auto r = DrawQR(std::string(5000, 'a'), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "码太长,放不进二维码");
}

}  // namespace
}  // namespace wux::cli
