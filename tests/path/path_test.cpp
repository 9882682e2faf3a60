#include "path/path.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wux::path {
namespace {

std::vector<uint8_t> wg(uint8_t type, size_t size) {
  std::vector<uint8_t> b(size, 0xAB);
  b[0] = type;
  b[1] = b[2] = b[3] = 0;
  return b;
}

const AddrPort kPeer = MustParseAddrPort("198.51.100.7:40000");
const AddrPort kPeerRelay = MustParseAddrPort("203.0.113.6:49200");
const AddrPort kTurn = MustParseAddrPort("203.0.113.6:3478");
const AddrPort kStranger = MustParseAddrPort("198.51.100.99:40000");

TEST(Table, SendsTheTunnelOnlyBetweenTheEngineAndAcceptedPaths) {
  Table t;
  t.SetTurnServer(kTurn);
  t.SetEnginePort(51820);
  t.Use({Leg::Direct, kPeer});
  t.Accept({Leg::RelayPeer, kPeerRelay});
  const auto data = wg(4, 64);
  const std::vector<uint8_t> probe = {'W', 'U', 'X', 'P', 2, 1, 0, 0};
  struct Case {
    const char* name;
    AddrPort from;
    std::vector<uint8_t> d;
    To want;
  };
  const std::vector<Case> cases = {
      {"tunnel from the current path", kPeer, data, To::Engine},
      {"tunnel from another accepted path", kPeerRelay, data, To::Engine},
      {"tunnel from a stranger", kStranger, data, To::Drop},
      {"tunnel from the peer's IP at another port", AddrPort(kPeer.addr(), 40001), data, To::Drop},
      {"anything from the TURN server", kTurn, data, To::Turn},
      {"a probe from a stranger", kStranger, probe, To::Receivers},
      {"a STUN-like answer", kStranger, std::vector<uint8_t>(20, 0), To::Receivers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.FromPublic(c.from, c.d), c.want);
  }
  // Through our own allocation only a RelayOwn path counts.
  EXPECT_EQ(t.FromRelay(kPeer, data), To::Drop);
  t.Accept({Leg::RelayOwn, kPeer});
  EXPECT_EQ(t.FromRelay(kPeer, data), To::Engine);
  EXPECT_EQ(t.FromRelay(kPeer, probe), To::Receivers);
}

TEST(Table, TakesFromLoopbackOnlyTheEnginesTunnelWhileAPathIsInUse) {
  Table t;
  const auto data = wg(1, 148);
  const AddrPort engine = MustParseAddrPort("127.0.0.1:51820");
  EXPECT_FALSE(t.FromLoopback(engine, data)) << "no engine port yet";
  t.SetEnginePort(51820);
  EXPECT_FALSE(t.FromLoopback(engine, data)) << "no path yet";
  t.Use({Leg::Direct, kPeer});
  EXPECT_TRUE(t.FromLoopback(engine, data));
  EXPECT_FALSE(t.FromLoopback(MustParseAddrPort("127.0.0.1:51821"), data)) << "another local program";
  EXPECT_FALSE(t.FromLoopback(MustParseAddrPort("192.168.1.5:51820"), data)) << "not loopback";
  EXPECT_FALSE(t.FromLoopback(engine, wg(1, 147))) << "not WireGuard";
  t.Clear();
  EXPECT_FALSE(t.FromLoopback(engine, data));
  EXPECT_EQ(t.FromPublic(kPeer, data), To::Drop);
}

TEST(Table, ForgetsTheOldestAcceptedPathBeyondItsBound) {
  Table t;
  for (uint16_t i = 0; i < Table::kMaxAccepted + 1; ++i) t.Accept({Leg::Direct, AddrPort(kPeer.addr(), 1000 + i)});
  EXPECT_FALSE(t.Accepted({Leg::Direct, AddrPort(kPeer.addr(), 1000)}));
  EXPECT_TRUE(t.Accepted({Leg::Direct, AddrPort(kPeer.addr(), 1000 + Table::kMaxAccepted)}));
}

}  // namespace
}  // namespace wux::path
