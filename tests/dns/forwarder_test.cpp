// The forwarder against a real upstream on loopback, everything on this
// thread's loop. Times are made short so limits show quickly; no test
// measures how long anything took.
#include "dns/forwarder.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "dns_util.hpp"

namespace wux::dns {
namespace {

using namespace std::chrono_literals;
using test::AnswerCount;
using test::FakeUpstream;
using test::MakeQuery;
using test::Msg;
using test::TcpClient;
using test::UdpClient;

constexpr auto kWait = 5s;         // for something that must come
constexpr auto kQuiet = 400ms;     // for something that must not

Limits quickLimits() {
  Limits l;
  l.upstreamTimeout = 100ms;
  l.queryTimeout = 300ms;
  l.tcpIdle = 300ms;
  return l;
}

class ForwarderTest : public ::testing::Test {
 public:
  ForwarderTest() { ::signal(SIGPIPE, SIG_IGN); }

  void Start(Limits limits = quickLimits(), std::vector<Prefix> allow = {}) {
    Config cfg{{MustParseAddrPort("127.0.0.1:0")}, {up.Addr()}, std::move(allow), limits};
    auto f = Forwarder::Start(Loop::Current(), cfg);
    ASSERT_TRUE(f) << f.error().text();
    fwd = std::move(*f);
    addr = fwd->Addrs().at(0);
  }

  // One UDP question, the answers that came.
  std::vector<Msg> Ask(const Msg& q, size_t want = 1, Duration wait = kWait, const std::string& from = "127.0.0.1") {
    UdpClient c(from);
    c.Send(q, addr);
    return c.Receive(want, wait);
  }

  FakeUpstream up;
  std::unique_ptr<Forwarder> fwd;
  AddrPort addr;
};

TEST_F(ForwarderTest, RelaysTheAnswerUnderTheClientsId) {
  Start(Limits{});  // nothing here waits on a time-out: a loaded machine may answer slowly
  auto got = Ask(MakeQuery(0x1234, "echo.wux.test"));
  ASSERT_EQ(got.size(), 1u);
  auto h = ParseHeader(got[0]);
  EXPECT_EQ(h->id, 0x1234);
  EXPECT_EQ(h->rcode, Rcode::NoError);
  EXPECT_EQ(AnswerCount(got[0]), 1);
  EXPECT_TRUE(SameQuestion(got[0], MakeQuery(0x1234, "echo.wux.test")));
  EXPECT_EQ(fwd->stats().answered, 1u);
  EXPECT_EQ(fwd->Pending(), 0u);
}

TEST_F(ForwarderTest, LargeAnswerKeepsTruncationAndTheTcpRetryGetsItAll) {
  Start(Limits{});
  auto udp = Ask(MakeQuery(7, "big.wux.test"));
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_TRUE(ParseHeader(udp[0])->tc);
  EXPECT_EQ(AnswerCount(udp[0]), 0);

  // With EDNS the same answer fits over UDP.
  auto edns = Ask(MakeQuery(8, "big.wux.test", 1, 4096));
  ASSERT_EQ(edns.size(), 1u);
  EXPECT_FALSE(ParseHeader(edns[0])->tc);
  EXPECT_EQ(AnswerCount(edns[0]), 40);

  TcpClient tcp(addr);
  tcp.Send(MakeQuery(9, "big.wux.test"));
  tcp.Send(MakeQuery(10, "echo.wux.test"));  // two on one connection
  auto got = tcp.Receive(2, kWait);
  ASSERT_EQ(got.size(), 2u);
  for (const Msg& m : got) {
    const uint16_t id = ParseHeader(m)->id;
    EXPECT_FALSE(ParseHeader(m)->tc);
    EXPECT_EQ(AnswerCount(m), id == 9 ? 40 : 1) << id;
  }
  EXPECT_EQ(up.tcpQueries, 2);
}

TEST_F(ForwarderTest, SilentUpstreamGetsServfailOverUdpAndTcp) {
  Start();
  UdpClient udp;
  udp.Send(MakeQuery(21, "silent.wux.test"), addr);
  TcpClient tcp(addr);
  tcp.Send(MakeQuery(22, "silent.wux.test"));
  auto a = udp.Receive(1, kWait);
  auto b = tcp.Receive(1, kWait);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(ParseHeader(a[0])->id, 21);
  EXPECT_EQ(ParseHeader(a[0])->rcode, Rcode::ServFail);
  EXPECT_EQ(ParseHeader(b[0])->id, 22);
  EXPECT_EQ(ParseHeader(b[0])->rcode, Rcode::ServFail);
  EXPECT_EQ(fwd->stats().servfail, 2u);
  // The retry went to the upstream again before giving up.
  EXPECT_GE(up.udpQueries, 2);
  EXPECT_EQ(fwd->Pending(), 0u);
}

TEST_F(ForwarderTest, AnswersFromElsewhereThanTheUpstreamAreIgnored) {
  Start();
  // The upstream first sends a forged NXDOMAIN from another port.
  auto got = Ask(MakeQuery(31, "spoof.wux.test"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(ParseHeader(got[0])->rcode, Rcode::NoError);
  EXPECT_EQ(AnswerCount(got[0]), 1);
}

TEST_F(ForwarderTest, FloodIsBoundedPerClientAndInAll) {
  Limits l = quickLimits();
  l.rate = {.clientRate = 0.001, .clientBurst = 5, .totalRate = 0.001, .totalBurst = 8};
  Start(l);
  UdpClient flood("127.0.0.1");
  for (int i = 0; i < 200; ++i) flood.Send(MakeQuery(static_cast<uint16_t>(i), "echo.wux.test"), addr);
  auto got = flood.Receive(200, 1s);
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(up.udpQueries, 5);
  EXPECT_EQ(fwd->stats().rateLimited, 195u);
  // Another client still gets answers, up to what is left of the total.
  UdpClient other("127.0.0.2");
  for (int i = 0; i < 10; ++i) other.Send(MakeQuery(static_cast<uint16_t>(i), "echo.wux.test"), addr);
  EXPECT_EQ(other.Receive(10, 1s).size(), 3u);
  EXPECT_EQ(up.udpQueries, 8);
}

TEST_F(ForwarderTest, PendingQueriesAreBounded) {
  Limits l = quickLimits();
  l.maxPending = 4;
  Start(l);
  UdpClient c;
  for (int i = 0; i < 10; ++i) c.Send(MakeQuery(static_cast<uint16_t>(i), "silent.wux.test"), addr);
  auto got = c.Receive(4, kWait);
  EXPECT_EQ(fwd->stats().busy, 6u);
  ASSERT_EQ(got.size(), 4u);  // SERVFAIL for each one taken
  for (const Msg& m : got) EXPECT_EQ(ParseHeader(m)->rcode, Rcode::ServFail);
  EXPECT_EQ(fwd->Pending(), 0u);
}

TEST_F(ForwarderTest, BadInputTable) {
  Limits l = quickLimits();
  l.maxQuery = 512;
  Start(l, {MustParsePrefix("127.0.0.1/32")});
  Msg answer = MakeQuery(41, "echo.wux.test");
  answer[2] |= 0x80;
  Msg notify = MakeQuery(42, "echo.wux.test");
  notify[2] |= 4 << 3;  // opcode NOTIFY
  Msg two = MakeQuery(43, "echo.wux.test");
  two[5] = 2;
  Msg huge = MakeQuery(44, std::string(60, 'a') + ".wux.test");
  huge.resize(600, 0);
  struct Case {
    const char* name;
    Msg query;
    std::string from;
    int wantRcode;  // -1: no answer at all
    uint64_t Stats::*counter;
  } cases[] = {
      {"an answer is not answered", answer, "127.0.0.1", -1, &Stats::malformed},
      {"shorter than a header", Msg(7, 0), "127.0.0.1", -1, &Stats::malformed},
      {"oversized query", huge, "127.0.0.1", -1, &Stats::oversized},
      {"client outside the allowed prefixes", MakeQuery(45, "echo.wux.test"), "127.0.0.2", -1, &Stats::notAllowed},
      {"other opcode", notify, "127.0.0.1", static_cast<int>(Rcode::NotImp), &Stats::rejected},
      {"two questions", two, "127.0.0.1", static_cast<int>(Rcode::FormErr), &Stats::rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = fwd->stats().*c.counter;
    auto got = Ask(c.query, 1, c.wantRcode < 0 ? kQuiet : kWait, c.from);
    EXPECT_EQ(fwd->stats().*c.counter, before + 1);
    if (c.wantRcode < 0) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(static_cast<int>(ParseHeader(got[0])->rcode), c.wantRcode);
    }
  }
  EXPECT_EQ(up.udpQueries, 0);
  // Still serving after all that.
  EXPECT_EQ(Ask(MakeQuery(46, "echo.wux.test")).size(), 1u);
}

TEST_F(ForwarderTest, TcpConnectionsAreBounded) {
  Limits l = quickLimits();
  l.maxTcpConns = 3;
  l.maxTcpPerClient = 2;
  l.maxQuery = 512;
  Start(l);
  struct Case {
    const char* name;
    std::function<void(ForwarderTest&)> run;
  } cases[] = {
      {"third connection of one client is closed",
       [](ForwarderTest& t) {
         TcpClient a(t.addr), b(t.addr), c(t.addr);
         c.Receive(1, kWait);
         EXPECT_TRUE(c.Closed());
         a.Send(MakeQuery(1, "echo.wux.test"));
         EXPECT_EQ(a.Receive(1, kWait).size(), 1u);
       }},
      {"fourth connection in all is closed",
       [](ForwarderTest& t) {
         TcpClient a(t.addr), b(t.addr), c(t.addr, "127.0.0.2"), d(t.addr, "127.0.0.3");
         d.Receive(1, kWait);
         EXPECT_TRUE(d.Closed());
       }},
      {"idle connection is closed",
       [](ForwarderTest& t) {
         TcpClient a(t.addr);
         a.Receive(1, kWait);
         EXPECT_TRUE(a.Closed());
         EXPECT_GE(t.fwd->stats().tcpIdleClosed, 1u);
       }},
      {"oversized length closes the connection",
       [](ForwarderTest& t) {
         TcpClient a(t.addr);
         a.SendRaw({0x10, 0x00});  // 4096 bytes announced
         a.Receive(1, kWait);
         EXPECT_TRUE(a.Closed());
       }},
      {"a client that closes its side still gets its answer",
       [](ForwarderTest& t) {
         TcpClient a(t.addr);
         a.Send(MakeQuery(5, "echo.wux.test"));
         a.HalfClose();
         auto got = a.Receive(1, kWait);
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(ParseHeader(got[0])->id, 5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(*this);
    // Every connection of the case is gone again once the clients are.
    (void)Loop::Current().Run(Context::Background(), [&] { return fwd->TcpConns() == 0; });
  }
  EXPECT_GE(fwd->stats().tcpRefused, 2u);
}

// RFC 5452: a forged answer must guess the port as well as the ID. Every
// query goes upstream from a socket of its own (the kernel picks its port
// at random); a retry of a query keeps its socket, so a late answer to the
// first try still counts.
TEST_F(ForwarderTest, EachQueryAsksFromAPortOfItsOwn) {
  Limits l = quickLimits();
  l.upstreamTimeout = 150ms;
  l.queryTimeout = 1s;
  Start(l);
  UdpClient c;
  constexpr int kQueries = 8;
  for (int i = 0; i < kQueries; ++i) c.Send(MakeQuery(static_cast<uint16_t>(100 + i), "silent.wux.test"), addr);
  auto got = c.Receive(kQueries, kWait);  // SERVFAIL for each, after the retries
  EXPECT_EQ(got.size(), static_cast<size_t>(kQueries));
  std::set<uint16_t> ports(up.udpPorts.begin(), up.udpPorts.end());
  EXPECT_GT(up.udpPorts.size(), static_cast<size_t>(kQueries));  // retried
  EXPECT_EQ(ports.size(), static_cast<size_t>(kQueries));
  EXPECT_EQ(ports.count(fwd->Addrs().at(0).port()), 0u);
  EXPECT_EQ(fwd->Pending(), 0u);
}

TEST_F(ForwarderTest, NextUpstreamWhenTheFirstIsSilent) {
  // A socket that takes datagrams and never answers.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
  const AddrPort silent(MustParseAddr("127.0.0.1"), ntohs(sin.sin_port));

  Config cfg{{MustParseAddrPort("127.0.0.1:0")}, {silent, up.Addr()}, {}, quickLimits()};
  auto f = Forwarder::Start(Loop::Current(), cfg);
  ASSERT_TRUE(f) << f.error().text();
  fwd = std::move(*f);
  addr = fwd->Addrs().at(0);
  auto got = Ask(MakeQuery(51, "echo.wux.test"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(ParseHeader(got[0])->rcode, Rcode::NoError);
  EXPECT_EQ(up.udpQueries, 1);
  ::close(s);
}

TEST(Forwarder, TakenPortIsAClearError) {
  FakeUpstream up;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "udp taken" : "tcp taken");
    int s = ::socket(AF_INET, type, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    if (type == SOCK_STREAM) ::listen(s, 1);
    socklen_t len = sizeof sin;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
    const AddrPort taken(MustParseAddr("127.0.0.1"), ntohs(sin.sin_port));

    auto f = Forwarder::Start(Loop::Current(), Config{{taken}, {up.Addr()}, {}, {}});
    ASSERT_FALSE(f);
    EXPECT_TRUE(Is(f.error(), ErrPortTaken)) << f.error().text();
    EXPECT_NE(f.error().text().find(taken.String()), std::string::npos) << f.error().text();
    ::close(s);
    // Nothing of the failed start is left holding the port.
    auto again = Forwarder::Start(Loop::Current(), Config{{taken}, {up.Addr()}, {}, {}});
    EXPECT_TRUE(again) << again.error().text();
  }
}

TEST(Forwarder, RefusesToForwardToItself) {
  auto f = Forwarder::Start(Loop::Current(), Config{{MustParseAddrPort("127.0.0.1:5399")},
                                                    {MustParseAddrPort("127.0.0.1:5399")}, {}, {}});
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().text().find("上游"), std::string::npos) << f.error().text();
}

}  // namespace
}  // namespace wux::dns
