// Feeds arbitrary text to DecodeInvite; whatever it accepts must encode and
// decode back to the same invite.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "identity/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wux::identity;
  auto inv = DecodeInvite(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!inv) {
    if (inv.error().text().empty()) std::abort();
    return 0;
  }
  const std::string code = inv->Encode();
  auto again = DecodeInvite(code);
  if (!again) {
    std::fprintf(stderr, "re-decode failed: %s\n", again.error().text().c_str());
    std::abort();
  }
  if (!(*again == *inv) || again->Encode() != code) {
    std::fprintf(stderr, "round trip changed the invite\n");
    std::abort();
  }
  return 0;
}
