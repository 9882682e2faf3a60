// Punch between sockets on loopback addresses, with scripted peers where
// the peer must misbehave.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "nat/punch.hpp"

namespace wux::nat {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

UDPConn listen() {
  auto c = UDPConn::ListenUDP4();
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

AddrPort addrOf(UDPConn& c) { return MustParseAddrPort("127.0.0.1:" + std::to_string(*localPort(&c))); }

Candidate srflx(const AddrPort& ap) { return {ap, CandidateSrflx}; }

TEST(Punch, RefusesWhatItCannotStart) {
  auto conn = listen();
  auto none = Punch(Context::Background(), nullptr, {srflx(MustParseAddrPort("127.0.0.1:5000"))});
  EXPECT_TRUE(Is(none.error(), ErrNoUDPConn));
  auto unusable = Punch(Context::Background(), &conn,
                        {srflx(MustParseAddrPort("0.0.0.0:5000")), srflx(MustParseAddrPort("224.0.0.1:5000")),
                         srflx(MustParseAddrPort("198.51.100.4:0"))});
  EXPECT_EQ(unusable.error().text(), "wux: 远端没有可用的候选地址");
  if (globalIPv6().IsValid()) GTEST_SKIP() << "this machine has global IPv6";
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto late = Punch(ctx, &conn, {srflx(MustParseAddrPort("127.0.0.1:5000"))});
  EXPECT_EQ(late.error().text(), "wux: 打洞还没开始就被取消: context canceled");
  EXPECT_TRUE(Is(late.error(), Canceled));
}

TEST(Punch, ReadFailureBeforeConfirmation) {
  UDPConn broken;
  auto r = Punch(Context::Background(), &broken, {srflx(MustParseAddrPort("127.0.0.1:5000"))});
  EXPECT_EQ(r.error().text(), "wux: 打洞时 socket 读失败");
}

struct PunchRun {
  Result<AddrPort> result = Error("not run");
};

PunchRun punchIn(UDPConn& c, std::vector<Candidate> peer, Duration timeout,
                 const std::optional<ProbeAuth>& auth = std::nullopt) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  Defer d(cancel);
  PunchRun r;
  r.result = Punch(ctx, &c, peer, auth);
  return r;
}

TEST(Punch, BothSidesConfirmEachOther) {
  auto a = listen(), b = listen();
  PunchRun ra, rb;
  std::thread ta([&] { ra = punchIn(a, {srflx(addrOf(b))}, 5s); });
  std::thread tb([&] { rb = punchIn(b, {srflx(addrOf(a))}, 5s); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.result) << ra.result.error().text();
  ASSERT_TRUE(rb.result) << rb.result.error().text();
  EXPECT_EQ(*ra.result, addrOf(b));
  EXPECT_EQ(*rb.result, addrOf(a));
}

TEST(Punch, AuthenticatedSidesConfirmEachOtherAndLearnTheReflexiveAddress) {
  ProbeKey key{};
  key[0] = 7;
  auto a = listen(), b = listen();
  PunchRun ra, rb;
  // A was told a wrong port for B, as a symmetric NAT would cause.
  std::thread ta([&] { ra = punchIn(a, {srflx(MustParseAddrPort("127.0.0.1:9"))}, 5s, ProbeAuth{key, ProbeRole::Provider}); });
  std::thread tb([&] { rb = punchIn(b, {srflx(addrOf(a))}, 5s, ProbeAuth{key, ProbeRole::Client}); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.result) << ra.result.error().text();
  ASSERT_TRUE(rb.result) << rb.result.error().text();
  EXPECT_EQ(*ra.result, addrOf(b));
  EXPECT_EQ(*rb.result, addrOf(a));
}

TEST(Punch, LearnsThePeerReflexiveAddress) {
  // A was told a wrong port for B (as a symmetric NAT would cause); B knows A.
  auto a = listen(), b = listen();
  PunchRun ra, rb;
  std::thread ta([&] { ra = punchIn(a, {srflx(MustParseAddrPort("127.0.0.1:9"))}, 5s); });
  std::thread tb([&] { rb = punchIn(b, {srflx(addrOf(a))}, 5s); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.result) << ra.result.error().text();
  ASSERT_TRUE(rb.result) << rb.result.error().text();
  EXPECT_EQ(*ra.result, addrOf(b));
  EXPECT_EQ(*rb.result, addrOf(a));
}

// A peer socket on its own thread that reacts to each datagram as told.
class ScriptedPeer {
 public:
  using Handler = std::function<void(ScriptedPeer&, const Buf&, const AddrPort&)>;
  explicit ScriptedPeer(Handler h) : conn_(listen()), h_(std::move(h)) {
    t_ = std::thread([this] {
      while (!stop_) {
        pollfd p{conn_.fd(), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[64];
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ssize_t n = recvfrom(conn_.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n > 0) h_(*this, Buf(buf, buf + n), AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)));
      }
    });
  }
  ~ScriptedPeer() {
    stop_ = true;
    t_.join();
  }
  void Send(const Buf& b, const AddrPort& to) { (void)writeTo(&conn_, b, to); }
  AddrPort Addr() { return addrOf(conn_); }
  std::atomic<int> seen{0};

 private:
  UDPConn conn_;
  Handler h_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

Buf asBuf(const std::array<uint8_t, kProbeSize>& a) { return Buf(a.begin(), a.end()); }
Buf asBuf2(const std::array<uint8_t, kProbeSizeV2>& a) { return Buf(a.begin(), a.end()); }

TEST(Punch, TimesOutWithCountsWhenOnlyProbesCome) {
  // The peer echoes our probe back unchanged (our own nonce), answers with a
  // foreign nonce and sends probes of its own: none of it confirms.
  probeNonce theirs{9, 9, 9, 9, 9, 9, 9, 9};
  ScriptedPeer peer([&](ScriptedPeer& self, const Buf& b, const AddrPort& from) {
    auto d = decodeProbe(b);
    if (!d || d->kind != kProbeKind) return;
    self.Send(b, from);
    self.Send(asBuf(encodeProbe(kAnswerKind, theirs)), from);
    self.Send(asBuf(encodeProbe(kProbeKind, theirs)), from);
  });
  auto a = listen();
  auto r = punchIn(a, {srflx(peer.Addr()), srflx(MustParseAddrPort("127.0.0.1:9")), srflx(MustParseAddrPort("127.0.0.2:9"))},
                   1s);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(),
            "wux: 打洞超时,3 个候选地址都没打通(收到过 1 个对端探测包): context deadline exceeded");
  EXPECT_TRUE(Is(r.result.error(), DeadlineExceeded));
}

TEST(Punch, FirstAnswerWinsAndLateConfirmationBeatsTheDeadline) {
  // Two peers answer; the second only from its third probe on. Both answer
  // late enough that the deadline falls inside the 300 ms linger.
  std::atomic<int> slowProbes{0};
  auto answerer = [](int from, std::atomic<int>* count) {
    return [from, count](ScriptedPeer& self, const Buf& b, const AddrPort& to) {
      auto d = decodeProbe(b);
      if (!d || d->kind != kProbeKind) return;
      if (++*count < from) return;
      self.Send(asBuf(encodeProbe(kAnswerKind, d->nonce)), to);
    };
  };
  std::atomic<int> fastProbes{0};
  ScriptedPeer fast(answerer(2, &fastProbes));
  ScriptedPeer slow(answerer(3, &slowProbes));
  auto a = listen();
  auto r = punchIn(a, {srflx(slow.Addr()), srflx(fast.Addr())}, 500ms);
  ASSERT_TRUE(r.result) << r.result.error().text();
  EXPECT_EQ(*r.result, fast.Addr());
}

TEST(Punch, AStrangerWhoEchoesOurProbeIsNeitherAnsweredNorTaken) {
  // Someone who read our port somewhere echoes every probe back, answers it
  // with our own nonce and probes us in version 1: with a probe key none of
  // it counts, and it draws no answer.
  std::atomic<int> toStranger{0}, answersToStranger{0};
  ScriptedPeer stranger([&](ScriptedPeer& self, const Buf& b, const AddrPort& from) {
    ++toStranger;
    if (b.size() > 5 && b[5] == kAnswerKind) ++answersToStranger;
    auto d = decodeProbeV2(b);
    if (!d) return;
    self.Send(b, from);
    self.Send(asBuf2(encodeProbeV2(kAnswerKind, d->nonce, ProbeKey{}, ProbeRole::Client)), from);
    self.Send(asBuf(encodeProbe(kAnswerKind, d->nonce)), from);
    self.Send(asBuf(encodeProbe(kProbeKind, probeNonce{5})), from);
  });
  ProbeKey key{};
  key[31] = 1;
  auto a = listen();
  auto r = punchIn(a, {srflx(stranger.Addr())}, 1s, ProbeAuth{key, ProbeRole::Provider});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(),
            "wux: 打洞超时,1 个候选地址都没打通(收到过 0 个对端探测包): context deadline exceeded");
  EXPECT_GT(toStranger.load(), 0);
  EXPECT_EQ(answersToStranger.load(), 0);
}

TEST(Punch, CancelFromAnotherThreadEndsIt) {
  auto a = listen();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto t0 = Clock::now();
  auto r = Punch(ctx, &a, {srflx(MustParseAddrPort("127.0.0.1:9"))});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Canceled)) << r.error().text();
  EXPECT_LT(Clock::now() - t0, 30s);  // the cancel ended it, not the deadline
}

}  // namespace
}  // namespace wux::nat
