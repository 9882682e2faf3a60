// The allocation state machine against a scripted server: the answers of
// a table of faults, refreshes over hours of passed-in time, credentials
// that stop working, the data path, and release. Every case ends with the
// server holding no allocation unless the case keeps one on purpose.
#include "nat/turn.hpp"

#include <gtest/gtest.h>

#include "turn_fake.hpp"

namespace wux::nat {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::FakeTurn;
using Buf = std::vector<uint8_t>;

const std::string kUser = "1700000000:wux";
const std::string kPass = "right";
const AddrPort kPeer = MustParseAddrPort("198.51.100.9:5000");
const AddrPort kOtherPeer = MustParseAddrPort("192.0.2.44:6000");

Bytes bytes(const std::string& s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
std::string text(Bytes b) { return std::string(b.begin(), b.end()); }

// The client and the server wired together, with a clock that only moves
// when the test (or the client's own timeouts) move it.
struct Rig {
  FakeTurn server;
  TurnClient client;
  TimePoint now = TimePoint() + 1000h;
  std::vector<TurnEvent> events;
  int datagrams = 0;  // sent by the client
  std::vector<Error> dropped;

  explicit Rig(const std::string& pass = kPass) : client(FakeTurn::kAddr, {kUser, pass}) {
    server.Accept(kUser, kPass);
  }

  void pump() {
    for (int round = 0; round < 100; ++round) {
      auto d = client.PollTransmit();
      if (!d) break;
      ++datagrams;
      for (const auto& answer : server.Handle(now, *d)) {
        auto r = client.HandleDatagram(now, answer);
        if (!r) dropped.push_back(r.error());
      }
    }
    while (auto e = client.PollEvent()) events.push_back(*e);
  }
  // Runs the client's timers until `until` (or until it has none left).
  void runUntil(TimePoint until) {
    pump();
    for (int i = 0; i < 100000; ++i) {
      auto next = client.PollTimeout();
      if (!next || *next > until) break;
      now = std::max(now, *next);
      client.HandleTimeout(now);
      pump();
    }
    now = std::max(now, until);
  }
  void runFor(Duration d) { runUntil(now + d); }
  void start() {
    ASSERT_FALSE(client.Start(now));
    runFor(1s);
  }
  bool saw(TurnEventType t) const {
    return std::any_of(events.begin(), events.end(), [&](const TurnEvent& e) { return e.Type == t; });
  }
  const TurnEvent* last(TurnEventType t) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->Type == t) return &*it;
    }
    return nullptr;
  }
  void release() {
    client.Release(now);
    runFor(10s);
    ASSERT_EQ(client.State(), TurnState::Released);
    EXPECT_FALSE(server.Allocated(now)) << "the server still holds the allocation";
  }
};

TEST(TurnClient, AllocatesAnswersFaultsAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::vector<Answer> script;
    Answer then = Answer::Normal;
    std::string pass = kPass;
    std::string want;  // "" = allocated, else the Failed event's text
    const Kind* kind = nullptr;
    int allocates = -1;  // Allocate requests the server saw, when it matters
  };
  const std::string refused = "wux: TURN 服务器拒绝了分配: ";
  const std::string silent = "wux: TURN 服务器没有回应: 203.0.113.6:3478";
  std::vector<Case> cases = {
      {"challenge then success", {}, Answer::Normal, kPass, "", nullptr, 2},
      {"one stale nonce", {Answer::Normal, Answer::Stale}, Answer::Normal, kPass, "", nullptr, 3},
      {"stale nonce forever", {Answer::Normal}, Answer::Stale, kPass, refused + "438 Stale Nonce", &ErrTurnRefused, 5},
      {"credentials refused", {}, Answer::Normal, "wrong", "wux: TURN 服务器不接受凭据: 401 Unauthorized",
       &ErrTurnCredentials, 2},
      {"challenge without realm", {Answer::NoRealm}, Answer::Normal, kPass,
       "wux: TURN 服务器不接受凭据: 401 Unauthorized(应答里没有 REALM 或 NONCE)", &ErrTurnCredentials, 1},
      {"403", {Answer::Normal, Answer::Err403}, Answer::Normal, kPass, refused + "403 Forbidden", &ErrTurnRefused},
      {"437", {Answer::Normal, Answer::Err437}, Answer::Normal, kPass, refused + "437 Allocation Mismatch", &ErrTurnRefused},
      {"486 quota", {Answer::Normal, Answer::Err486}, Answer::Normal, kPass, refused + "486 Allocation Quota Reached",
       &ErrTurnRefused},
      {"508", {Answer::Normal, Answer::Err508}, Answer::Normal, kPass, refused + "508 Insufficient Capacity",
       &ErrTurnRefused},
      // 0, 0.5, 1.5, 3.5, 5.5 and 7.5 s; given up at 8 s.
      {"silence", {}, Answer::Silent, kPass, silent, &ErrTurnNoAnswer, 6},
      {"silence after the challenge", {Answer::Normal}, Answer::Silent, kPass, silent, &ErrTurnNoAnswer},
      {"only truncated answers", {}, Answer::Truncated, kPass, silent, &ErrTurnNoAnswer},
      {"only oversized answers", {}, Answer::Oversized, kPass, silent, &ErrTurnNoAnswer},
      {"a truncated answer, then the retransmission's", {Answer::Normal, Answer::Truncated}, Answer::Normal, kPass, ""},
      {"an oversized answer, then the retransmission's", {Answer::Normal, Answer::Oversized}, Answer::Normal, kPass, ""},
      {"an unsigned success, then a signed one", {Answer::Normal, Answer::Unsigned}, Answer::Normal, kPass, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.pass);
    rig.server.Script(c.script, c.then);
    rig.start();
    rig.runFor(30s);
    if (c.allocates >= 0) {
      EXPECT_EQ(rig.server.Requests(kTurnAllocate), c.allocates);
    }
    if (c.want.empty()) {
      ASSERT_EQ(rig.client.State(), TurnState::Allocated);
      const TurnEvent* ev = rig.last(TurnEventType::Allocated);
      ASSERT_NE(ev, nullptr);
      EXPECT_EQ(ev->Relayed, rig.server.Relayed());
      EXPECT_EQ(ev->Mapped, FakeTurn::kClient);
      EXPECT_EQ(ev->Lifetime, Duration(600s));
      rig.release();
      continue;
    }
    ASSERT_EQ(rig.client.State(), TurnState::Failed);
    const TurnEvent* ev = rig.last(TurnEventType::Failed);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Err.text(), c.want);
    EXPECT_TRUE(Is(ev->Err, *c.kind));
    EXPECT_FALSE(rig.client.PollTimeout());
    EXPECT_FALSE(rig.server.Allocated(rig.now));
  }
}

TEST(TurnClient, KeepsAllocationPermissionAndChannelAliveOnlyWhileInUse) {
  Rig rig;
  rig.start();
  ASSERT_EQ(rig.client.State(), TurnState::Allocated);
  ASSERT_FALSE(rig.client.Permit(rig.now, kOtherPeer.addr()));
  ASSERT_FALSE(rig.client.Bind(rig.now, kPeer));
  rig.runFor(1s);
  EXPECT_TRUE(rig.saw(TurnEventType::Permitted));
  ASSERT_TRUE(rig.saw(TurnEventType::ChannelBound));
  EXPECT_EQ(rig.client.ChannelOf(kPeer), std::optional<uint16_t>(0x4000));

  // Three hours: the server's 600 s allocation, 300 s permissions and
  // 600 s channel must never lapse.
  for (int i = 0; i < 3 * 60; ++i) {
    rig.runFor(60s);
    ASSERT_TRUE(rig.server.Allocated(rig.now)) << "minute " << i;
    ASSERT_TRUE(rig.server.Permitted(rig.now, kOtherPeer.addr())) << "minute " << i;
    ASSERT_TRUE(rig.server.Bound(rig.now, kPeer)) << "minute " << i;
  }
  EXPECT_GE(rig.server.Requests(kTurnRefresh), 3 * 60 / 9);
  EXPECT_TRUE(rig.saw(TurnEventType::Refreshed));
  EXPECT_FALSE(rig.saw(TurnEventType::PeerRefused));

  // Forgotten peers lapse on the server; the allocation does not.
  rig.client.Forget(kOtherPeer.addr());
  rig.runFor(11min);
  EXPECT_FALSE(rig.server.Permitted(rig.now, kOtherPeer.addr()));
  EXPECT_TRUE(rig.server.Bound(rig.now, kPeer));
  rig.client.Forget(kPeer.addr());
  rig.runFor(11min);
  EXPECT_FALSE(rig.server.Bound(rig.now, kPeer));
  EXPECT_TRUE(rig.server.Allocated(rig.now));
  EXPECT_EQ(rig.client.State(), TurnState::Allocated);
  rig.release();
}

TEST(TurnClient, WrapsAndUnwrapsTunnelDatagrams) {
  Rig rig;
  Buf out;
  EXPECT_TRUE(Is(rig.client.Wrap(kPeer, bytes("x"), out), ErrTurnNotReady));
  rig.start();
  EXPECT_TRUE(Is(rig.client.Wrap(kPeer, bytes("x"), out), ErrTurnNoPermission));

  // Permitted but not bound: a Send indication, 36 bytes more.
  ASSERT_FALSE(rig.client.Permit(rig.now, kPeer.addr()));
  rig.runFor(1s);
  ASSERT_FALSE(rig.client.Wrap(kPeer, bytes("hello"), out));
  EXPECT_EQ(out.size(), 5u + 36u + 3u);  // and the DATA attribute's padding
  rig.server.Handle(rig.now, out);
  // Learning the peer's port from its first Data indication.
  auto in = rig.server.FromPeer(rig.now, kPeer, bytes("hi there"));
  auto got = rig.client.HandleDatagram(rig.now, in);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Peer, kPeer);
  EXPECT_EQ(text((*got)->Payload), "hi there");

  // Bound: ChannelData both ways, padded ones accepted.
  ASSERT_FALSE(rig.client.Bind(rig.now, (*got)->Peer));
  rig.runFor(1s);
  ASSERT_FALSE(rig.client.Wrap(kPeer, bytes("hello"), out));
  EXPECT_EQ(out.size(), 5u + 4u);
  rig.server.Handle(rig.now, out);
  ASSERT_EQ(rig.server.Sent().size(), 2u);
  EXPECT_FALSE(rig.server.Sent()[0].viaChannel);
  EXPECT_TRUE(rig.server.Sent()[1].viaChannel);
  EXPECT_EQ(rig.server.Sent()[1].peer, kPeer);
  EXPECT_EQ(Buf(rig.server.Sent()[1].payload), Buf({'h', 'e', 'l', 'l', 'o'}));
  in = rig.server.FromPeer(rig.now, kPeer, bytes("abcde"));
  ASSERT_EQ(in.size(), 12u);
  got = rig.client.HandleDatagram(rig.now, in);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(text((*got)->Payload), "abcde");

  // What must be dropped.
  struct Case {
    const char* name;
    Buf datagram;
    const Kind* kind;
  };
  Buf truncated = in;
  truncated.resize(6);
  Buf otherChannel = in;
  otherChannel[1] = 0x07;
  TurnTxID id{1};
  std::vector<Case> cases = {
      {"truncated ChannelData", truncated, &ErrTurnMalformed},
      {"unbound channel", otherChannel, &ErrTurnStray},
      {"Data from an IP without permission", rig.server.FromPeer(rig.now, kOtherPeer, bytes("x")), &ErrTurnStray},
      {"answer to nothing", TurnEncoder(kTurnRefresh, TurnClass::Success, id).Finish(), &ErrTurnStray},
      {"a request", TurnEncoder(kTurnAllocate, TurnClass::Request, id).Finish(), &ErrTurnStray},
      {"empty", Buf{}, &ErrTurnMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rig.client.HandleDatagram(rig.now, c.datagram);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.kind)) << r.error().text();
  }
  EXPECT_EQ(rig.client.State(), TurnState::Allocated);

  // IPv6 peers cannot be reached from an IPv4 relay.
  Error e = rig.client.Permit(rig.now, MustParseAddr("2001:db8::1"));
  EXPECT_TRUE(Is(e, ErrTurnPeerRefused));
  rig.release();
}

TEST(TurnClient, RefusedOrSilentPeersAreDroppedAndTheAllocationStays) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
  };
  std::vector<Case> cases = {
      {"403", Answer::Err403, "wux: TURN 服务器拒绝了对端地址: 198.51.100.9: 403 Forbidden"},
      {"silence", Answer::Silent, "wux: TURN 服务器没有回应: 203.0.113.6:3478"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start();
    rig.server.Script({}, c.answer);
    ASSERT_FALSE(rig.client.Permit(rig.now, kPeer.addr()));
    rig.runFor(20s);
    const TurnEvent* ev = rig.last(TurnEventType::PeerRefused);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->PeerIP, kPeer.addr());
    EXPECT_EQ(ev->Err.text(), c.want);
    Buf out;
    EXPECT_TRUE(Is(rig.client.Wrap(kPeer, bytes("x"), out), ErrTurnNoPermission));
    EXPECT_EQ(rig.client.State(), TurnState::Allocated);
    rig.server.Script({});
    rig.release();
  }
}

TEST(TurnClient, RefreshFailuresEndTheAllocation) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
    const Kind* kind;
  };
  std::vector<Case> cases = {
      {"437", Answer::Err437, "wux: TURN 分配已失效: 437 Allocation Mismatch", &ErrTurnLost},
      {"silence until it expires", Answer::Silent, "wux: TURN 分配已失效: 到期前没有续上", &ErrTurnLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start();
    TimePoint allocated = rig.now;
    rig.server.Script({}, c.answer);
    rig.runFor(15min);
    ASSERT_EQ(rig.client.State(), TurnState::Failed);
    EXPECT_EQ(rig.last(TurnEventType::Failed)->Err.text(), c.want);
    EXPECT_TRUE(Is(rig.last(TurnEventType::Failed)->Err, *c.kind));
    // It kept asking right up to the end of the granted lifetime.
    if (c.answer == Answer::Silent) {
      EXPECT_GE(rig.server.Requests(kTurnRefresh), 7);
    }
    EXPECT_LE(rig.now - allocated, Duration(15min));
  }
}

TEST(TurnClient, CredentialsMidRun) {
  struct Case {
    const char* name;
    bool revoke;             // the server stops accepting the running credentials
    std::string freshEarly;  // handed over before any 401 ("" = none)
    std::string onAsk;       // handed over on NeedCredentials ("" = none)
    std::string want;        // "" = still allocated, else the Failed text
    bool asks;
  };
  const std::string newUser = "1700043200:wux";
  std::vector<Case> cases = {
      // Fresh credentials alone change nothing: the allocation keeps its username.
      {"fresh ones without a 401", false, newUser, "", "", false},
      {"401, fresh ones asked for", true, "", kUser, "", true},
      {"401, fresh ones already there", true, kUser, "", "", false},
      {"401, nothing comes", true, "", "", "wux: TURN 服务器不接受凭据: 401 之后没有等到新的凭据", true},
      {"401, fresh ones refused too", true, "", "bad", "wux: TURN 服务器不接受凭据: 401 Unauthorized", true},
      {"401, fresh ones with another username", true, "", newUser, "wux: TURN 服务器不接受凭据: 441 Wrong Credentials",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start();
    rig.server.Accept(newUser, "new-pass");
    if (c.revoke) {
      rig.server.Revoke(kUser);
      rig.server.Accept(kUser, "changed");
    }
    auto creds = [&](const std::string& which) {
      if (which == newUser) return TurnCredentials{newUser, "new-pass"};
      if (which == "bad") return TurnCredentials{kUser, "bad"};
      return TurnCredentials{kUser, "changed"};
    };
    if (!c.freshEarly.empty()) rig.client.SetCredentials(rig.now, creds(c.freshEarly));
    rig.runFor(9min + 5s);  // the first refresh is due at 9 min
    EXPECT_EQ(rig.saw(TurnEventType::NeedCredentials), c.asks);
    if (!c.onAsk.empty() && rig.saw(TurnEventType::NeedCredentials)) rig.client.SetCredentials(rig.now, creds(c.onAsk));
    rig.runFor(1h);
    if (c.want.empty()) {
      ASSERT_EQ(rig.client.State(), TurnState::Allocated);
      EXPECT_TRUE(rig.server.Allocated(rig.now));
      rig.release();
      continue;
    }
    ASSERT_EQ(rig.client.State(), TurnState::Failed);
    EXPECT_EQ(rig.last(TurnEventType::Failed)->Err.text(), c.want);
    EXPECT_TRUE(Is(rig.last(TurnEventType::Failed)->Err, ErrTurnCredentials));
  }
}

TEST(TurnClient, ReleaseGivesBackEvenAnAllocationStillInFlight) {
  // Released before the server answered: the allocation it then grants is
  // given back at once.
  Rig rig;
  ASSERT_FALSE(rig.client.Start(rig.now));
  rig.client.Release(rig.now);
  rig.runFor(10s);
  EXPECT_EQ(rig.client.State(), TurnState::Released);
  EXPECT_EQ(rig.server.Requests(kTurnAllocate), 2);
  EXPECT_EQ(rig.server.Requests(kTurnRefresh), 1);
  EXPECT_FALSE(rig.server.Allocated(rig.now));
  EXPECT_FALSE(rig.saw(TurnEventType::Allocated));

  // A release the server never confirms still ends, with the reason.
  Rig silent;
  silent.start();
  silent.server.Script({}, Answer::Silent);
  silent.client.Release(silent.now);
  silent.runFor(10s);
  EXPECT_EQ(silent.client.State(), TurnState::Released);
  EXPECT_EQ(silent.last(TurnEventType::Released)->Err.text(), "wux: TURN 服务器没有回应: 203.0.113.6:3478");
  EXPECT_FALSE(silent.client.PollTimeout());

  // Nothing started, nothing to give back.
  Rig idle;
  idle.client.Release(idle.now);
  EXPECT_EQ(idle.client.State(), TurnState::Released);
}

TEST(TurnClient, StartRefusesWhatItCannotUse) {
  TurnClient noServer(AddrPort(), {kUser, kPass});
  EXPECT_EQ(noServer.Start(TimePoint()).text(), "wux: TURN 服务器地址 invalid AddrPort 不可用");
  TurnClient noUser(FakeTurn::kAddr, {"", kPass});
  EXPECT_TRUE(Is(noUser.Start(TimePoint()), ErrTurnCredentials));
  TurnClient longUser(FakeTurn::kAddr, {std::string(513, 'u'), kPass});
  EXPECT_TRUE(Is(longUser.Start(TimePoint()), ErrTurnCredentials));
  EXPECT_EQ(longUser.State(), TurnState::Idle);
}

}  // namespace
}  // namespace wux::nat
