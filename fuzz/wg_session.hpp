// What the engine's fuzz targets share: two cores with fixed keys that have
// completed a handshake in memory, and the fixed keys themselves.
#pragma once

#include <cstring>
#include <deque>
#include <vector>

#include "wg/core.hpp"

namespace wux::wg::fuzz {

inline PrivateKey FixedKey(uint8_t first) {
  PrivateKey k;
  for (size_t i = 0; i < k.size(); ++i) k.b[i] = static_cast<uint8_t>(first + 7 * i);
  k.b[0] &= 248;
  k.b[31] = (k.b[31] & 127) | 64;
  return k;
}

inline RandomFunc Counter() {
  auto n = std::make_shared<uint64_t>(1);
  return [n](void* p, size_t len) {
    auto* b = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>((*n)++ * 2654435761u >> 13);
  };
}

inline const AddrPort kA = MustParseAddrPort("192.0.2.1:1001");
inline const AddrPort kB = MustParseAddrPort("192.0.2.2:1002");

inline Config FixedConfig(uint8_t self, uint8_t peer, const AddrPort& endpoint, const char* peerNet) {
  Config c;
  c.privateKey = FixedKey(self);
  c.random = Counter();
  c.wallClock = [] { return SysTime(std::chrono::seconds(1700000000)); };
  PeerConfig p;
  p.publicKey = PublicOf(FixedKey(peer));
  p.endpoint = endpoint;
  p.allowedIPs = {MustParsePrefix(peerNet)};
  c.peers.push_back(p);
  return c;
}

// a (10.0.0.1) initiated, b (10.0.0.2) answered; a's confirmation reached b.
struct Session {
  Core a{FixedConfig(1, 2, kB, "10.0.0.2/32")};
  Core b{FixedConfig(2, 1, AddrPort(), "10.0.0.1/32")};
  TimePoint now = TimePoint(std::chrono::hours(1));
  std::vector<uint8_t> lastToB;  // the last datagram a sent b

  Session() {
    std::deque<Outgoing> wire;
    Output out;
    a.Initiate(0, now, out);
    for (auto& d : out.datagrams) wire.push_back(std::move(d));
    for (int i = 0; i < 8 && !wire.empty(); ++i) {
      Outgoing d = std::move(wire.front());
      wire.pop_front();
      Output o;
      Core& to = d.to == kB ? b : a;
      if (&to == &b) lastToB = d.data;
      auto job = to.Receive(d.data, d.to == kB ? kA : kB, now, o);
      if (job) {
        job->Run();
        size_t n = 0;
        (void)to.Opened(*job, d.to == kB ? kA : kB, now, o, &n);
      }
      for (auto& x : o.datagrams) wire.push_back(std::move(x));
      for (size_t p : o.keepalives) wire.push_back(Outgoing{p, kB, Seal(to, p, {})});
    }
  }
  // A transport message from `from` to the other, sealing plain.
  std::vector<uint8_t> Seal(Core& from, size_t p, const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> buf(kTransportHeader + plain.size() + 16 + kTagLen);
    if (!plain.empty()) std::memcpy(buf.data() + kTransportHeader, plain.data(), plain.size());
    Output o;
    auto job = from.PrepareSeal(p, buf.data(), plain.size(), now, o);
    if (!job) return {};
    job->Run();
    buf.resize(job->Size());
    return buf;
  }
};

}  // namespace wux::wg::fuzz
