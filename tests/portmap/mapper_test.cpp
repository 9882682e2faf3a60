// The mapper against gateways on loopback addresses that speak PCP and
// NAT-PMP (real sockets, scripted answers).
#include <gtest/gtest.h>

#include "fake_gateway.hpp"
#include "portmap/portmap.hpp"

namespace wux::portmap {
namespace {

using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::LoopbackAddr;
using testing::MemRecorder;
using Reply = FakeGateway::Reply;
using Request = FakeGateway::Request;
using Wire = testing::Bytes;

constexpr uint16_t kPort = 40000;

Route routeTo(const FakeGateway& gw) { return Route{gw.ip(), MustParseAddr("127.0.0.1"), "lo"}; }

// Runs the loop until done() or a generous bound.
void runUntil(const std::function<bool()>& done, Duration limit = 10s) {
  // The result of Run is dropped, so running into the limit shows up only in the caller's checks
  // that follow.
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  (void)Loop::Current().Run(ctx, done);
  cancel();
}

struct Started {
  // Tells "no answer yet" apart from "answered without a mapping", since m is empty in both cases.
  bool called = false;
  std::optional<Mapping> m;
};

Mapper::DoneFunc recordInto(Started& s) {
  // Holds s by reference, so the Started must outlive the mapper. The tests declare it first for
  // that reason.
  return [&s](std::optional<Mapping> m) {
    s.called = true;
    s.m = m;
  };
}

// A true Error means failure, so callers expect false. The deletes get five seconds at most.
Error closeNow(Mapper& m) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  Error err = m.Close(ctx);
  cancel();
  return err;
}

TEST(Mapper, AsksEveryProtocolJournalsFirstAndDeletesOnClose) {
  // The gateway and the journal both append to this one vector, which makes their order
  // comparable.
  std::vector<std::string> log;
  FakeGateway gw(LoopbackAddr(2));
  gw.log = &log;
  MemRecorder journal(&log);
  Started s;
  {
    Mapper m({.Port = kPort, .Journal = &journal, .Description = "wux test",
              .Protocols = {Protocol::PCP, Protocol::NATPMP}});
    m.Start(routeTo(gw), recordInto(s));
    // Waits for Settled rather than for the callback, which may come while the slower protocol is
    // still asking. Both mappings must be there before they are counted.
    runUntil([&] { return m.Settled(); });
    ASSERT_TRUE(s.called);
    ASSERT_TRUE(s.m);
    // PCP needs one round trip, NAT-PMP two (the address, then the port).
    EXPECT_EQ(s.m->Proto, Protocol::PCP);
    EXPECT_EQ(s.m->External, MustParseAddrPort("11.0.113.10:40000"));
    EXPECT_EQ(s.m->Gateway, gw.ip());
    ASSERT_EQ(m.Held().size(), 2u);
    EXPECT_EQ(m.OutcomeOf(Protocol::NATPMP), Outcome::Granted);
    EXPECT_EQ(journal.Pending().size(), 2u);

    EXPECT_FALSE(closeNow(m));
    EXPECT_TRUE(m.Held().empty());
  }
  // Each protocol's record went into the journal before its first request.
  auto first = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
  // A line that is missing gives log.size(), so an absent journal entry fails the comparison.
  EXPECT_LT(first("journal PCP"), first("request PCP"));
  EXPECT_LT(first("journal NAT-PMP"), first("request NAT-PMP"));
  // Both deleted: lifetime 0, PCP with the mapping's own nonce.
  std::vector<Request> deletes;
  // The opcode test matters: a NAT-PMP address request has op 0 and its lifetime stays 0, so it
  // would otherwise count as a delete.
  for (const auto& r : gw.seen)
    if (r.op == 1 && r.lifetime == 0) deletes.push_back(r);
  ASSERT_EQ(deletes.size(), 2u);
  for (const auto& d : deletes) {
    EXPECT_EQ(d.port, kPort);
    if (d.pcp) {
      // Relies on the first request seen being the PCP one; a NAT-PMP request has an empty nonce.
      EXPECT_EQ(d.nonce, gw.seen.front().nonce);
    }
  }
  EXPECT_TRUE(journal.Pending().empty());
}

// Whatever comes before the gateway's real answer must not become the
// mapping: the real one grants port 40000, the bad ones port 1111.
TEST(Mapper, TakesOnlyTheGatewaysOwnAnswer) {
  using Maker = std::function<std::vector<Reply>(const FakeGateway&, const Request&)>;
  struct Case {
    std::string name;
    Protocol proto;
    Maker before;
  };
  // Builds a full grant for port 1111 and then spoils one thing in it, so a mapper that misses the
  // defect would report 1111. Byte 30 lies in the nonce (24 to 35), byte 41 is the low half of the
  // internal port (40000 becomes 40001), 56 bytes lack the IPv4 address, and setting byte 1 to 1
  // clears the response bit.
  auto pcpWith = [](auto edit) {
    return [edit](const FakeGateway& gw, const Request& r) {
      Reply bad{gw.GrantPCP(r, 1111)};
      edit(bad);
      return std::vector<Reply>{bad};
    };
  };
  const std::vector<Case> cases = {
      {"PCP from another address", Protocol::PCP, pcpWith([](Reply& b) { b.fromSocket = 1; })},
      {"PCP from the gateway's other port", Protocol::PCP, pcpWith([](Reply& b) { b.fromSocket = 2; })},
      {"PCP with another nonce", Protocol::PCP, pcpWith([](Reply& b) { b.bytes[30] ^= 0xff; })},
      {"PCP cut short", Protocol::PCP, pcpWith([](Reply& b) { b.bytes.resize(56); })},
      {"PCP for another port", Protocol::PCP, pcpWith([](Reply& b) { b.bytes[41] ^= 1; })},
      {"PCP request echoed back", Protocol::PCP, pcpWith([](Reply& b) { b.bytes[1] = 1; })},
      {"NAT-PMP from another address", Protocol::NATPMP,
       [](const FakeGateway& gw, const Request& r) {
         return std::vector<Reply>{{gw.GrantNATPMP(r, 1111), 1}};
       }},
      {"NAT-PMP mapping cut short", Protocol::NATPMP,
       [](const FakeGateway& gw, const Request& r) {
         Wire b = gw.GrantNATPMP(r, 1111);
         // Only the mapping answer is cut, from 16 bytes to 12, which loses the lifetime. The
         // address answer stays intact.
         if (r.op == 1) b.resize(12);
         return std::vector<Reply>{{b}};
       }},
      {"NAT-PMP mapping of another port", Protocol::NATPMP,
       [](const FakeGateway& gw, const Request& r) {
         Wire b = gw.GrantNATPMP(r, 1111);
         // Bytes 8 and 9 hold the internal port, so this answer speaks for 40001.
         if (r.op == 1) b[9] ^= 1;
         return std::vector<Reply>{{b}};
       }},
      {"NAT-PMP answer of the wrong kind", Protocol::NATPMP,
       [](const FakeGateway& gw, const Request& r) {
         Request other = r;
         // Swaps the kind of the answer. An address request carries no port or lifetime, so both
         // are filled in to make the wrong answer a complete mapping of port 40000 to 1111 for 60
         // seconds.
         other.op = r.op == 0 ? 1 : 0;
         other.port = kPort;
         other.lifetime = 60;
         return std::vector<Reply>{{gw.GrantNATPMP(other, 1111)}};
       }},
      {"NAT-PMP garbage", Protocol::NATPMP,
       [](const FakeGateway&, const Request&) { return std::vector<Reply>{{Wire{0x00}}, {Wire(16, 0xff)}}; }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Every case has a gateway address of its own, so a late packet from one case cannot reach the
    // gateway of the next.
    FakeGateway gw(LoopbackAddr(static_cast<int>(10 + i)));
    auto script = [&](const Request& r) {
      auto out = c.before(gw, r);
      // The real answer goes out after the bad one. The mapper must therefore drop the bad packet
      // and keep listening, not give up on it.
      out.push_back({r.pcp ? gw.GrantPCP(r) : gw.GrantNATPMP(r)});
      return out;
    };
    (c.proto == Protocol::PCP ? gw.pcp : gw.natpmp) = script;
    MemRecorder journal;
    Started s;
    Mapper m({.Port = kPort, .Journal = &journal, .Protocols = {c.proto}});
    m.Start(routeTo(gw), recordInto(s));
    runUntil([&] { return s.called; });
    ASSERT_TRUE(s.m);
    EXPECT_EQ(s.m->External, MustParseAddrPort("11.0.113.10:40000"));
    EXPECT_FALSE(closeNow(m));
  }
}

TEST(Mapper, RefusalsAndDeafGatewaysGiveNoMapping) {
  struct Case {
    std::string name;
    std::function<void(FakeGateway&)> setup;
    bool listen = true;
  };
  const std::vector<Case> cases = {
      {"refused", [](FakeGateway& gw) {
         gw.pcp = [](const Request& r) { return std::vector<Reply>{{FakeGateway::RefusePCP(r, 2)}}; };
         gw.natpmp = [](const Request& r) { return std::vector<Reply>{{FakeGateway::RefuseNATPMP(r, 2)}}; };
       }},
      {"a NAT-PMP-only gateway answers PCP with its unsupported version", [](FakeGateway& gw) {
         // Eight bytes in NAT-PMP form: version 0, opcode 0x81, result 1, epoch 42. The PCP side
         // has to understand this although it is not a PCP packet.
         gw.pcp = [](const Request&) { return std::vector<Reply>{{Wire{0, 0x81, 0, 1, 0, 0, 0, 42}}}; };
         gw.natpmp = [](const Request& r) { return std::vector<Reply>{{FakeGateway::RefuseNATPMP(r, 3)}}; };
       }},
      {"nothing listens (port unreachable)", [](FakeGateway&) {}, false},
      {"silent: requests are sent again, then given up", [](FakeGateway& gw) { gw.silent = true; }},
      {"granted with lifetime 0 or no address", [](FakeGateway& gw) {
         gw.pcp = [&gw](const Request& r) { return std::vector<Reply>{{gw.GrantPCP(r, 0, 0)}}; };
         gw.external = Addr::V4(0, 0, 0, 0);
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    FakeGateway gw(LoopbackAddr(static_cast<int>(30 + i)), c.listen);
    c.setup(gw);
    MemRecorder journal;
    Started s;
    Mapper m({.Port = kPort, .Journal = &journal, .Protocols = {Protocol::PCP, Protocol::NATPMP}});
    m.Start(routeTo(gw), recordInto(s));
    // With no mapping to report, the callback comes only after both protocols have failed, which
    // is why Settled must already hold below.
    runUntil([&] { return s.called; });
    EXPECT_TRUE(s.called);
    EXPECT_FALSE(s.m);
    EXPECT_TRUE(m.Settled());
    EXPECT_EQ(m.OutcomeOf(Protocol::PCP), Outcome::Failed);
    EXPECT_EQ(m.OutcomeOf(Protocol::NATPMP), Outcome::Failed);
    // Nothing was made on the router: nothing left for a repair.
    EXPECT_TRUE(journal.Pending().empty());
    if (gw.silent) {
      // Four tries each (at once, 250 ms, 750 ms, 1.75 s), then no more.
      EXPECT_EQ(std::count_if(gw.seen.begin(), gw.seen.end(), [](const Request& r) { return r.pcp; }), 4);
      // The waits double: 250, 500 and 1000 ms. All four are address requests, because the port is
      // asked for only once the address is known.
      EXPECT_EQ(std::count_if(gw.seen.begin(), gw.seen.end(), [](const Request& r) { return !r.pcp; }), 4);
    }
    EXPECT_FALSE(closeNow(m));
  }
}

TEST(Mapper, AJournalThatCannotBeWrittenMeansNotAsking) {
  FakeGateway gw(LoopbackAddr(40));
  MemRecorder journal;
  // Every Add now fails. A mapping without a record could not be cleaned up later, so the mapper
  // must report no mapping and send nothing.
  journal.failAdd = true;
  Started s;
  Mapper m({.Port = kPort, .Journal = &journal, .Protocols = {Protocol::PCP, Protocol::NATPMP}});
  m.Start(routeTo(gw), recordInto(s));
  runUntil([&] { return s.called; });
  EXPECT_FALSE(s.m);
  EXPECT_TRUE(gw.seen.empty());
}

TEST(Mapper, RenewsBeforeTheLeaseRunsOut) {
  FakeGateway gw(LoopbackAddr(41));
  gw.grantLifetime = 2;  // renewed after a second
  MemRecorder journal;
  Started s;
  Mapper m({.Port = kPort, .Journal = &journal, .Protocols = {Protocol::PCP}});
  m.Start(routeTo(gw), recordInto(s));
  // The first request and two renewals, one second apart, take about two seconds and fit well
  // within the limit.
  runUntil([&] { return gw.seen.size() >= 3; });
  ASSERT_GE(gw.seen.size(), 3u);
  for (const auto& r : gw.seen) {
    EXPECT_EQ(r.nonce, gw.seen.front().nonce);  // the same mapping
    EXPECT_EQ(r.suggested, kPort);
    // Shows that these are renewals and not deletes. It has to run before closeNow, whose delete
    // carries lifetime 0.
    EXPECT_GT(r.lifetime, 0u);
  }
  EXPECT_TRUE(m.Current());
  EXPECT_EQ(journal.Pending().size(), 1u);  // one record for the mapping, renewals or not
  EXPECT_FALSE(closeNow(m));
}

TEST(Mapper, AGatewayChangeAsksTheNewOneAndDeletesOnTheOld) {
  for (bool oldGone : {false, true}) {
    SCOPED_TRACE(oldGone ? "old gateway gone" : "old gateway reachable");
    auto oldGw = std::make_unique<FakeGateway>(LoopbackAddr(oldGone ? 50 : 52));
    FakeGateway newGw(LoopbackAddr(oldGone ? 51 : 53));
    // Unlike the default address, so the result shows which gateway granted it.
    newGw.external = MustParseAddr("11.0.114.20");
    MemRecorder journal;
    Started first, second;
    Mapper m({.Port = kPort, .Journal = &journal, .Protocols = {Protocol::PCP, Protocol::NATPMP}});
    m.Start(routeTo(*oldGw), recordInto(first));
    runUntil([&] { return m.Settled(); });
    ASSERT_TRUE(first.m);
    // Address requests from the first round also have lifetime 0, so the deletes are counted only
    // from this point on.
    const size_t oldSeen = oldGw->seen.size();
    // The replacement does not listen, so it can be built while the old one still holds the port.
    // The assignment then destroys the old gateway and closes its sockets, and deletes sent there
    // get no answer.
    if (oldGone) oldGw = std::make_unique<FakeGateway>(oldGw->ip(), false);

    m.Restart(routeTo(newGw), recordInto(second));
    // Four records have been written by then, two for each gateway. Waiting for two pending ones
    // means the old pair must be marked done even when the old gateway is gone.
    runUntil([&] { return m.Settled() && second.called && journal.Pending().size() == 2; });
    ASSERT_TRUE(second.m);
    EXPECT_EQ(second.m->Gateway, newGw.ip());
    EXPECT_EQ(second.m->External.addr(), MustParseAddr("11.0.114.20"));
    EXPECT_EQ(m.Current()->Gateway, newGw.ip());
    ASSERT_EQ(m.Held().size(), 2u);
    if (!oldGone) {
      // Both of the old gateway's mappings were deleted there.
      size_t deletes = 0;
      // Adds 1 for each request with lifetime 0; other requests add nothing.
      for (size_t i = oldSeen; i < oldGw->seen.size(); ++i) deletes += oldGw->seen[i].lifetime == 0;
      EXPECT_EQ(deletes, 2u);
    }
    EXPECT_FALSE(closeNow(m));
    EXPECT_TRUE(journal.Pending().empty());
  }
}

}  // namespace
}  // namespace wux::portmap
