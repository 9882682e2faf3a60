// Codes as QR codes on the terminal, and the "--qr" option of invite and
// join that asks for them. Drawing is pure; printQR writes to standard
// output. Main thread only (the options are set once, before a command).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace wux::cli {

// The options invite and join take, as main parsed them.
struct PairingOptions {
  bool qr = false;  // "--qr": draw the codes as QR codes too
};
PairingOptions& pairingOptions();
// Takes the options out of a command's words; the words left are its
// arguments. A word that starts with "--" and is no option is an error.
Result<std::vector<std::string>> parsePairingOptions(const std::vector<std::string>& words, PairingOptions& opts);

// text as a QR code drawn with half-block characters (two module rows per
// line), with the four-module quiet zone, each line after indent. ansi:
// every line black on white from the 256-colour cube (which terminal
// themes do not repaint) and reset before its line feed, so a dark theme
// shows it as a camera expects; without, the dark modules are blocks on the
// terminal's own background.
Result<std::string> DrawQR(std::string_view text, bool ansi, std::string_view indent = "  ");

// Prints code as a QR code when "--qr" was given (in colour on a
// terminal), followed by an empty line; a code too long for a QR code gets
// one line that says so instead.
void printQR(std::string_view code);

}  // namespace wux::cli
