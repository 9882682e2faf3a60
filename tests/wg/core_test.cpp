// The core as a state machine fed with time: two cores wired together in
// memory (harness.hpp), the clock moved by the test.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace wux::wg {
namespace {

using namespace std::chrono_literals;
using test::CountType;
using test::Pair;
using test::Wire;

// a has sent b something and both have a confirmed session.
void Establish(Pair& t) {
  t.a->SendIP(t.AtoB());
  t.Pump();
  ASSERT_EQ(t.b->delivered.size(), 1u);
  ASSERT_EQ(t.a->handshakes.size(), 1u);
  ASSERT_EQ(t.b->handshakes.size(), 1u);
}

TEST(Core, HandshakeThenDataBothWays) {
  Pair t;
  const auto toB = t.AtoB(300), toA = t.BtoA(777);
  t.a->SendIP(toB);  // no session yet: held, initiation sent
  EXPECT_EQ(CountType(t.a->sent, MsgType::Initiation), 1);
  EXPECT_EQ(CountType(t.a->sent, MsgType::Transport), 0);
  t.Pump();
  ASSERT_EQ(t.b->delivered.size(), 1u);
  EXPECT_EQ(t.b->delivered[0], toB);
  t.b->SendIP(toA);
  t.Pump();
  ASSERT_EQ(t.a->delivered.size(), 1u);
  EXPECT_EQ(t.a->delivered[0], toA);
  EXPECT_EQ(t.b->core.Endpoint(0), t.aAddr);  // learned from the handshake
  // The transport messages are padded to 16 and never carry more than that.
  for (const auto& d : t.a->sent)
    if (TypeOf(d) == MsgType::Transport) EXPECT_EQ((d.size() - kKeepaliveSize) % 16, 0u);
  EXPECT_GT(t.a->core.Stats(0).txBytes, 0u);
  EXPECT_GT(t.b->core.Stats(0).rxBytes, 0u);
  EXPECT_TRUE(t.b->core.Stats(0).lastHandshake);
}

TEST(Core, InitiatorConfirmsWithKeepaliveWhenNothingWaits) {
  Pair t;
  t.a->Initiate(0);
  t.Pump();
  EXPECT_EQ(t.b->keepalivesIn, 1);
  EXPECT_EQ(t.b->handshakes.size(), 1u);  // the responder's handshake completes on it
}

TEST(Core, ResponderWaitsForTheInitiatorToUseTheSession) {
  Pair t;
  t.a->Initiate(0);
  t.Pump(nullptr, 1);  // b takes the initiation and answers; nothing more
  t.b->SendIP(t.BtoA());
  EXPECT_EQ(CountType(t.b->sent, MsgType::Transport), 0) << "b sealed with an unconfirmed session";
  t.Pump();
  ASSERT_EQ(t.a->delivered.size(), 1u);
}

TEST(Core, InitiatorRekeysAfterRekeyAfterTimeWhenSending) {
  Pair t;
  Establish(t);
  t.Advance(119s, 10s);
  t.a->SendIP(t.AtoB());
  t.Pump();
  EXPECT_EQ(CountType(t.a->sent, MsgType::Initiation), 1);
  t.Advance(2s);
  t.a->SendIP(t.AtoB());
  t.Pump();
  EXPECT_EQ(CountType(t.a->sent, MsgType::Initiation), 2);
  EXPECT_EQ(t.b->handshakes.size(), 2u);
  EXPECT_EQ(t.b->delivered.size(), 3u);  // nothing lost across the rekey
  // The responder does not renew by itself while its session is valid.
  t.b->SendIP(t.BtoA());
  EXPECT_EQ(CountType(t.b->sent, MsgType::Initiation), 0);
}

TEST(Core, OldSessionIsRefusedAfterRejectAfterTime) {
  Pair t;
  Establish(t);
  t.Advance(181s, 1s);
  const size_t before = t.a->sent.size();
  t.a->SendIP(t.AtoB());
  // Not sealed on the expired session: held, and a new handshake asked for.
  const std::vector<std::vector<uint8_t>> after(t.a->sent.begin() + static_cast<long>(before), t.a->sent.end());
  EXPECT_EQ(CountType(after, MsgType::Transport), 0);
  t.Pump();
  EXPECT_EQ(t.b->delivered.size(), 2u);
}

TEST(Core, RetransmitsInitiationThenGivesUp) {
  Pair t;
  t.a->SendIP(t.AtoB());
  auto toB = [&](const Wire& w) { return w.to == t.bAddr; };
  for (int i = 0; i < 1300; ++i) {  // 130 s in steps of 100 ms, b unreachable
    t.now += 100ms;
    t.a->Tick();
    t.Pump(toB);
  }
  // The first and 18 retries (rekey attempt time / rekey timeout).
  EXPECT_EQ(CountType(t.a->sent, MsgType::Initiation), 19);
  // Given up: the packet that waited is gone, b hears nothing after.
  t.Pump();
  t.Advance(60s, 1s);
  EXPECT_EQ(CountType(t.a->sent, MsgType::Initiation), 19);
  EXPECT_TRUE(t.b->delivered.empty());
}

TEST(Core, ReceiverSendsKeepaliveWhenItHasNothingToSay) {
  Pair t;
  Establish(t);
  const int before = CountType(t.b->sent, MsgType::Transport);
  t.Advance(9s);
  EXPECT_EQ(CountType(t.b->sent, MsgType::Transport), before);
  t.Advance(2s);
  EXPECT_EQ(CountType(t.b->sent, MsgType::Transport), before + 1);
  EXPECT_EQ(t.a->keepalivesIn, 1);
}

TEST(Core, SenderStartsHandshakeWhenPeerFallsSilent) {
  Pair t;
  Establish(t);
  t.Advance(30s);
  auto fromB = [&](const Wire& w) { return w.from == t.bAddr; };
  t.a->SendIP(t.AtoB());
  for (int i = 0; i < 140; ++i) {
    t.now += 100ms;
    t.a->Tick();
    t.b->Tick();
    t.Pump(fromB);
  }
  EXPECT_EQ(CountType(t.a->sent, MsgType::Initiation), 1);  // not yet: 14 s
  for (int i = 0; i < 20; ++i) {
    t.now += 100ms;
    t.a->Tick();
    t.Pump(fromB);
  }
  EXPECT_EQ(CountType(t.a->sent, MsgType::Initiation), 2);  // keepalive + rekey timeout
}

TEST(Core, PersistentKeepaliveKeepsTheNatOpen) {
  Pair t({}, 25s);
  t.a->Initiate(0);
  t.Pump();
  const int before = CountType(t.a->sent, MsgType::Transport);
  t.Advance(101s, 1s);
  EXPECT_EQ(CountType(t.a->sent, MsgType::Transport) - before, 4);
}

TEST(Core, KeysAreZeroedAfterThreeRejectTimes) {
  Pair t;
  Establish(t);
  t.b->SendIP(t.BtoA());
  std::vector<uint8_t> old;
  for (const Wire& w : t.wire)
    if (w.to == t.aAddr) old = w.data;
  t.Pump();
  ASSERT_FALSE(old.empty());
  t.Advance(539s, 10s);
  const uint64_t before = t.a->core.Counters().noSession;
  t.a->Recv(old, t.bAddr);
  EXPECT_EQ(t.a->core.Counters().noSession, before);  // still there: refused as too old
  t.Advance(2s);
  t.a->Recv(old, t.bAddr);
  EXPECT_EQ(t.a->core.Counters().noSession, before + 1);  // gone
}

TEST(Core, MessageLimitsRenewAndThenRefuseTheSession) {
  Timing tm;
  tm.rekeyAfterMessages = 5;
  tm.rejectAfterMessages = 8;
  Pair t(tm);
  Establish(t);
  t.Advance(6s);  // past the rekey timeout, so a new initiation may go
  // The staged packet used counter 0; the rekey is due from counter 5.
  for (int i = 0; i < 4; ++i) t.a->SendIP(t.AtoB());
  EXPECT_EQ(CountType(t.a->sent, MsgType::Initiation), 1);
  t.a->SendIP(t.AtoB());
  EXPECT_EQ(CountType(t.a->sent, MsgType::Initiation), 2);
  t.Pump();
  EXPECT_EQ(t.b->delivered.size(), 6u);
  // On the new session (its counter 0 went to the confirmation) b is cut
  // off: counters 1 to 7 are sealed, the 8th is refused and held.
  const int before = CountType(t.a->sent, MsgType::Transport);
  for (int i = 0; i < 8; ++i) t.a->SendIP(t.AtoB());
  EXPECT_EQ(CountType(t.a->sent, MsgType::Transport) - before, 7);
}

TEST(Core, SimultaneousInitiationsEndInOneWorkingSessionEachWay) {
  Pair t;
  t.b->core.SetEndpoint(0, t.aAddr);
  t.a->Initiate(0);
  t.b->Initiate(0);
  t.Pump();
  t.a->SendIP(t.AtoB());
  t.b->SendIP(t.BtoA());
  t.Pump();
  EXPECT_EQ(t.b->delivered.size(), 1u);
  EXPECT_EQ(t.a->delivered.size(), 1u);
}

TEST(Core, RoamsToTheAddressOfTheLastAuthenticatedPacket) {
  Pair t;
  Establish(t);
  const AddrPort moved(Addr::V4(198, 51, 100, 9), 4444);
  // Garbage from a third address moves nothing.
  std::vector<uint8_t> junk(64, 0);
  junk[0] = 4;
  t.b->Recv(junk, AddrPort(Addr::V4(198, 51, 100, 66), 1));
  EXPECT_EQ(t.b->core.Endpoint(0), t.aAddr);
  // a's next packet arrives from another address (its NAT moved).
  t.a->SendIP(t.AtoB());
  Wire w = t.wire.back();
  t.wire.clear();
  t.b->Recv(w.data, moved);
  EXPECT_EQ(t.b->core.Endpoint(0), moved);
}

TEST(Core, WithoutRoamingTheEndpointStays) {
  Pair t;
  Config cb = t.configB({});
  cb.roam = false;
  t.b = std::make_unique<test::Node>(std::move(cb), t.bAddr, &t.now, &t.wire);
  Establish(t);
  t.a->SendIP(t.AtoB());
  Wire w = t.wire.back();
  t.wire.clear();
  t.b->Recv(w.data, AddrPort(Addr::V4(198, 51, 100, 9), 4444));
  EXPECT_EQ(t.b->delivered.size(), 2u);
  EXPECT_EQ(t.b->core.Endpoint(0), t.aAddr);
}

TEST(Core, PeerRestartedWithTheSameKeyIsAcceptedAndOldInitiationIsNot) {
  Pair t;
  Establish(t);
  std::vector<uint8_t> firstInit;
  for (const auto& d : t.a->sent)
    if (TypeOf(d) == MsgType::Initiation) firstInit = d;
  // A replayed initiation is refused (its timestamp is not newer).
  const auto before = t.b->core.Counters().badHandshakes;
  t.b->Recv(firstInit, t.aAddr);
  EXPECT_EQ(t.b->core.Counters().badHandshakes, before + 1);
  EXPECT_TRUE(t.wire.empty());
  // a restarts: a fresh core with the same key, a little later.
  t.Advance(3s);
  t.a = std::make_unique<test::Node>(t.configA({}, 0s, 99), t.aAddr, &t.now, &t.wire);
  t.a->SendIP(t.AtoB());
  t.Pump();
  EXPECT_EQ(t.b->delivered.size(), 2u);
  t.b->SendIP(t.BtoA());
  t.Pump();
  EXPECT_EQ(t.a->delivered.size(), 1u);
}

// Datagrams that must change nothing: each is built from a valid one.
TEST(Core, RefusesBadDatagrams) {
  Pair t;
  Establish(t);
  std::vector<uint8_t> init, transport;
  for (const auto& d : t.a->sent) {
    if (TypeOf(d) == MsgType::Initiation) init = d;
    if (TypeOf(d) == MsgType::Transport && d.size() > kKeepaliveSize) transport = d;
  }
  ASSERT_FALSE(init.empty());
  ASSERT_FALSE(transport.empty());
  // One more, held back: sealed with a counter b has not seen.
  t.a->SendIP(t.AtoB());
  const std::vector<uint8_t> fresh = t.wire.back().data;
  t.wire.clear();
  auto flip = [](std::vector<uint8_t> d, size_t i) {
    d.at(i) ^= 1;
    return d;
  };
  auto cut = [](std::vector<uint8_t> d, size_t n) {
    d.resize(n);
    return d;
  };
  auto counter = [](std::vector<uint8_t> d, uint64_t c) {
    PutLE64(d.data() + 8, c);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    uint64_t CoreStats::*counter;
  };
  const Case cases[] = {
      {"initiation with a bad mac1", flip(init, kInitiationMac1 + 3), &CoreStats::badMac1},
      {"initiation one byte short", cut(init, kInitiationSize - 1), &CoreStats::malformed},
      {"initiation one byte long", cut(init, kInitiationSize + 1), &CoreStats::malformed},
      {"initiation with a reserved byte set", flip(init, 2), &CoreStats::malformed},
      {"unknown message type", flip(init, 0) /* 1 -> 0 */, &CoreStats::malformed},
      {"transport with a bad tag", flip(fresh, fresh.size() - 1), &CoreStats::badAuth},
      {"transport with a changed byte", flip(fresh, kTransportHeader + 3), &CoreStats::badAuth},
      {"transport replayed", transport, &CoreStats::replayed},
      {"transport at the message limit", counter(transport, kRejectAfterMessages), &CoreStats::replayed},
      // Authenticates nothing, so the window must not move for it.
      {"transport from the far future", counter(fresh, 1000000), &CoreStats::badAuth},
      {"transport shorter than a keepalive", cut(transport, kKeepaliveSize - 1), &CoreStats::malformed},
      {"transport for an unknown session", flip(transport, 5), &CoreStats::noSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CoreStats before = t.b->core.Counters();
    const size_t delivered = t.b->delivered.size();
    t.b->Recv(c.d, t.aAddr);
    EXPECT_EQ(t.b->core.Counters().*c.counter, before.*c.counter + 1);
    EXPECT_EQ(t.b->delivered.size(), delivered);
    EXPECT_TRUE(t.wire.empty() || TypeOf(t.wire.back().data) == MsgType::Transport);
    t.wire.clear();
  }
  // Nothing of it burnt a counter or moved the window: the held-back
  // message still goes through, and so does the next.
  t.b->Recv(fresh, t.aAddr);
  EXPECT_EQ(t.b->delivered.size(), 2u);
  t.a->SendIP(t.AtoB());
  t.Pump();
  EXPECT_EQ(t.b->delivered.size(), 3u);
}

TEST(Core, RefusesPacketsFromAddressesThePeerMayNotUse) {
  Pair t;
  Establish(t);
  t.b->SendIP(test::IPv4Packet(Addr::V4(10, 0, 0, 9), Addr::V4(10, 0, 0, 1), 50));
  t.Pump();
  EXPECT_TRUE(t.a->delivered.empty());
  EXPECT_EQ(t.a->core.Counters().badSource, 1u);
}

TEST(Core, RefusesTruncatedInnerPackets) {
  Pair t;
  Establish(t);
  auto p = t.BtoA(100);
  p[2] = 0x10;  // claims 4096 bytes
  t.b->SendIP(p);
  t.Pump();
  EXPECT_TRUE(t.a->delivered.empty());
  EXPECT_EQ(t.a->core.Counters().malformed, 1u);
}

// Initiations from strangers who know b's public key (so mac1 is right):
// past the load threshold b answers with cookies and spends no DH on
// them, and a real peer still gets through with its cookie.
TEST(Core, HandshakeFloodGetsCookiesAndRealPeerStillConnects) {
  Pair t;
  const Remote bAsSeen = Remote::From(Local::From(test::KeyFrom(200)), PublicOf(test::KeyFrom(100)), {});
  auto flood = [&](int n) {
    for (int i = 0; i < n; ++i) {
      HandshakeState st;
      auto m = CreateInitiation(Local::From(test::KeyFrom(200)), bAsSeen, test::KeyFrom(static_cast<uint8_t>(i)),
                                Tai64n(t.wall), static_cast<uint32_t>(i + 1), st);
      InitiationBytes b = Marshal(*m);
      CookieJar jar;
      jar.AddMacs(b, kInitiationMac1, bAsSeen, t.now);
      const AddrPort from(Addr::V4(203, 0, 113, static_cast<uint8_t>(i % 250)), static_cast<uint16_t>(1000 + i));
      t.b->Recv(std::vector<uint8_t>(b.begin(), b.end()), from);
    }
  };
  flood(500);
  const CoreStats s = t.b->core.Counters();
  EXPECT_LE(s.handshakesConsumed, static_cast<uint64_t>(kUnderLoadAfter));
  EXPECT_EQ(s.cookiesSent + s.handshakesConsumed, 500u);
  EXPECT_EQ(CountType(t.b->sent, MsgType::Response), 0);  // the strangers are no peers
  std::erase_if(t.wire, [&](const Wire& w) { return w.to != t.aAddr && w.to != t.bAddr; });

  // The real peer arrives during the flood: a cookie first, then, on the
  // retry with mac2, a session.
  t.a->SendIP(t.AtoB());
  t.Pump();
  EXPECT_TRUE(t.b->delivered.empty());
  EXPECT_EQ(t.b->core.Counters().cookiesSent, s.cookiesSent + 1);
  for (int i = 0; i < 60; ++i) {
    flood(20);
    std::erase_if(t.wire, [&](const Wire& w) { return w.to != t.aAddr && w.to != t.bAddr; });
    t.now += 100ms;
    t.a->Tick();
    t.Pump();
  }
  EXPECT_EQ(t.b->delivered.size(), 1u);
  // The DH work stayed bounded: the threshold of each second, and the
  // flood's addresses never proved themselves.
  EXPECT_LE(t.b->core.Counters().handshakesConsumed, static_cast<uint64_t>(8 * kUnderLoadAfter));
}

}  // namespace
}  // namespace wux::wg
