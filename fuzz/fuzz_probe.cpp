// Punch datagram decoding and the punch state machine on arbitrary input.
// Version 1: anything accepted encodes back to the same 14 bytes. Version
// 2: anything accepted rebuilds to the same 30 bytes, and its MAC verifies
// exactly when it is the one the sender's key and role make. Fed to a
// punch with a probe key, no datagram draws more than one answer, and none
// that does not verify draws any.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nat/punch.hpp"

namespace {

using namespace wux;
using namespace wux::nat;

ProbeKey fixedKey() {
  ProbeKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
  return k;
}

void checkV2(const uint8_t* data, size_t size) {
  auto d = decodeProbeV2(Bytes(data, size));
  if (!d) return;
  uint8_t rebuilt[kProbeSizeV2] = {'W', 'U', 'X', 'P', 2, d->kind};
  std::memcpy(rebuilt + 6, d->nonce.data(), d->nonce.size());
  std::memcpy(rebuilt + 14, d->mac.data(), d->mac.size());
  if (size != sizeof rebuilt || std::memcmp(rebuilt, data, size) != 0) __builtin_trap();
  const ProbeKey key = fixedKey();
  for (ProbeRole role : {ProbeRole::Provider, ProbeRole::Client}) {
    auto made = encodeProbeV2(d->kind, d->nonce, key, role);
    const bool same = std::memcmp(made.data(), data, size) == 0;
    if (verifyProbeV2(*d, key, role) != same) __builtin_trap();
  }
}

void checkMachine(const uint8_t* data, size_t size) {
  const AddrPort from = MustParseAddrPort("198.51.100.7:5000");
  size_t answers = 0;
  Puncher p({MustParseAddrPort("198.51.100.1:4000")}, probeNonce{1, 2, 3, 4, 5, 6, 7, 8},
            [&](Bytes d, const AddrPort&) { answers += d.size() > 5 && d[5] == kAnswerKind; },
            ProbeAuth{fixedKey(), ProbeRole::Provider});
  const TimePoint t0 = TimePoint() + std::chrono::hours(1);
  p.Start(t0);
  p.Receive(from, Bytes(data, size), t0);
  p.Advance(t0 + kPunchPass);
  auto d = decodeProbeV2(Bytes(data, size));
  const bool proven = d && d->kind == kProbeKind && verifyProbeV2(*d, fixedKey(), ProbeRole::Client);
  if (answers > (proven ? 1u : 0u)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto d = decodeProbe(Bytes(data, size))) {
    auto again = encodeProbe(d->kind, d->nonce);
    if (size != again.size() || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
  }
  checkV2(data, size);
  checkMachine(data, size);
  return 0;
}
