// Feeds arbitrary bytes to DecodeInvite as the inside of a serverless
// invite code, sealed with the MAC of the secret at its place in the
// bytes (when they reach that far), so the checks behind the MAC are
// reached too. Whatever it accepts must encode and decode back to the
// same invite.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "identity/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wux::identity;
  std::string body(reinterpret_cast<const char*>(data), size);
  // name length - 1, name, public key, then the secret.
  const size_t secretAt = size > 0 ? 1 + size_t{data[0]} + 1 + 32 : size;
  if (secretAt + PairingSecret::kSize <= size) {
    std::array<uint8_t, PairingSecret::kSize> s;
    std::memcpy(s.data(), data + secretAt, s.size());
    body += std::string(Bytes(inviteMAC(PairingSecret(s), body)).substr(0, 8));
  }
  auto inv = DecodeInvite(base64RawURL("{\"v\":2,\"c\":\"" + base64RawURL(body) + "\"}"));
  if (!inv) {
    if (inv.error().text().empty() || inv.error().text().find('\n') != std::string::npos) std::abort();
    return 0;
  }
  const std::string code = inv->Encode();
  auto again = DecodeInvite(code);
  if (!again) {
    std::fprintf(stderr, "re-decode failed: %s\n", again.error().text().c_str());
    std::abort();
  }
  if (!(*again == *inv) || again->Encode() != code || !(again->Tag() == inv->Tag())) {
    std::fprintf(stderr, "round trip changed the invite\n");
    std::abort();
  }
  return 0;
}
