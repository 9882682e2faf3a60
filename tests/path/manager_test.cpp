// The manager's forwarding on real sockets on loopback: a socket stands in
// for the engine, another for the peer.
#include "path/manager.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace wux::path {
namespace {

using namespace std::chrono_literals;

class Sock {
 public:
  // On 127.0.0.1, or with ipv6 on ::1 (ok() false where that cannot be).
  explicit Sock(bool ipv6 = false) {
    sockaddr_storage ss{};
    socklen_t len = AddrPort(ipv6 ? MustParseAddr("::1") : Addr::V4(127, 0, 0, 1), 0).ToSockaddr(ss);
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    addr_ = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  }
  bool ok() const { return ok_; }
  ~Sock() { ::close(fd_); }
  const AddrPort& addr() const { return addr_; }
  void Send(const std::vector<uint8_t>& d, const AddrPort& to) const {
    sockaddr_storage ss{};
    socklen_t len = to.ToSockaddr(ss);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  // What arrived (running the loop meanwhile), or nothing within the wait.
  std::optional<std::pair<AddrPort, std::vector<uint8_t>>> Recv(Duration wait = 500ms) const {
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      Loop::Current().RunOnce(10ms);
      std::vector<uint8_t> buf(2048);
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n >= 0) {
        buf.resize(static_cast<size_t>(n));
        return std::make_pair(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)), buf);
      }
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  AddrPort addr_;
};

std::vector<uint8_t> wg(uint8_t type, size_t size, uint8_t fill) {
  std::vector<uint8_t> b(size, fill);
  b[0] = type;
  b[1] = b[2] = b[3] = 0;
  return b;
}

AddrPort publicAddr(Manager& m) { return AddrPort(Addr::V4(127, 0, 0, 1), static_cast<uint16_t>(*m.LocalPort())); }

// One public socket serves both families: an IPv4 sender is seen as plain
// IPv4 (never ::ffff:a.b.c.d), datagrams go out to either family, and the
// tunnel works with an IPv6 peer.
TEST(Manager, ServesBothFamiliesAndKeepsIPv4Plain) {
  auto m = Manager::Open();
  ASSERT_TRUE(m) << m.error().text();
  Sock v4, v6(true), engine;
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  const uint16_t port = static_cast<uint16_t>(*(*m)->LocalPort());
  std::vector<AddrPort> from;
  auto sub = (*m)->Subscribe([&](const AddrPort& a, Bytes) {
    from.push_back(a);
    return true;
  });
  v4.Send({1, 2, 3}, AddrPort(Addr::V4(127, 0, 0, 1), port));
  v6.Send({4, 5, 6}, AddrPort(MustParseAddr("::1"), port));
  for (int i = 0; i < 50 && from.size() < 2; ++i) Loop::Current().RunOnce(10ms);
  ASSERT_EQ(from.size(), 2u);
  EXPECT_EQ(from[0], v4.addr());
  EXPECT_TRUE(from[0].addr().Is4());
  EXPECT_EQ(from[1], v6.addr());

  for (const Sock* s : {&v4, &v6}) {
    ASSERT_FALSE((*m)->SendTo(std::vector<uint8_t>{7}, s->addr())) << s->addr().String();
    auto got = s->Recv();
    ASSERT_TRUE(got) << s->addr().String();
    EXPECT_EQ(got->second, std::vector<uint8_t>{7});
  }

  (*m)->SetEnginePort(engine.addr().port());
  (*m)->Use({Leg::Direct, v6.addr()});
  engine.Send(wg(4, 64, 9), (*m)->EngineEndpoint());
  auto out = v6.Recv();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->second, wg(4, 64, 9));
  v6.Send(wg(4, 64, 8), AddrPort(MustParseAddr("::1"), port));
  auto in = engine.Recv();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->second, wg(4, 64, 8));
}

TEST(Manager, ForwardsTheTunnelBetweenEngineAndPeerAndNothingElse) {
  auto m = Manager::Open();
  ASSERT_TRUE(m) << m.error().text();
  Sock engine, peer, stranger, localProgram;
  (*m)->SetEnginePort(engine.addr().port());
  (*m)->Use({Leg::Direct, peer.addr()});

  // Engine → peer, from the public socket.
  engine.Send(wg(1, 148, 1), (*m)->EngineEndpoint());
  auto got = peer.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, publicAddr(**m));
  EXPECT_EQ(got->second, wg(1, 148, 1));
  // Peer → engine, from the loopback endpoint.
  peer.Send(wg(4, 1440, 2), publicAddr(**m));
  got = engine.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, (*m)->EngineEndpoint());
  EXPECT_EQ(got->second, wg(4, 1440, 2));

  // A stranger's tunnel datagram and another local program's are dropped.
  stranger.Send(wg(4, 32, 3), publicAddr(**m));
  EXPECT_FALSE(engine.Recv(200ms));
  localProgram.Send(wg(4, 32, 4), (*m)->EngineEndpoint());
  EXPECT_FALSE(peer.Recv(200ms));
  EXPECT_EQ((*m)->counters().dropped, 2u);
}

TEST(Manager, OffersReceiversWhatIsNotTheTunnel) {
  auto m = Manager::Open();
  ASSERT_TRUE(m);
  Sock engine, peer;
  (*m)->SetEnginePort(engine.addr().port());
  (*m)->Use({Leg::Direct, peer.addr()});
  std::vector<std::vector<uint8_t>> offered;
  auto sub = (*m)->Subscribe([&](const AddrPort& from, Bytes d) {
    EXPECT_EQ(from, peer.addr());
    offered.emplace_back(d.begin(), d.end());
    return true;
  });
  const std::vector<uint8_t> probe = {'W', 'U', 'X', 'P', 2, 1, 9, 9};
  peer.Send(probe, publicAddr(**m));
  peer.Send(wg(4, 32, 5), publicAddr(**m));
  ASSERT_TRUE(engine.Recv());
  for (int i = 0; i < 20 && offered.empty(); ++i) Loop::Current().RunOnce(10ms);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0], probe);
  // SendTo leaves from the public socket.
  ASSERT_FALSE((*m)->SendTo(probe, peer.addr()));
  auto got = peer.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, publicAddr(**m));
}

TEST(Manager, ABatchOfTunnelDatagramsArrivesWhole) {
  auto m = Manager::Open();
  ASSERT_TRUE(m);
  Sock engine, peer;
  (*m)->SetEnginePort(engine.addr().port());
  (*m)->Use({Leg::Direct, peer.addr()});
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) engine.Send(wg(4, 48, static_cast<uint8_t>(i)), (*m)->EngineEndpoint());
  int got = 0;
  while (auto d = peer.Recv(300ms)) {
    EXPECT_EQ(d->second, wg(4, 48, static_cast<uint8_t>(got)));
    ++got;
  }
  EXPECT_EQ(got, kCount);
}

TEST(Manager, NoticesADeadPathProbesItAndHearsItComeBack) {
  auto m = Manager::Open();
  ASSERT_TRUE(m);
  Sock engine, peer;
  (*m)->SetEnginePort(engine.addr().port());
  (*m)->Use({Leg::Direct, peer.addr()});
  std::vector<Event::Type> events;
  auto sub = (*m)->SubscribeEvents([&](const Event& ev) { events.push_back(ev.type); });
  nat::ProbeAuth auth;
  auth.Key.fill(5);
  auth.Role = nat::ProbeRole::Client;
  (*m)->WatchLiveness(auth, {std::chrono::milliseconds(100), std::chrono::milliseconds(50), std::chrono::milliseconds(400)});

  // The quiet path is probed with verified probes, then reported dead.
  auto probe = peer.Recv(1s);
  ASSERT_TRUE(probe);
  auto p = nat::decodeProbeV2(probe->second);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, nat::kProbeKind);
  EXPECT_TRUE(nat::verifyProbeV2(*p, auth.Key, nat::ProbeRole::Client));
  for (int i = 0; i < 100 && events.empty(); ++i) Loop::Current().RunOnce(10ms);
  ASSERT_EQ(events, std::vector<Event::Type>{Event::Type::PathDead});

  // A stranger's answer does not count; the peer's answer from the path does.
  auto answer = nat::encodeProbeV2(nat::kAnswerKind, p->nonce, auth.Key, nat::ProbeRole::Provider);
  Sock stranger;
  stranger.Send({answer.begin(), answer.end()}, publicAddr(**m));
  for (int i = 0; i < 20; ++i) Loop::Current().RunOnce(10ms);
  EXPECT_EQ(events.size(), 1u);
  peer.Send({answer.begin(), answer.end()}, publicAddr(**m));
  for (int i = 0; i < 100 && events.size() < 2; ++i) Loop::Current().RunOnce(10ms);
  EXPECT_EQ(events, (std::vector<Event::Type>{Event::Type::PathDead, Event::Type::PathAlive}));

  // The peer's own probe is answered; a forged one is not.
  auto theirs = nat::encodeProbeV2(nat::kProbeKind, nat::probeNonce{7}, auth.Key, nat::ProbeRole::Provider);
  auto forged = nat::encodeProbeV2(nat::kProbeKind, nat::probeNonce{8}, auth.Key, nat::ProbeRole::Client);
  peer.Send({forged.begin(), forged.end()}, publicAddr(**m));
  peer.Send({theirs.begin(), theirs.end()}, publicAddr(**m));
  bool answered = false;
  // Liveness probes keep coming meanwhile: look at what arrives for a while.
  for (int i = 0; i < 20; ++i) {
    auto got = peer.Recv(20ms);
    auto d = got ? nat::decodeProbeV2(got->second) : std::nullopt;
    if (d && d->kind == nat::kAnswerKind) {
      EXPECT_EQ(d->nonce, (nat::probeNonce{7}));
      answered = true;
    }
  }
  EXPECT_TRUE(answered);
}

// The peer's NAT went back to an address of earlier in the run: once the
// current path is quiet, the tunnel follows the peer there; a stranger's
// datagrams never move it.
TEST(Manager, FollowsThePeerBackToAnEarlierDirectPathOnlyWhenTheCurrentOneIsQuiet) {
  auto m = Manager::Open();
  ASSERT_TRUE(m);
  Sock engine, earlier, now, stranger;
  (*m)->SetEnginePort(engine.addr().port());
  (*m)->Use({Leg::Direct, earlier.addr()});
  (*m)->Use({Leg::Direct, now.addr()});
  std::vector<Event::Type> events;
  auto sub = (*m)->SubscribeEvents([&](const Event& ev) { events.push_back(ev.type); });
  nat::ProbeAuth auth;
  (*m)->WatchLiveness(auth, {std::chrono::seconds(1), std::chrono::seconds(10), std::chrono::seconds(30)});

  // Fresh current path: the earlier one's datagram is taken, nothing moves.
  earlier.Send(wg(4, 32, 1), publicAddr(**m));
  ASSERT_TRUE(engine.Recv());
  EXPECT_EQ((*m)->Current()->peer, now.addr());
  // Quiet current path: a stranger changes nothing, the earlier path does.
  const auto quiet = Clock::now() + 1200ms;
  while (Clock::now() < quiet) Loop::Current().RunOnce(10ms);
  stranger.Send(wg(4, 32, 2), publicAddr(**m));
  EXPECT_FALSE(engine.Recv(100ms));
  EXPECT_EQ((*m)->Current()->peer, now.addr());
  earlier.Send(wg(4, 32, 3), publicAddr(**m));
  ASSERT_TRUE(engine.Recv());
  EXPECT_EQ((*m)->Current()->peer, earlier.addr());
  EXPECT_EQ(events, std::vector<Event::Type>{Event::Type::PathMoved});
  while (now.Recv(50ms)) {  // the liveness probes of the quiet time
  }
  engine.Send(wg(4, 32, 4), (*m)->EngineEndpoint());
  auto got = earlier.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, wg(4, 32, 4));
  EXPECT_FALSE(now.Recv(100ms));
}

}  // namespace
}  // namespace wux::path
