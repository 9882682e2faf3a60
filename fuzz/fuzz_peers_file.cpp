// Feeds arbitrary bytes to the peer file reader. What it says about a bad
// file must be printable (no control byte, nothing of the reader's "last
// read" quote); a store it accepts must write a file that reads back to the
// same records and writes the same text again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "peers/peers.hpp"

namespace {

void checkMessage(const std::string& text) {
  if (text.empty() || text.find("last read") != std::string::npos) std::abort();
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      std::fprintf(stderr, "control byte in message: %s\n", text.c_str());
      std::abort();
    }
  }
}

bool same(const wux::peers::Peer& a, const wux::peers::Peer& b) {
  return a.Name == b.Name && a.PubKey == b.PubKey && a.PubKeyB64 == b.PubKeyB64 && a.PeerID == b.PeerID &&
         a.ShareExit == b.ShareExit && a.AddedAt == b.AddedAt && a.LastSeen == b.LastSeen &&
         a.RxBytes == b.RxBytes && a.TxBytes == b.TxBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wux::peers;
  auto st = decodeStore(std::string_view(reinterpret_cast<const char*>(data), size), "peers.json");
  if (!st) {
    checkMessage(st.error().text());
    return 0;
  }
  auto text = encodeStore(st->Peers);
  if (!text) {
    // A time the writer cannot express (a year past 9999 after all) is an
    // error value, never a crash.
    checkMessage(text.error().text());
    return 0;
  }
  auto again = decodeStore(*text, "peers.json");
  if (!again) {
    std::fprintf(stderr, "written file does not read back: %s\n", again.error().text().c_str());
    std::abort();
  }
  if (again->Peers.size() != st->Peers.size()) std::abort();
  for (size_t i = 0; i < st->Peers.size(); ++i) {
    if (!same(st->Peers[i], again->Peers[i])) {
      std::fprintf(stderr, "round trip changed record %zu\n", i);
      std::abort();
    }
  }
  auto text2 = encodeStore(again->Peers);
  if (!text2 || *text2 != *text) std::abort();
  return 0;
}
