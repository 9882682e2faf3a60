// Punch datagrams, target selection and the punch as a state machine, fed
// with time and datagrams by the test.
#include "nat/punch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace wux::nat {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

Candidate srflx(const AddrPort& ap) { return {ap, CandidateSrflx}; }

TEST(ProbeCodec, EncodesAndDecodes) {
  probeNonce n{1, 2, 3, 4, 5, 6, 7, 8};
  auto probe = encodeProbe(kProbeKind, n);
  EXPECT_EQ(Buf(probe.begin(), probe.end()), (Buf{'W', 'U', 'X', 'P', 1, 1, 1, 2, 3, 4, 5, 6, 7, 8}));
  auto answer = encodeProbe(kAnswerKind, n);
  EXPECT_EQ(Buf(answer.begin(), answer.end()), (Buf{'W', 'U', 'X', 'P', 1, 2, 1, 2, 3, 4, 5, 6, 7, 8}));
  auto d = decodeProbe(answer);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, kAnswerKind);
  EXPECT_EQ(d->nonce, n);

  Buf good(probe.begin(), probe.end());
  auto with = [&](size_t i, uint8_t v) {
    Buf b = good;
    b[i] = v;
    return b;
  };
  Buf longer = good;
  longer.push_back(0);
  for (const Buf& bad : {longer, Buf(good.begin(), good.end() - 1), with(0, 'X'), with(4, 2), with(5, 3), with(5, 0)}) {
    EXPECT_FALSE(decodeProbe(bad));
  }
  auto a = newProbeNonce(), b = newProbeNonce();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(PunchTargets, KeepsReachableAddressesOnce) {
  std::vector<Candidate> cands;
  for (const char* s : {"0.0.0.0:5000", "224.0.0.1:5000", "198.51.100.4:0", "[::]:5000", "[ff02::1]:5000",
                        "239.1.2.3:5000", "127.0.0.1:5000", "169.254.1.1:5000", "10.0.0.2:5000",
                        "[::ffff:10.0.0.2]:5000", "[2001:db8::9]:50000"}) {
    cands.push_back(srflx(MustParseAddrPort(s)));
  }
  cands.push_back({AddrPort(), CandidateHost});
  std::vector<std::string> got;
  for (const auto& t : usableTargets(cands)) got.push_back(t.String());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1:5000", "169.254.1.1:5000", "10.0.0.2:5000", "[2001:db8::9]:50000"}));
}


TEST(ProbeCodecV2, EncodesAMACOfTheFieldsAndTheSendersRole) {
  ProbeKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  const probeNonce n{1, 2, 3, 4, 5, 6, 7, 8};
  // HMAC-SHA-256(key, "WUXP" 2 1 nonce 'C'), first 16 bytes, computed elsewhere.
  const Buf wantMAC{0x17, 0x3b, 0x48, 0x71, 0x16, 0x61, 0xe4, 0x3b, 0x1a, 0xe1, 0x55, 0x8d, 0x61, 0x31, 0x9f, 0x4e};
  auto probe = encodeProbeV2(kProbeKind, n, key, ProbeRole::Client);
  EXPECT_EQ(Buf(probe.begin(), probe.begin() + 14), (Buf{'W', 'U', 'X', 'P', 2, 1, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Buf(probe.begin() + 14, probe.end()), wantMAC);
  auto answer = encodeProbeV2(kAnswerKind, n, key, ProbeRole::Provider);
  EXPECT_EQ(Buf(answer.begin() + 14, answer.end()),
            (Buf{0x42, 0xec, 0xb7, 0xf3, 0x34, 0x30, 0xcf, 0x91, 0x6f, 0x82, 0x6e, 0xd4, 0x9c, 0xff, 0x16, 0x3e}));

  auto d = decodeProbeV2(probe);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, kProbeKind);
  EXPECT_EQ(d->nonce, n);
  EXPECT_TRUE(verifyProbeV2(*d, key, ProbeRole::Client));
  EXPECT_FALSE(verifyProbeV2(*d, key, ProbeRole::Provider));  // reflected back at its sender
  ProbeKey other = key;
  other[0] ^= 1;
  EXPECT_FALSE(verifyProbeV2(*d, other, ProbeRole::Client));
  // Every changed byte of the covered fields breaks the MAC.
  for (size_t i = 6; i < probe.size(); ++i) {
    Buf b(probe.begin(), probe.end());
    b[i] ^= 0x40;
    auto bad = decodeProbeV2(b);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(verifyProbeV2(*bad, key, ProbeRole::Client)) << i;
  }
  // The form: exactly 30 bytes, magic, version 2, kind 1 or 2. Each version
  // refuses the other.
  Buf good(probe.begin(), probe.end());
  auto with = [&](size_t i, uint8_t v) {
    Buf b = good;
    b[i] = v;
    return b;
  };
  for (const Buf& bad : {Buf(good.begin(), good.end() - 1), with(0, 'X'), with(4, 1), with(5, 3)}) {
    EXPECT_FALSE(decodeProbeV2(bad));
  }
  EXPECT_FALSE(decodeProbe(good));
  auto v1 = encodeProbe(kProbeKind, n);
  EXPECT_FALSE(decodeProbeV2(v1));
  EXPECT_TRUE(isPunchDatagram(v1));
  EXPECT_TRUE(isPunchDatagram(good));
  EXPECT_FALSE(isPunchDatagram(Buf{'W', 'U', 'X'}));
}

// ---- the state machine ----

struct Wire {
  AddrPort to;
  Buf data;
};

const AddrPort kT1 = MustParseAddrPort("198.51.100.1:4000");
const AddrPort kPeer = MustParseAddrPort("198.51.100.7:5000");
const probeNonce kOwn{1, 1, 1, 1, 1, 1, 1, 1};
const probeNonce kTheirs{2, 2, 2, 2, 2, 2, 2, 2};

ProbeKey testKey() {
  ProbeKey k{};
  k.fill(0x5a);
  return k;
}

struct PunchMachine {
  std::vector<Wire> sent;
  TimePoint t0 = TimePoint() + std::chrono::hours(1);
  Puncher p;
  explicit PunchMachine(std::vector<AddrPort> targets, std::optional<ProbeAuth> auth = std::nullopt)
      : p(std::move(targets), kOwn, [this](Bytes d, const AddrPort& to) { sent.push_back({to, Buf(d.begin(), d.end())}); },
          auth) {}
  std::vector<Wire> take() { return std::exchange(sent, {}); }
};

Buf v1(uint8_t kind, const probeNonce& n) {
  auto a = encodeProbe(kind, n);
  return Buf(a.begin(), a.end());
}
Buf v2(uint8_t kind, const probeNonce& n, ProbeRole sender, const ProbeKey& key = testKey()) {
  auto a = encodeProbeV2(kind, n, key, sender);
  return Buf(a.begin(), a.end());
}

TEST(Puncher, PassesEvery200msAndAnswersEveryProberInEachPass) {
  PunchMachine m({kT1});
  m.p.Start(m.t0);
  auto first = m.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].to, kT1);
  EXPECT_EQ(first[0].data, v1(kProbeKind, kOwn));
  EXPECT_EQ(*m.p.NextWake(), m.t0 + kPunchPass);

  // A probe from an address we were not told: probed at once and answered.
  EXPECT_TRUE(m.p.Receive(kPeer, v1(kProbeKind, kTheirs), m.t0 + 50ms));
  auto now = m.take();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].to, kPeer);
  EXPECT_EQ(now[0].data, v1(kProbeKind, kOwn));
  EXPECT_EQ(now[1].data, v1(kAnswerKind, kTheirs));
  // Our own probe coming back, a foreign answer: nothing.
  EXPECT_TRUE(m.p.Receive(kPeer, v1(kProbeKind, kOwn), m.t0 + 60ms));
  EXPECT_TRUE(m.p.Receive(kPeer, v1(kAnswerKind, kTheirs), m.t0 + 60ms));
  EXPECT_FALSE(m.p.Receive(kPeer, Buf{1, 2, 3}, m.t0 + 60ms));  // not a punch datagram
  EXPECT_TRUE(m.take().empty());
  EXPECT_FALSE(m.p.Confirmed());

  m.p.Advance(m.t0 + kPunchPass);
  auto pass = m.take();
  ASSERT_EQ(pass.size(), 3u);  // both targets, and the answer again
  EXPECT_EQ(pass[2].to, kPeer);
  EXPECT_EQ(pass[2].data, v1(kAnswerKind, kTheirs));
  EXPECT_EQ(m.p.Targets(), 2u);
  EXPECT_EQ(m.p.ProbedBy(), 1u);
}

TEST(Puncher, TheFirstAnswerConfirmsAndTheMachineLingers300ms) {
  PunchMachine m({kT1, kPeer});
  m.p.Start(m.t0);
  EXPECT_TRUE(m.p.Receive(kPeer, v1(kAnswerKind, kOwn), m.t0 + 250ms));
  EXPECT_EQ(m.p.Confirmed(), kPeer);
  EXPECT_FALSE(m.p.Done());
  EXPECT_TRUE(m.p.Receive(kT1, v1(kAnswerKind, kOwn), m.t0 + 260ms));  // a second one changes nothing
  EXPECT_EQ(m.p.Confirmed(), kPeer);
  // Passes go on during the linger; it ends 300 ms after the answer.
  std::vector<TimePoint> wakes;
  while (auto at = m.p.NextWake()) {
    wakes.push_back(*at);
    m.p.Advance(*at);
  }
  EXPECT_EQ(wakes, (std::vector<TimePoint>{m.t0 + 200ms, m.t0 + 400ms, m.t0 + 550ms}));
  EXPECT_TRUE(m.p.Done());
}

TEST(Puncher, WithAProbeKeyOnlyProvenProbesCountAndEachIsAnsweredOnce) {
  PunchMachine m({kT1}, ProbeAuth{testKey(), ProbeRole::Provider});
  m.p.Start(m.t0);
  auto first = m.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].data, v2(kProbeKind, kOwn, ProbeRole::Provider));

  const auto stranger = MustParseAddrPort("203.0.113.66:6000");
  const auto t = m.t0 + 10ms;
  // Ignored: version 1, a wrong key, our own probe reflected, a peer's
  // answer to our nonce under the wrong key.
  EXPECT_TRUE(m.p.Receive(stranger, v1(kProbeKind, kTheirs), t));
  EXPECT_TRUE(m.p.Receive(stranger, v1(kAnswerKind, kOwn), t));
  EXPECT_TRUE(m.p.Receive(stranger, v2(kProbeKind, kTheirs, ProbeRole::Client, ProbeKey{}), t));
  EXPECT_TRUE(m.p.Receive(stranger, v2(kProbeKind, kOwn, ProbeRole::Provider), t));
  EXPECT_TRUE(m.p.Receive(stranger, v2(kProbeKind, kTheirs, ProbeRole::Provider), t));
  EXPECT_TRUE(m.p.Receive(stranger, v2(kAnswerKind, kOwn, ProbeRole::Client, ProbeKey{}), t));
  EXPECT_TRUE(m.take().empty());
  EXPECT_EQ(m.p.Targets(), 1u);
  EXPECT_FALSE(m.p.Confirmed());

  // The peer's proven probe: learned, probed, answered once.
  EXPECT_TRUE(m.p.Receive(kPeer, v2(kProbeKind, kTheirs, ProbeRole::Client), t));
  auto now = m.take();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].data, v2(kProbeKind, kOwn, ProbeRole::Provider));
  EXPECT_EQ(now[1].data, v2(kAnswerKind, kTheirs, ProbeRole::Provider));
  m.p.Advance(m.t0 + kPunchPass);
  auto pass = m.take();
  ASSERT_EQ(pass.size(), 2u);  // probes only: no answers in passes
  for (const auto& w : pass) EXPECT_EQ(w.data, v2(kProbeKind, kOwn, ProbeRole::Provider));

  EXPECT_TRUE(m.p.Receive(kPeer, v2(kAnswerKind, kOwn, ProbeRole::Client), m.t0 + 300ms));
  EXPECT_EQ(m.p.Confirmed(), kPeer);
  EXPECT_EQ(m.p.ProbedBy(), 1u);
}

TEST(Puncher, AFloodOfProbesDrawsAtMostOneAnswerEachAndTargetsStayCapped) {
  std::vector<AddrPort> many;
  for (int i = 0; i < 40; ++i) many.push_back(AddrPort(MustParseAddr("198.51.100.1"), static_cast<uint16_t>(4000 + i)));
  PunchMachine m(many, ProbeAuth{testKey(), ProbeRole::Client});
  m.p.Start(m.t0);
  EXPECT_EQ(m.p.Targets(), kMaxPunchTargets);
  m.take();
  // 200 ports each send a replayed valid probe and a forged one, over ten passes.
  size_t answers = 0, probesIn = 0;
  for (int round = 0; round < 10; ++round) {
    const auto t = m.t0 + round * kPunchPass + 1ms;
    for (int port = 0; port < 200; ++port) {
      AddrPort from(MustParseAddr("203.0.113.9"), static_cast<uint16_t>(10000 + port));
      m.p.Receive(from, v2(kProbeKind, kTheirs, ProbeRole::Provider), t);
      m.p.Receive(from, v2(kProbeKind, kTheirs, ProbeRole::Provider, ProbeKey{}), t);
      probesIn += 2;
    }
    m.p.Advance(t + kPunchPass);
    for (const auto& w : m.take()) answers += w.data[5] == kAnswerKind;
  }
  EXPECT_EQ(answers, probesIn / 2);  // one per valid probe, none to forged ones
  EXPECT_EQ(m.p.Targets(), kMaxPunchTargets);
}

}  // namespace
}  // namespace wux::nat
