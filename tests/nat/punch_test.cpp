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
  EXPECT_EQ(pickGlobalV6(usableTargets(cands))->String(), "[2001:db8::9]:50000");
  EXPECT_FALSE(pickGlobalV6({MustParseAddrPort("[fd00::1]:1"), MustParseAddrPort("[fe80::1]:1"),
                             MustParseAddrPort("10.0.0.2:1")}));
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

struct PunchMachine {
  std::vector<Wire> sent;
  TimePoint t0 = TimePoint() + std::chrono::hours(1);
  Puncher p;
  explicit PunchMachine(std::vector<AddrPort> targets)
      : p(std::move(targets), kOwn, [this](Bytes d, const AddrPort& to) { sent.push_back({to, Buf(d.begin(), d.end())}); }) {}
  std::vector<Wire> take() { return std::exchange(sent, {}); }
};

Buf v1(uint8_t kind, const probeNonce& n) {
  auto a = encodeProbe(kind, n);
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

}  // namespace
}  // namespace wux::nat
