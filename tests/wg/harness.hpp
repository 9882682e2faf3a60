// Two (or more) cores wired together in memory, with a clock the test
// moves: what one sends is queued on a wire, and Pump() delivers it.
#pragma once

#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "wg/core.hpp"

namespace wux::wg::test {

// A reproducible random source (xorshift), so indices, ephemerals and
// jitter repeat from run to run.
inline RandomFunc SeededRandom(uint64_t seed) {
  auto state = std::make_shared<uint64_t>(seed | 1);
  return [state](void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
      uint64_t& x = *state;
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b[i] = static_cast<uint8_t>(x >> 24);
    }
  };
}

inline PrivateKey KeyFrom(uint8_t first) {
  PrivateKey k;
  for (size_t i = 0; i < k.size(); ++i) k.b[i] = static_cast<uint8_t>(first + i);
  k.b[0] &= 248;
  k.b[31] = (k.b[31] & 127) | 64;
  return k;
}

// A minimal IPv4/UDP packet from src to dst with n payload bytes.
inline std::vector<uint8_t> IPv4Packet(const Addr& src, const Addr& dst, size_t n, uint8_t fill = 0xab) {
  std::vector<uint8_t> p(28 + n, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  auto s = src.As4(), d = dst.As4();
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  std::memset(&p[20], 0, 8);
  return p;
}

struct Wire {
  AddrPort from, to;
  std::vector<uint8_t> data;
};

class Node {
 public:
  Node(Config cfg, AddrPort addr, TimePoint* now, std::deque<Wire>* wire)
      : core(std::move(cfg)), addr(std::move(addr)), now_(now), wire_(wire) {}

  Core core;
  AddrPort addr;
  std::vector<std::vector<uint8_t>> delivered;  // packets written to the "TUN"
  int keepalivesIn = 0;
  std::vector<size_t> handshakes;               // peers whose handshake completed
  std::vector<std::vector<uint8_t>> sent;       // everything this node put on the wire

  // A packet from the "TUN": routed, sealed or staged.
  void SendIP(const std::vector<uint8_t>& pkt) {
    Output out;
    auto p = core.Route(pkt);
    if (!p) return;
    seal(*p, pkt, out);
    handle(out);
  }
  void Recv(std::vector<uint8_t> d, const AddrPort& from) {
    Output out;
    auto job = core.Receive(d, from, *now_, out);
    if (job) {
      job->Run();
      size_t ipLen = 0;
      switch (core.Opened(*job, from, *now_, out, &ipLen)) {
        case Verdict::Deliver: delivered.emplace_back(job->Plain(), job->Plain() + ipLen); break;
        case Verdict::Keepalive: ++keepalivesIn; break;
        case Verdict::Drop: break;
      }
    }
    handle(out);
  }
  void Tick() {
    Output out;
    core.Tick(*now_, out);
    handle(out);
  }
  void Initiate(size_t p) {
    Output out;
    core.Initiate(p, *now_, out);
    handle(out);
  }

 private:
  void seal(size_t p, const std::vector<uint8_t>& pkt, Output& out) {
    std::vector<uint8_t> buf(kTransportHeader + pkt.size() + 16 + kTagLen);
    std::memcpy(buf.data() + kTransportHeader, pkt.data(), pkt.size());
    auto job = core.PrepareSeal(p, buf.data(), pkt.size(), *now_, out);
    if (!job) {
      if (!pkt.empty()) core.Stage(p, pkt);
      return;
    }
    job->Run();
    buf.resize(job->Size());
    put(core.Endpoint(p), std::move(buf));
  }
  void handle(Output& out) {
    // Sealing may add more work to out: go until it is empty.
    while (!out.datagrams.empty() || !out.keepalives.empty() || !out.flush.empty() || !out.handshakes.empty()) {
      Output next;
      for (auto& d : out.datagrams) put(d.to, std::move(d.data));
      for (size_t p : out.keepalives) seal(p, {}, next);
      for (size_t p : out.flush)
        for (auto& pkt : core.TakeStaged(p)) seal(p, pkt, next);
      for (size_t p : out.handshakes) handshakes.push_back(p);
      out = std::move(next);
    }
  }
  void put(const AddrPort& to, std::vector<uint8_t> d) {
    sent.push_back(d);
    wire_->push_back(Wire{addr, to, std::move(d)});
  }

  TimePoint* now_;
  std::deque<Wire>* wire_;
};

// Two peers: a (10.0.0.1, initiator by configuration: it knows b's
// endpoint) and b (10.0.0.2), each with the other's /32.
class Pair {
 public:
  explicit Pair(Timing t = {}, std::chrono::seconds keepaliveA = std::chrono::seconds(0)) {
    aAddr = AddrPort(Addr::V4(192, 0, 2, 1), 1001);
    bAddr = AddrPort(Addr::V4(192, 0, 2, 2), 1002);
    a = std::make_unique<Node>(configA(t, keepaliveA), aAddr, &now, &wire);
    b = std::make_unique<Node>(configB(t), bAddr, &now, &wire);
  }
  Config configA(Timing t, std::chrono::seconds keepalive = std::chrono::seconds(0), uint64_t seed = 1) {
    Config c;
    c.privateKey = KeyFrom(1);
    c.timing = t;
    c.random = SeededRandom(seed);
    c.wallClock = [this] { return wall + (now - start); };
    PeerConfig p;
    p.publicKey = PublicOf(KeyFrom(100));
    p.endpoint = bAddr;
    p.allowedIPs = {Prefix(Addr::V4(10, 0, 0, 2), 32)};
    p.keepalive = keepalive;
    c.peers.push_back(p);
    return c;
  }
  Config configB(Timing t, uint64_t seed = 2) {
    Config c;
    c.privateKey = KeyFrom(100);
    c.timing = t;
    c.random = SeededRandom(seed);
    c.wallClock = [this] { return wall + (now - start); };
    PeerConfig p;
    p.publicKey = PublicOf(KeyFrom(1));
    p.allowedIPs = {Prefix(Addr::V4(10, 0, 0, 1), 32)};
    c.peers.push_back(p);
    return c;
  }
  // Delivers queued datagrams (and what they cause) until the wire is
  // quiet or `limit` went; drop(w) may discard some. Returns how many went.
  int Pump(const std::function<bool(const Wire&)>& drop = nullptr, int limit = 1000) {
    int n = 0;
    while (!wire.empty() && n < limit) {
      Wire w = std::move(wire.front());
      wire.pop_front();
      ++n;
      if (drop && drop(w)) continue;
      if (w.to == aAddr) a->Recv(std::move(w.data), w.from);
      else if (w.to == bAddr) b->Recv(std::move(w.data), w.from);
    }
    return n;
  }
  // Moves the clock in steps, ticking both and pumping after each.
  void Advance(Duration d, Duration step = std::chrono::milliseconds(100)) {
    const TimePoint end = now + d;
    while (now < end) {
      now = std::min(end, now + step);
      a->Tick();
      b->Tick();
      Pump();
    }
  }
  std::vector<uint8_t> AtoB(size_t n = 100) { return IPv4Packet(Addr::V4(10, 0, 0, 1), Addr::V4(10, 0, 0, 2), n); }
  std::vector<uint8_t> BtoA(size_t n = 100) { return IPv4Packet(Addr::V4(10, 0, 0, 2), Addr::V4(10, 0, 0, 1), n); }

  TimePoint start = TimePoint(std::chrono::hours(1000));
  TimePoint now = start;
  SysTime wall = SysTime(std::chrono::seconds(1700000000));
  std::deque<Wire> wire;
  AddrPort aAddr, bAddr;
  std::unique_ptr<Node> a, b;
};

inline int CountType(const std::vector<std::vector<uint8_t>>& sent, MsgType t) {
  int n = 0;
  for (const auto& d : sent)
    if (TypeOf(d) == t) ++n;
  return n;
}

}  // namespace wux::wg::test
