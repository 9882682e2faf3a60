// The parallel STUN query, the NAT probe and gathering against scripted STUN
// servers on loopback addresses (127.0.0.0/8 is all loopback here).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "nat/nat.hpp"
#include "stun_util.hpp"

namespace wux::nat {
namespace {

using namespace std::chrono_literals;
using test::FakeStun;

UDPConn listen() {
  auto c = UDPConn::ListenUDP4();
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

std::string self(UDPConn& c) { return "127.0.0.1:" + std::to_string(*localPort(&c)); }

// ---- the state machine, without sockets ----

struct Sent {
  AddrPort to;
  std::vector<uint8_t> data;
};

struct Machine {
  std::vector<stunTarget> targets = {{"one", MustParseAddrPort("198.51.100.1:3478")},
                                     {"two", MustParseAddrPort("198.51.100.2:3478")}};
  std::vector<stunTxID> ids = {stunTxID{1}, stunTxID{2}};
  std::vector<Sent> sent;
  TimePoint t0 = TimePoint() + 1h;
  StunQuery q;
  explicit Machine(std::optional<Duration> grace = std::nullopt)
      : q(targets, ids, [this](Bytes d, const AddrPort& to) { sent.push_back({to, {d.begin(), d.end()}}); }, grace) {}

  std::vector<uint8_t> answer(size_t i, uint16_t port) {
    return test::Msg(kBindingSuccess, ids[i], test::Attr(kAttrXorMappedAddress,
                                                         test::XorV4(MustParseAddrPort("203.0.113.7:" + std::to_string(port)))));
  }
  // Runs the machine at its own wake-ups until `until`.
  void runUntil(TimePoint until) {
    while (auto at = q.NextWake()) {
      if (*at > until) break;
      q.Advance(*at);
    }
  }
  size_t sentTo(size_t i) const {
    return std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.to == targets[i].addr; });
  }
};

TEST(StunQueryMachine, AsksEachServerSevenTimesAt400msThenOnlyListens) {
  Machine m;
  m.q.Start(m.t0);
  ASSERT_EQ(m.sent.size(), 2u);
  const auto request = encodeBindingRequest(m.ids[0]);
  EXPECT_EQ(m.sent[0].data, std::vector<uint8_t>(request.begin(), request.end()));
  EXPECT_EQ(*m.q.NextWake(), m.t0 + 400ms);
  m.q.Advance(m.t0 + 399ms);
  EXPECT_EQ(m.sent.size(), 2u);
  // The second server answers at 500 ms: only the first one is asked again.
  m.runUntil(m.t0 + 500ms);
  EXPECT_TRUE(m.q.Receive(m.targets[1].addr, m.answer(1, 40000), m.t0 + 500ms));
  m.runUntil(m.t0 + 1h);
  EXPECT_EQ(m.sentTo(0), 7u);
  EXPECT_EQ(m.sentTo(1), 2u);
  EXPECT_FALSE(m.q.NextWake());  // nothing left to send: it only listens
  EXPECT_FALSE(m.q.Finished());
  EXPECT_EQ(m.q.Pending(), 1u);
}

TEST(StunQueryMachine, TakesFirstValidAnswerPerServerInServerOrder) {
  Machine m;
  m.q.Start(m.t0);
  const auto now = m.t0 + 10ms;
  // Not ours: another ID, or not STUN at all. Ours but unusable: from
  // another IP, malformed, an error answer.
  EXPECT_FALSE(m.q.Receive(m.targets[0].addr, test::Msg(kBindingSuccess, stunTxID{9}, {}), now));
  EXPECT_FALSE(m.q.Receive(m.targets[0].addr, std::vector<uint8_t>{'W', 'U', 'X', 'P'}, now));
  EXPECT_TRUE(m.q.Receive(MustParseAddrPort("198.51.100.9:3478"), m.answer(0, 1), now));
  EXPECT_TRUE(m.q.Receive(m.targets[0].addr, test::Msg(kBindingSuccess, m.ids[0], test::Attr(0x0020, {0, 9, 0, 0})), now));
  EXPECT_TRUE(m.q.Receive(m.targets[0].addr, test::Msg(kBindingError, m.ids[0], {}), now));
  EXPECT_EQ(m.q.Pending(), 2u);
  // The second server first; then the first, from another port; repeats lose.
  EXPECT_TRUE(m.q.Receive(m.targets[1].addr, m.answer(1, 40002), now));
  EXPECT_TRUE(m.q.Receive(m.targets[1].addr, m.answer(1, 40003), now));
  EXPECT_FALSE(m.q.Finished());
  EXPECT_TRUE(m.q.Receive(MustParseAddrPort("198.51.100.1:9999"), m.answer(0, 40001), now));
  EXPECT_TRUE(m.q.Finished());
  auto r = m.q.Results();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Server, "one");
  EXPECT_EQ(r[0].Reflexive.String(), "203.0.113.7:40001");
  EXPECT_EQ(r[1].Server, "two");
  EXPECT_EQ(r[1].Target.String(), "198.51.100.2:3478");
  EXPECT_EQ(r[1].Reflexive.String(), "203.0.113.7:40002");
}

TEST(StunQueryMachine, GraceEndsTheQueryAfterTheFirstAnswer) {
  Machine m(150ms);
  m.q.Start(m.t0);
  m.q.Advance(m.t0 + 200ms);
  EXPECT_FALSE(m.q.Finished());  // no answer yet: no grace runs
  ASSERT_TRUE(m.q.Receive(m.targets[0].addr, m.answer(0, 40000), m.t0 + 300ms));
  EXPECT_EQ(*m.q.NextWake(), m.t0 + 400ms);  // the retransmission comes first
  m.runUntil(m.t0 + 449ms);
  EXPECT_FALSE(m.q.Finished());
  EXPECT_EQ(*m.q.NextWake(), m.t0 + 450ms);
  m.runUntil(m.t0 + 450ms);
  EXPECT_TRUE(m.q.Finished());
  EXPECT_FALSE(m.q.NextWake());
  // A late answer no longer counts.
  EXPECT_TRUE(m.q.Receive(m.targets[1].addr, m.answer(1, 40000), m.t0 + 460ms));
  EXPECT_EQ(m.q.Results().size(), 1u);
}

TEST(StunQueryMachine, AnAnswerWithinTheGraceCounts) {
  Machine m(150ms);
  m.q.Start(m.t0);
  ASSERT_TRUE(m.q.Receive(m.targets[1].addr, m.answer(1, 40001), m.t0 + 20ms));
  ASSERT_TRUE(m.q.Receive(m.targets[0].addr, m.answer(0, 40000), m.t0 + 160ms));
  EXPECT_TRUE(m.q.Finished());  // every server answered: no need to wait out the grace
  EXPECT_EQ(classifyMapping({m.q.Results()[0].Reflexive.port(), m.q.Results()[1].Reflexive.port()}), MappingSymmetric);
}

// ---- the query on sockets ----

TEST(StunQuery, ResultsFollowEntryOrderAndAcceptAnotherSourcePort) {
  FakeStun slow({.ip = "127.0.0.1", .delay = 150ms});
  FakeStun otherPort({.ip = "127.0.0.2", .replyFrom = "127.0.0.2"});
  FakeStun fast({.ip = "127.0.0.3"});
  auto conn = listen();
  auto r = stunQueryAll(Context::Background(), &conn, {slow.Addr(), otherPort.Addr(), fast.Addr()});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Server, slow.Addr());
  EXPECT_EQ((*r)[1].Server, otherPort.Addr());
  EXPECT_EQ((*r)[2].Server, fast.Addr());
  for (const auto& res : *r) {
    EXPECT_EQ(res.Reflexive.String(), self(conn));
    EXPECT_EQ(res.Target.String(), res.Server);
  }
}

TEST(StunQuery, DropsStrayMalformedAndRepeatedAnswers) {
  FakeStun foreign({.ip = "127.0.0.1", .replyFrom = "127.0.0.9"});  // right ID, wrong IP
  FakeStun garbage({.ip = "127.0.0.2", .garbageFirst = true});      // answered at the retransmission
  FakeStun twice({.ip = "127.0.0.3", .reportPort = 40000, .copies = 2});
  auto conn = listen();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1500ms);
  Defer d(cancel);
  auto r = stunQueryAll(ctx, &conn, {foreign.Addr(), garbage.Addr(), twice.Addr()});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Server, garbage.Addr());
  EXPECT_EQ((*r)[1].Reflexive.port(), 40000);  // the first of the two answers
  EXPECT_GE(garbage.Requests(), 2);
}

TEST(StunQuery, SilentServerIsAskedSevenTimesThenTheCallerDeadlineEndsTheQuery) {
  FakeStun silent({.ip = "127.0.0.1", .silent = true});
  FakeStun live({.ip = "127.0.0.2"});
  auto conn = listen();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3500ms);
  Defer d(cancel);
  auto r = stunQueryAll(ctx, &conn, {silent.Addr(), live.Addr()});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Server, live.Addr());
  EXPECT_EQ(silent.Requests(), 7);
  EXPECT_TRUE(ctx.Done());  // the caller's deadline, not the 5 s default, ended it
}

TEST(StunQuery, WithoutCallerDeadlineTheQueryEndsOnItsOwn) {
  FakeStun silent({.ip = "127.0.0.1", .silent = true});
  auto conn = listen();
  auto r = stunQueryAll(Context::Background(), &conn, {silent.Addr()});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());  // no answer is no error
  EXPECT_EQ(silent.Requests(), 7);
}

TEST(StunQuery, CancelFromAnotherThreadEndsTheQuery) {
  FakeStun silent({.ip = "127.0.0.1", .silent = true});
  auto conn = listen();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  std::thread canceller([&, cancel = cancel] {
    while (silent.Requests() == 0) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto t0 = Clock::now();
  auto r = stunQueryAll(ctx, &conn, {silent.Addr()});
  canceller.join();
  EXPECT_LT(Clock::now() - t0, 30s);  // ended by the cancel, long before the deadline
  EXPECT_TRUE(Is(ctx.Err(), Canceled));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto again = stunQueryAll(ctx, &conn, {silent.Addr()});
  EXPECT_TRUE(Is(again.error(), Canceled));  // an ended context is reported as it is
}

TEST(NatProbe, ClassifiesMappingFromPortsOnly) {
  struct Case {
    std::vector<uint16_t> ports;
    Mapping want;
  };
  std::vector<Case> cases = {
      {{}, MappingUnknown},
      {{40000}, MappingUnknown},
      {{40000, 40000, 40000}, MappingEndpointIndependent},
      {{40000, 40000, 40001}, MappingSymmetric},
      {{40001, 40000, 40000}, MappingSymmetric},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyMapping(c.ports), c.want);
  EXPECT_EQ(String(MappingUnknown), "unknown");
  EXPECT_EQ(String(MappingEndpointIndependent), "endpoint-independent");
  EXPECT_EQ(String(MappingSymmetric), "symmetric");
  EXPECT_EQ(String(static_cast<Mapping>(7)), "Mapping(7)");
  EXPECT_EQ(String(CandidateHost), "host");
  EXPECT_EQ(String(CandidateSrflx), "srflx");
}

TEST(NatProbe, DirectNeedsUDPAndEitherIPv6OrStablePorts) {
  Addr v6 = MustParseAddr("2001:db8::20");
  struct Case {
    Probe p;
    bool want;
  };
  std::vector<Case> cases = {
      {{MappingEndpointIndependent, {}, {}, false, 3}, true},
      {{MappingSymmetric, {}, {}, false, 3}, false},
      {{MappingSymmetric, {}, v6, false, 3}, true},
      {{MappingUnknown, {}, {}, false, 1}, false},
      {{MappingUnknown, {}, v6, false, 1}, true},
      {{MappingUnknown, {}, v6, true, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.Direct(), c.want);
}

TEST(NatProbe, ReportsMappingAndExternalAddress) {
  FakeStun a({.ip = "127.0.0.1", .reportPort = 40000});
  FakeStun b({.ip = "127.0.0.2", .reportPort = 40001});
  auto conn = listen();
  auto p = ProbeNAT(Context::Background(), &conn, {a.Addr(), b.Addr()});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Mapping, MappingSymmetric);
  EXPECT_EQ(p->External.String(), "127.0.0.1:40000");
  EXPECT_FALSE(p->UDPBlocked);
  EXPECT_EQ(p->Answered, 2);
  EXPECT_EQ(p->IPv6, globalIPv6());

  FakeStun silent({.ip = "127.0.0.3", .silent = true});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
  Defer d(cancel);
  auto blocked = ProbeNAT(ctx, &conn, {silent.Addr()});
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->Mapping, MappingUnknown);
  EXPECT_FALSE(blocked->External.IsValid());
  EXPECT_TRUE(blocked->UDPBlocked);
  EXPECT_EQ(blocked->Answered, 0);
  EXPECT_FALSE(blocked->Direct());
}

TEST(Gather, ListsHostThenReflexiveCandidatesOnce) {
  FakeStun a({.ip = "127.0.0.1", .reportPort = 61000});
  FakeStun b({.ip = "127.0.0.2", .reportPort = 61000});
  FakeStun c({.ip = "127.0.0.3", .reportPort = 61002});
  auto conn = listen();
  auto got = Gather(Context::Background(), &conn, {a.Addr(), b.Addr(), c.Addr()});
  ASSERT_TRUE(got) << got.error().text();
  auto port = *localPort(&conn);
  std::vector<Candidate> want;
  for (const auto& addr : localAddrs()) want.push_back({AddrPort(addr, static_cast<uint16_t>(port)), CandidateHost});
  want.push_back({MustParseAddrPort("127.0.0.1:61000"), CandidateSrflx});
  want.push_back({MustParseAddrPort("127.0.0.1:61002"), CandidateSrflx});
  EXPECT_EQ(*got, want);
}

TEST(Gather, ASilentServerDoesNotHoldUpTheAnswerOfAnother) {
  FakeStun silent({.ip = "127.0.0.1", .silent = true});
  FakeStun live({.ip = "127.0.0.2"});
  auto conn = listen();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 600s);  // like an invite
  Defer d(cancel);
  auto got = Gather(ctx, &conn, {silent.Addr(), live.Addr()});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->back().Addr.String(), self(conn));
  EXPECT_EQ(got->back().Kind, CandidateSrflx);
  // Done after the grace that followed the live answer: the silent server
  // was not asked all seven times.
  EXPECT_LT(silent.Requests(), 7);
}

TEST(Gather, WithoutAnyAnswerItStopsListeningOnItsOwn) {
  FakeStun silent({.ip = "127.0.0.1", .silent = true});
  auto conn = listen();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 600s);
  Defer d(cancel);
  auto got = Gather(ctx, &conn, {silent.Addr()});
  EXPECT_FALSE(ctx.Done());  // its own bound ended it, not the caller's deadline
  EXPECT_EQ(silent.Requests(), 7);
  if (got) {
    for (const auto& c : *got) EXPECT_EQ(c.Kind, CandidateHost);
  } else {
    EXPECT_EQ(got.error().text(), "wux: 没有收集到任何候选地址");
  }
}

TEST(Gather, FailsWithoutSocketOrServers) {
  auto none = Gather(Context::Background(), nullptr, {"127.0.0.1"});
  EXPECT_TRUE(Is(none.error(), ErrNoUDPConn));
  // With host candidates a failed query is dropped; without them it is the cause.
  auto conn = listen();
  auto got = Gather(Context::Background(), &conn, {"127.0.0.1:x"});
  if (localAddrs().empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "wux: 没有收集到任何候选地址: wux: 没有可用的 STUN 服务器: wux: STUN 服务器 \"127.0.0.1:x\" 端口不合法: "
              "parsing \"x\": invalid syntax");
  } else {
    ASSERT_TRUE(got);
    for (const auto& c : *got) EXPECT_EQ(c.Kind, CandidateHost);
  }
}

}  // namespace
}  // namespace wux::nat
