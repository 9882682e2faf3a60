// The punch with relay fallback against a scripted peer: time is passed in,
// the peer answers the probes of the legs it can be reached on.
#include "path/meet.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace wux::path {
namespace {

using namespace std::chrono_literals;

const AddrPort kDirect = MustParseAddrPort("198.51.100.7:40000");
const AddrPort kPeerRelay = MustParseAddrPort("203.0.113.6:49200");
const AddrPort kThirdParty = MustParseAddrPort("192.0.2.50:9999");

nat::ProbeAuth auth(nat::ProbeRole role) {
  nat::ProbeAuth a;
  a.Key.fill(7);
  a.Role = role;
  return a;
}

struct Sent {
  Leg leg;
  std::vector<uint8_t> d;
  AddrPort to;
};

class MeetTest : public ::testing::Test {
 protected:
  MeetTest() : meet_({kDirect}, auth(nat::ProbeRole::Client), [this](Leg l, Bytes d, const AddrPort& to) {
                 sent_.push_back({l, {d.begin(), d.end()}, to});
               }) {}

  // Runs the machine from its start to `until` in 10 ms steps; at each
  // step the peer answers every probe sent to an address it answers on.
  void runUntil(Duration until, const std::vector<std::pair<Leg, AddrPort>>& answersOn,
                std::optional<Duration> answersFrom = std::nullopt) {
    for (; now_ <= t0_ + until && !meet_.Done(); now_ += 10ms) {
      meet_.Advance(now_);
      auto batch = std::move(sent_);
      sent_.clear();
      for (const Sent& s : batch) {
        all_.push_back(s);
        if (answersFrom && now_ < t0_ + *answersFrom) continue;
        auto p = nat::decodeProbeV2(s.d);
        if (!p || p->kind != nat::kProbeKind) continue;
        for (const auto& [leg, addr] : answersOn) {
          if (leg != s.leg || addr != s.to) continue;
          auto a = nat::encodeProbeV2(nat::kAnswerKind, p->nonce, auth(nat::ProbeRole::Provider).Key,
                                      nat::ProbeRole::Provider);
          if (leg == Leg::RelayOwn) {
            meet_.ReceiveRelayed(s.to, a, now_);
          } else {
            meet_.Receive(s.to, a, now_);
          }
        }
      }
    }
  }

  // Whether anything went to `to` on that leg so far.
  bool sentTo(Leg leg, const AddrPort& to) const {
    for (const Sent& s : all_)
      if (s.leg == leg && s.to == to) return true;
    return false;
  }

  TimePoint t0_ = TimePoint{} + 1h;
  TimePoint now_ = t0_;
  std::vector<Sent> sent_, all_;
  Meet meet_;
};

TEST_F(MeetTest, ADirectAnswerWinsAndTheRelayLegsNeverStart) {
  meet_.Start(now_);
  meet_.SetPeerRelays({kPeerRelay}, now_);
  meet_.EnableOwnRelay(now_);
  runUntil(3s, {{Leg::Direct, kDirect}, {Leg::RelayPeer, kPeerRelay}});
  ASSERT_TRUE(meet_.Done());
  EXPECT_EQ(meet_.Chosen(), (Path{Leg::Direct, kDirect}));
  EXPECT_FALSE(sentTo(Leg::RelayPeer, kPeerRelay));
  EXPECT_FALSE(sentTo(Leg::RelayOwn, kDirect));
}

TEST_F(MeetTest, RelayLegsWaitForTheHeadStart) {
  meet_.Start(now_);
  meet_.SetPeerRelays({kPeerRelay}, now_);
  meet_.EnableOwnRelay(now_);
  runUntil(990ms, {});
  EXPECT_TRUE(sentTo(Leg::Direct, kDirect));
  EXPECT_FALSE(sentTo(Leg::RelayPeer, kPeerRelay));
  EXPECT_FALSE(sentTo(Leg::RelayOwn, kDirect));
  runUntil(1500ms, {});
  EXPECT_TRUE(sentTo(Leg::RelayPeer, kPeerRelay));
  EXPECT_TRUE(sentTo(Leg::RelayOwn, kDirect));
  EXPECT_FALSE(meet_.Done());
}

TEST_F(MeetTest, ARelayedAnswerIsChosenUnlessADirectOneComesWithinTheGrace) {
  struct Case {
    const char* name;
    Leg relayLeg;
    Duration directFrom;  // when the peer starts answering directly
    Leg want;
  };
  const std::vector<Case> cases = {
      {"peer's relay, no direct answer", Leg::RelayPeer, 60s, Leg::RelayPeer},
      {"own relay, no direct answer", Leg::RelayOwn, 60s, Leg::RelayOwn},
      {"peer's relay, direct within the grace", Leg::RelayPeer, 1300ms, Leg::Direct},
      {"peer's relay, direct after the grace", Leg::RelayPeer, 1800ms, Leg::RelayPeer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meet m({kDirect}, auth(nat::ProbeRole::Client), [&](Leg l, Bytes d, const AddrPort& to) {
      sent_.push_back({l, {d.begin(), d.end()}, to});
    });
    TimePoint now = t0_;
    m.Start(now);
    m.SetPeerRelays({kPeerRelay}, now);
    m.EnableOwnRelay(now);
    const AddrPort relayAddr = c.relayLeg == Leg::RelayOwn ? kDirect : kPeerRelay;
    for (; now <= t0_ + 5s && !m.Done(); now += 10ms) {
      m.Advance(now);
      auto batch = std::move(sent_);
      sent_.clear();
      for (const Sent& s : batch) {
        auto p = nat::decodeProbeV2(s.d);
        if (!p || p->kind != nat::kProbeKind) continue;
        const bool relayAnswers = s.leg == c.relayLeg && s.to == relayAddr;
        const bool directAnswers = s.leg == Leg::Direct && s.to == kDirect && now >= t0_ + c.directFrom;
        if (!relayAnswers && !directAnswers) continue;
        auto a = nat::encodeProbeV2(nat::kAnswerKind, p->nonce, auth(nat::ProbeRole::Provider).Key,
                                    nat::ProbeRole::Provider);
        if (s.leg == Leg::RelayOwn) {
          m.ReceiveRelayed(s.to, a, now);
        } else {
          m.Receive(s.to, a, now);
        }
      }
    }
    ASSERT_TRUE(m.Done());
    ASSERT_TRUE(m.Chosen());
    EXPECT_EQ(m.Chosen()->leg, c.want);
    EXPECT_EQ(m.Chosen()->peer, c.want == Leg::Direct ? kDirect : relayAddr);
  }
}

// When both relays answer, both sides go through the provider's
// allocation: the provider on its own leg, the client to its relay.
TEST(Meet, BothSidesPreferTheProvidersAllocation) {
  for (auto role : {nat::ProbeRole::Client, nat::ProbeRole::Provider}) {
    SCOPED_TRACE(role == nat::ProbeRole::Client ? "client" : "provider");
    const auto peerRole = role == nat::ProbeRole::Client ? nat::ProbeRole::Provider : nat::ProbeRole::Client;
    std::vector<Sent> sent;
    Meet m({kDirect}, auth(role), [&](Leg l, Bytes d, const AddrPort& to) { sent.push_back({l, {d.begin(), d.end()}, to}); });
    TimePoint now = TimePoint{} + 1h;
    m.Start(now);
    m.SetPeerRelays({kPeerRelay}, now);
    m.EnableOwnRelay(now);
    for (int i = 0; i < 500 && !m.Done(); ++i, now += 10ms) {
      m.Advance(now);
      auto batch = std::move(sent);
      sent.clear();
      for (const Sent& s : batch) {
        auto p = nat::decodeProbeV2(s.d);
        if (!p || p->kind != nat::kProbeKind || (s.leg == Leg::Direct && s.to == kDirect)) continue;
        auto a = nat::encodeProbeV2(nat::kAnswerKind, p->nonce, auth(peerRole).Key, peerRole);
        if (s.leg == Leg::RelayOwn) {
          m.ReceiveRelayed(s.to, a, now);
        } else {
          m.Receive(s.to, a, now);
        }
      }
    }
    ASSERT_TRUE(m.Chosen());
    EXPECT_EQ(m.Chosen()->leg, role == nat::ProbeRole::Provider ? Leg::RelayOwn : Leg::RelayPeer);
    EXPECT_EQ(m.Answered().size(), 2u);
  }
}

TEST_F(MeetTest, AnAddressThatNeverAnsweredIsNeverChosen) {
  meet_.Start(now_);
  meet_.SetPeerRelays({kThirdParty}, now_);
  // The third party is probed but answers nothing; a forged answer (wrong
  // key) and our own probe reflected back do not count.
  runUntil(3s, {});
  EXPECT_TRUE(sentTo(Leg::RelayPeer, kThirdParty));
  nat::ProbeAuth wrong = auth(nat::ProbeRole::Provider);
  wrong.Key.fill(9);
  auto p = nat::decodeProbeV2(all_.back().d);
  ASSERT_TRUE(p);
  auto forged = nat::encodeProbeV2(nat::kAnswerKind, p->nonce, wrong.Key, nat::ProbeRole::Provider);
  meet_.Receive(kThirdParty, forged, now_);
  meet_.Receive(kThirdParty, all_.back().d, now_);
  runUntil(6s, {});
  EXPECT_FALSE(meet_.Done());
  EXPECT_FALSE(meet_.Chosen());
  EXPECT_TRUE(meet_.Answered().empty());
}

TEST_F(MeetTest, APeerProbingThroughOurAllocationStartsOurOwnLeg) {
  meet_.Start(now_);
  auto probe = nat::encodeProbeV2(nat::kProbeKind, nat::probeNonce{1, 2, 3}, auth(nat::ProbeRole::Provider).Key,
                                  nat::ProbeRole::Provider);
  EXPECT_TRUE(meet_.ReceiveRelayed(kDirect, probe, now_));
  bool answered = false;
  for (const Sent& s : sent_) {
    auto d = nat::decodeProbeV2(s.d);
    if (d && d->kind == nat::kAnswerKind && s.leg == Leg::RelayOwn && s.to == kDirect) answered = true;
  }
  EXPECT_TRUE(answered) << "the answer goes back through the allocation";
}

}  // namespace
}  // namespace wux::path
