// TURN decoding on arbitrary datagrams: the codec alone, and the whole path
// a datagram from the TURN server takes through an allocated TurnClient,
// with the input made into an answer to the request in flight (its
// transaction ID patched in) so that response handling is reached too.
// Nothing may read out of bounds, and whatever is accepted must hold up.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nat/turn.hpp"

namespace {

using namespace wux;
using namespace wux::nat;

const AddrPort kServer = MustParseAddrPort("203.0.113.6:3478");
const AddrPort kPeer = MustParseAddrPort("198.51.100.9:5000");
const std::string kRealm = "wux.lab";

// Answers the client's pending request as a server would, signed.
std::vector<uint8_t> answer(const std::vector<uint8_t>& request, const TurnKey& key, bool challenge) {
  auto m = DecodeTurnMessage(request);
  if (!m) __builtin_trap();
  if (challenge) {
    return TurnEncoder(m->Method, TurnClass::Error, m->ID)
        .AddErrorCode(401, "Unauthorized")
        .AddText(kTurnAttrRealm, kRealm)
        .AddText(kTurnAttrNonce, "n")
        .Finish();
  }
  TurnEncoder enc(m->Method, TurnClass::Success, m->ID);
  if (m->Method == kTurnAllocate) {
    enc.AddXorAddress(kTurnAttrXorRelayedAddress, MustParseAddrPort("203.0.113.6:49152"))
        .AddU32(kTurnAttrLifetime, 600);
  }
  return enc.Finish(key, true);
}

void checkCodec(Bytes in) {
  if (auto m = DecodeTurnMessage(in)) {
    TurnKey key = TurnLongTermKey("u", kRealm, "p");
    (void)CheckTurnIntegrity(in, *m, key);
    if (m->Data && (m->Data->data() < in.data() || m->Data->data() + m->Data->size() > in.data() + in.size())) {
      __builtin_trap();
    }
  }
  if (auto cd = DecodeChannelData(in)) {
    if (cd->Payload.size() + 4 > in.size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  checkCodec(in);

  // An allocated client with a permission in flight.
  TimePoint now;
  TurnClient client(kServer, {"u", "p"});
  TurnKey key = TurnLongTermKey("u", kRealm, "p");
  if (client.Start(now)) __builtin_trap();
  auto req = client.PollTransmit();
  (void)client.HandleDatagram(now, answer(*req, key, true));
  req = client.PollTransmit();
  (void)client.HandleDatagram(now, answer(*req, key, false));
  if (client.State() != TurnState::Allocated) __builtin_trap();
  if (client.Bind(now, kPeer)) __builtin_trap();
  auto pending = client.PollTransmit();

  std::vector<uint8_t> patched(in.begin(), in.end());
  if (patched.size() >= 20 && (patched[0] & 0xC0) == 0 && pending) {
    std::copy(pending->begin() + 8, pending->begin() + 20, patched.begin() + 8);
  }
  for (const auto& d : {std::vector<uint8_t>(in.begin(), in.end()), patched}) {
    auto r = client.HandleDatagram(now, d);
    if (r && *r) {
      const auto& p = **r;
      if (p.Payload.data() < d.data() || p.Payload.data() + p.Payload.size() > d.data() + d.size()) __builtin_trap();
    }
    now += std::chrono::seconds(1);
    client.HandleTimeout(now);
    while (client.PollTransmit()) {
    }
    while (client.PollEvent()) {
    }
  }
  std::vector<uint8_t> out;
  (void)client.Wrap(kPeer, in, out);
  return 0;
}
