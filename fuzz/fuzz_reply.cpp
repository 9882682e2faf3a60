// Feeds arbitrary input to DecodeReply for a fixed invite: as text, and
// (first byte odd) as the inside of a reply to that invite sealed with its
// MAC, so the checks behind the MAC are reached too. Every error is one
// line; whatever it accepts must encode and decode back to the same reply.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "identity/identity.hpp"

namespace {

using namespace wux::identity;

const Invite& invite() {
  static const Invite inv = [] {
    Invite i;
    i.Version = kServerlessInvite;
    i.Name = "alice";
    i.PubKey.b.fill(7);
    std::array<uint8_t, 32> s;
    for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<uint8_t>(k);
    i.Secret = PairingSecret(s);
    i.Candidates = {{wux::MustParseAddrPort("203.0.113.7:51820"), CodeKind::Srflx}};
    return i;
  }();
  return inv;
}

void check(const wux::Result<Reply>& r) {
  if (!r) {
    const std::string& t = r.error().text();
    if (t.empty() || t.find('\n') != std::string::npos) std::abort();
    return;
  }
  const std::string code = r->Encode(invite());
  auto again = DecodeReply(code, invite());
  if (!again) {
    std::fprintf(stderr, "re-decode failed: %s\n", again.error().text().c_str());
    std::abort();
  }
  if (!(*again == *r) || again->Encode(invite()) != code) {
    std::fprintf(stderr, "round trip changed the reply\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size == 0 || (data[0] & 1) == 0) {
    check(DecodeReply(in, invite()));
    return 0;
  }
  const MeetingTag tag = invite().Tag();
  std::string body = "\x44" + std::string(reinterpret_cast<const char*>(tag.b.data()), tag.b.size());
  body += in.substr(1);
  body += std::string(Bytes(replyMAC(invite(), body)).substr(0, 16));
  check(DecodeReply(base64RawURL(body), invite()));
  return 0;
}
