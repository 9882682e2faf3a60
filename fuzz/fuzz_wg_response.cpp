// Handshake responses from anywhere: the parser, the initiator's path in
// the core (index, mac1, consume), and the Noise consume against a pending
// handshake (the input's receiver index is made to match it).
#include "wg_session.hpp"

using namespace wux;
using namespace wux::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Session s;
  static const Local initiator = Local::From(fuzz::FixedKey(1));
  static const Remote responder = Remote::From(initiator, PublicOf(fuzz::FixedKey(2)), {});
  static HandshakeState pending = [] {
    HandshakeState st;
    (void)CreateInitiation(initiator, responder, fuzz::FixedKey(9), Timestamp{}, 77, st);
    return st;
  }();
  std::vector<uint8_t> d(data, data + size);
  Output out;
  (void)s.a.Receive(d, fuzz::kB, s.now, out);
  if (auto m = ParseResponse(Bytes(data, size))) {
    m->receiver = 77;
    HandshakeState st = pending;
    (void)ConsumeResponse(initiator, responder, *m, st);
  }
  return 0;
}
