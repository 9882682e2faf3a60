// Codes as QR codes on the terminal (libqrencode).
#include "cli/qr.hpp"

#include <qrencode.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/text.hpp"
#include "cli/cmds.hpp"

namespace wux::cli {

namespace {

constexpr int kQuietZone = 4;  // modules of light margin a reader needs
// Wider than this many modules (with the quiet zone), a code gives up
// error correction for fewer, larger modules: it must fit the usual
// 80-column terminal.
constexpr int kFitWidth = 80;
constexpr std::string_view kBlackOnWhite = "\x1b[38;5;16;48;5;231m";
constexpr std::string_view kReset = "\x1b[0m";

using QRPtr = std::unique_ptr<QRcode, decltype(&QRcode_free)>;

Result<QRPtr> encode(const std::string& text, QRecLevel level) {
  errno = 0;
  QRcode* q = QRcode_encodeString(text.c_str(), 0, level, QR_MODE_8, 1);
  if (q == nullptr) {
    if (errno == ERANGE) return Error("码太长,放不进二维码");
    return Errorf("生成二维码失败: {}", std::strerror(errno != 0 ? errno : EINVAL));
  }
  return QRPtr(q, &QRcode_free);
}

}  // namespace

PairingOptions& pairingOptions() {
  static PairingOptions opts;
  return opts;
}

Result<std::vector<std::string>> parsePairingOptions(const std::vector<std::string>& words, PairingOptions& opts) {
  std::vector<std::string> rest;
  for (const std::string& w : words) {
    if (w == "--qr") {
      opts.qr = true;
    } else if (HasPrefix(w, "--")) {
      return Errorf("未知选项 {}", Quote(w));
    } else {
      rest.push_back(w);
    }
  }
  return rest;
}

Result<std::string> DrawQR(std::string_view text, bool ansi, std::string_view indent) {
  if (text.find('\0') != std::string_view::npos) return Error("码里不能有 NUL");
  const std::string s(text);
  auto q = encode(s, QR_ECLEVEL_M);
  if (q && (*q)->width + 2 * kQuietZone > kFitWidth) {
    if (auto low = encode(s, QR_ECLEVEL_L)) q = std::move(low);
  }
  if (!q) return q.error();
  const int w = (*q)->width;
  const int side = w + 2 * kQuietZone;
  auto dark = [&](int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    return x >= 0 && y >= 0 && x < w && y < w && ((*q)->data[y * w + x] & 1);
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    out += indent;
    if (ansi) out += kBlackOnWhite;
    for (int x = 0; x < side; ++x) {
      const bool top = dark(x, y), bottom = dark(x, y + 1);
      out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    if (ansi) out += kReset;
    out += '\n';
  }
  return out;
}

void printQR(std::string_view code) {
  if (!pairingOptions().qr) return;
  auto drawn = DrawQR(code, ::isatty(STDOUT_FILENO) == 1);
  if (!drawn) {
    out(fmt::format("  （{}）\n\n", drawn.error().text()));
    return;
  }
  out(*drawn + "\n");
}

}  // namespace wux::cli
