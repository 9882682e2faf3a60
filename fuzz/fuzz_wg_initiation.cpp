// Handshake initiations from anywhere: the parser, the responder's whole
// path in the core (mac1, load, cookie, consume), and the Noise consume
// itself past mac1 (which random input never gets right).
#include "wg_session.hpp"
#include "wg/cookie.hpp"

using namespace wux;
using namespace wux::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Session s;
  static const Local responder = Local::From(fuzz::FixedKey(2));
  static const Remote initiator = Remote::From(responder, PublicOf(fuzz::FixedKey(1)), {});
  std::vector<uint8_t> d(data, data + size);
  Output out;
  (void)s.b.Receive(d, fuzz::kA, s.now, out);
  if (auto m = ParseInitiation(Bytes(data, size))) {
    (void)CheckMac1(Bytes(data, size), kInitiationMac1, responder.mac1Key);
    auto got = ConsumeInitiation(responder, *m, [](const PublicKey& k) { return k == initiator.pub ? &initiator : nullptr; });
    if (got && got->remote != &initiator) __builtin_trap();
  }
  return 0;
}
