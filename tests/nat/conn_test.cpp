// The shared socket helpers: local address rules, the port, the other-family
// send and the reader's queue and shutdown.
#include "nat/conn.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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
  UDPConn unbound(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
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

TEST(Reader, DeliversDatagramsButNotEmptyOnesAndStopsCleanly) {
  auto conn = UDPConn::ListenUDP4();
  auto peer = UDPConn::ListenUDP4();
  ASSERT_TRUE(conn && peer);
  auto to = MustParseAddrPort("127.0.0.1:" + std::to_string(*localPort(&*conn)));
  ReaderTask reader(Context::Background(), &*conn);
  const uint8_t one[] = {7};
  ASSERT_FALSE(writeTo(&*peer, Bytes(one, 0), to));
  ASSERT_FALSE(writeTo(&*peer, one, to));
  rawPacket p;
  ASSERT_EQ(reader.Queue().Next(Context::Background(), Clock::now() + 2s, p), PacketQueue::Event::Packet);
  EXPECT_EQ(p.data, std::vector<uint8_t>{7});
  EXPECT_EQ(p.from.String(), "127.0.0.1:" + std::to_string(*localPort(&*peer)));
  EXPECT_EQ(reader.Queue().Next(Context::Background(), Clock::now() + 300ms, p), PacketQueue::Event::Timeout);
  // The read deadline is in force while the reader runs...
  auto during = conn->ReadTimeout();
  ASSERT_TRUE(during);
  EXPECT_GT(*during, Duration::zero());
  EXPECT_LE(*during, ReaderTask::kReadDeadline + 10ms);  // the kernel rounds to its tick
  auto t0 = Clock::now();
  reader.Stop();
  EXPECT_LT(Clock::now() - t0, ReaderTask::kReadDeadline);
  // ...and cleared after; the queue was closed before the reader finished.
  EXPECT_EQ(*conn->ReadTimeout(), Duration::zero());
  EXPECT_TRUE(reader.Queue().Closed());
  EXPECT_EQ(reader.Queue().Next(Context::Background(), Clock::now() + 1s, p), PacketQueue::Event::Closed);
}

TEST(Reader, EndsWhenTheSocketFails) {
  UDPConn broken;  // no descriptor: setting the read deadline fails
  ReaderTask reader(Context::Background(), &broken);
  rawPacket p;
  EXPECT_EQ(reader.Queue().Next(Context::Background(), Clock::now() + 2s, p), PacketQueue::Event::Closed);
}

TEST(Reader, QueueHoldsThirtyTwoAndAFullQueueYieldsToCancel) {
  PacketQueue q;
  for (size_t i = 0; i < PacketQueue::kCapacity; ++i) ASSERT_TRUE(q.Push({{uint8_t(i)}, {}}, Context::Background()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto t0 = Clock::now();
  EXPECT_FALSE(q.Push({{99}, {}}, ctx));  // waits for room until cancelled
  EXPECT_GE(Clock::now() - t0, 40ms);
  later.join();
  // A pop makes room for a waiting producer.
  std::thread producer([&] { EXPECT_TRUE(q.Push({{100}, {}}, Context::Background())); });
  std::this_thread::sleep_for(30ms);
  rawPacket p;
  ASSERT_EQ(q.Next(Context::Background(), Clock::now(), p), PacketQueue::Event::Packet);
  EXPECT_EQ(p.data[0], 0);
  producer.join();
  EXPECT_EQ(q.Size(), PacketQueue::kCapacity);
  q.Close();
  size_t drained = 0;
  while (q.Next(Context::Background(), Clock::now(), p) == PacketQueue::Event::Packet) ++drained;
  EXPECT_EQ(drained, PacketQueue::kCapacity);
  EXPECT_EQ(p.data[0], 100);
}

}  // namespace
}  // namespace wux::nat
