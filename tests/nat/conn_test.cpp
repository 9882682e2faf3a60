// The shared socket helpers: local address rules, the port, the other-family
// send, and the loop-driven receiving of UDPConn.
#include "nat/conn.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/loop.hpp"
#include "base/sys.hpp"
#include "nat/stun.hpp"

namespace wux::nat {
namespace {

using namespace std::chrono_literals;

Addr A(const char* s) { return MustParseAddr(s); }

TEST(LocalAddrs, KeepsUsableAddressesIPv6First) {
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10, mapped[15] = 5;
  std::vector<Interface> ifaces = {
      {"lo", true, true, {A("127.0.0.1"), A("::1")}},
      {"en0", true, false, {A("192.168.1.20"), A("fe80::1"), A("2001:db8::20"), A("169.254.10.10")}},
      {"en1", true, false, {A("10.0.0.5"), A("fd00::5"), Addr::V6(mapped), A("100.64.3.4")}},
      {"en2", false, false, {A("192.168.9.9"), A("2001:db8::99")}},
      {"en3", true, false, {A("10.0.0.5"), A("224.0.0.1"), A("255.255.255.255"), A("0.0.0.0")}},
  };
  std::vector<Addr> want = {A("2001:db8::20"), A("192.168.1.20"), A("10.0.0.5"), A("100.64.3.4")};
  EXPECT_EQ(localAddrsOf(ifaces), want);
  EXPECT_TRUE(localAddrsOf({{"lo", true, true, {A("127.0.0.1")}}}).empty());
}

TEST(LocalAddrs, UsableHostAddrRules) {
  struct Case {
    const char* addr;
    bool want;
  };
  std::vector<Case> cases = {
      {"192.168.1.20", true}, {"10.1.2.3", true},     {"172.16.0.1", true},   {"100.64.3.4", true},
      {"203.0.113.7", true},  {"2001:db8::20", true}, {"0.0.0.0", false},     {"::", false},
      {"127.0.0.1", false},   {"::1", false},         {"169.254.1.1", false}, {"fe80::1", false},
      {"224.0.0.5", false},   {"239.1.1.1", false},   {"ff02::1", false},     {"ff0e::1", false},
      {"255.255.255.255", false}, {"fd00::5", false}, {"fc00::1", false},     {"::ffff:192.168.1.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(usableHostAddr(A(c.addr)), c.want) << c.addr;
  EXPECT_FALSE(usableHostAddr(Addr()));
}

TEST(Socket, LocalPortNeedsABoundSocket) {
  EXPECT_TRUE(Is(localPort(nullptr).error(), ErrNoUDPConn));
  UDPConn unbound(*sys::Socket(AF_INET, SOCK_DGRAM, 0, true));
  EXPECT_EQ(localPort(&unbound).error().text(), "wux: socket 没有绑定端口(0)");
  auto conn = UDPConn::ListenUDP4();
  ASSERT_TRUE(conn);
  auto port = localPort(&*conn);
  ASSERT_TRUE(port);
  EXPECT_GT(*port, 0);
  UDPConn moved = std::move(*conn);
  EXPECT_FALSE(conn->IsOpen());
  EXPECT_FALSE(moved.Close());
  EXPECT_TRUE(moved.Close());  // a second close fails, and nothing else is closed
}

TEST(Socket, AltFamily) {
  EXPECT_EQ(altFamily(MustParseAddrPort("192.0.2.1:80"))->String(), "[::ffff:192.0.2.1]:80");
  EXPECT_EQ(altFamily(MustParseAddrPort("[::ffff:192.0.2.1]:80"))->String(), "192.0.2.1:80");
  EXPECT_FALSE(altFamily(MustParseAddrPort("[2001:db8::1]:80")));
}

TEST(Socket, MappedDestinationIsRetriedAsPlainIPv4) {
  auto a = UDPConn::ListenUDP4(), b = UDPConn::ListenUDP4();
  ASSERT_TRUE(a && b);
  auto to = MustParseAddrPort("[::ffff:127.0.0.1]:" + std::to_string(*localPort(&*b)));
  const uint8_t msg[] = {'h', 'i'};
  EXPECT_FALSE(writeTo(&*a, msg, to));
  char buf[8];
  ASSERT_EQ(::recv(b->fd(), buf, sizeof buf, MSG_DONTWAIT), 2);
  // No other form: the first failure comes back.
  Error e = writeTo(&*a, msg, MustParseAddrPort("[2001:db8::1]:9"));
  EXPECT_TRUE(e);
  EXPECT_NE(SysErrnoOf(e), 0);
}

// Sends raw datagrams to a conn from a plain socket.
struct Sender {
  UDPConn sock = std::move(*UDPConn::ListenUDP4());
  void To(UDPConn& c, std::vector<uint8_t> data) {
    ASSERT_FALSE(sock.SendTo(data, MustParseAddrPort("127.0.0.1:" + std::to_string(*localPort(&c)))));
  }
  std::string Addr() { return "127.0.0.1:" + std::to_string(*localPort(&sock)); }
};

using Got = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

TEST(UDPConn, OffersDatagramsInSubscriptionOrderUntilOneConsumes) {
  auto conn = UDPConn::ListenUDP4();
  ASSERT_TRUE(conn);
  Sender peer;
  Got first, second;
  auto a = conn->Subscribe([&](const AddrPort& from, Bytes d) {
    first.emplace_back(from.String(), std::vector<uint8_t>(d.begin(), d.end()));
    return d[0] == 1;  // consumes only datagrams that start with 1
  });
  auto b = conn->Subscribe([&](const AddrPort& from, Bytes d) {
    second.emplace_back(from.String(), std::vector<uint8_t>(d.begin(), d.end()));
    return true;
  });
  peer.To(*conn, {1, 10});
  peer.To(*conn, {});  // empty datagrams are not offered
  peer.To(*conn, {2, 20});
  ASSERT_FALSE(Loop::Current().Run(Context::Background(), [&] { return second.size() == 1; }));
  EXPECT_EQ(first, (Got{{peer.Addr(), {1, 10}}, {peer.Addr(), {2, 20}}}));
  EXPECT_EQ(second, (Got{{peer.Addr(), {2, 20}}}));
  EXPECT_FALSE(conn->ReadErr());
}

TEST(UDPConn, ReadsNothingWithoutReceiversAndStopsOnUnsubscribe) {
  auto conn = UDPConn::ListenUDP4();
  ASSERT_TRUE(conn);
  Sender peer;
  peer.To(*conn, {1});
  // Nobody listens yet: the datagram waits in the socket.
  ASSERT_FALSE(Loop::Current().Sleep(Context::Background(), 20ms));
  Got got;
  PacketConn::Subscription sub;
  sub = conn->Subscribe([&](const AddrPort& from, Bytes d) {
    got.emplace_back(from.String(), std::vector<uint8_t>(d.begin(), d.end()));
    sub.Reset();  // leaves from inside its own call
    return true;
  });
  peer.To(*conn, {2});
  ASSERT_FALSE(Loop::Current().Run(Context::Background(), [&] { return !got.empty(); }));
  ASSERT_FALSE(Loop::Current().Sleep(Context::Background(), 20ms));
  EXPECT_EQ(got, (Got{{peer.Addr(), {1}}}));
  // The second datagram is still there for the next receiver.
  auto again = conn->Subscribe([&](const AddrPort& from, Bytes d) {
    got.emplace_back(from.String(), std::vector<uint8_t>(d.begin(), d.end()));
    return true;
  });
  ASSERT_FALSE(Loop::Current().Run(Context::Background(), [&] { return got.size() == 2; }));
  EXPECT_EQ(got.back().second, std::vector<uint8_t>{2});
}

TEST(UDPConn, ReadsABurstAndSurvivesAMove) {
  auto conn = UDPConn::ListenUDP4();
  ASSERT_TRUE(conn);
  Sender peer;
  int seen = 0;
  auto sub = conn->Subscribe([&](const AddrPort&, Bytes) { return ++seen > 0; });
  UDPConn moved = std::move(*conn);  // the subscription follows the socket
  for (int i = 0; i < 200; ++i) peer.To(moved, {uint8_t(i)});
  ASSERT_FALSE(Loop::Current().Run(Context::Background(), [&] { return seen == 200; }));
}

TEST(UDPConn, AClosedSocketReportsAReadError) {
  UDPConn none;
  EXPECT_FALSE(none.ReadErr());
  auto sub = none.Subscribe([](const AddrPort&, Bytes) { return true; });
  EXPECT_TRUE(none.ReadErr());
  auto conn = UDPConn::ListenUDP4();
  ASSERT_TRUE(conn);
  auto sub2 = conn->Subscribe([](const AddrPort&, Bytes) { return true; });
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(conn->ReadErr().text(), "read udp: use of closed network connection");
}

}  // namespace
}  // namespace wux::nat
