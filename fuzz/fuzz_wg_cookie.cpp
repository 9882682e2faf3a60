// Cookie replies from anywhere: the parser, the core's path, and opening
// one against the mac1 of a message we "sent".
#include "wg_session.hpp"

using namespace wux;
using namespace wux::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Session s;
  static const Local self = Local::From(fuzz::FixedKey(1));
  static const Remote peer = Remote::From(self, PublicOf(fuzz::FixedKey(2)), {});
  std::vector<uint8_t> d(data, data + size);
  Output out;
  (void)s.a.Receive(d, fuzz::kB, s.now, out);
  if (auto m = ParseCookieReply(Bytes(data, size))) {
    CookieJar jar;
    InitiationBytes sent{};
    jar.AddMacs(sent, kInitiationMac1, peer, s.now);
    if (jar.Consume(*m, peer, s.now) && !jar.HaveCookie(s.now)) __builtin_trap();
  }
  return 0;
}
