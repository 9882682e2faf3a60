// TurnClient against a real coturn on loopback, configured as the lab's
// and a deployment's: use-auth-secret, a realm, relay ports in a fixed
// range, credentials made from the shared secret the way the rendezvous
// service makes them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <thread>

#include "lab.hpp"
#include "nat/turn.hpp"
#include "support.hpp"
#include "turn_pump.hpp"

namespace wux::nat {
namespace {

using namespace std::chrono_literals;
using test::TurnPump;
using test::UdpSocket;

const std::string kSecret = "north-wind-7f3a";

// A free UDP port on loopback (free when asked; a clash only makes the
// server fail to start, which the test reports).
uint16_t freePort() {
  UdpSocket s;
  return s.Ok() ? s.Local().port() : 0;
}

// The first of `count` consecutive loopback UDP ports that are all free.
uint16_t freeRange(int count) {
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto base = static_cast<uint16_t>(40000 + rng() % 20000);
    bool free = true;
    for (int i = 0; i < count && free; ++i) {
      UdpSocket s("127.0.0.1:" + std::to_string(base + i));
      free = s.Ok();
    }
    if (free) return base;
  }
  return 0;
}

class Coturn {
 public:
  static constexpr int kRelayPorts = 16;

  explicit Coturn(const std::string& secret) {
    port_ = freePort();
    relayFrom_ = freeRange(kRelayPorts);
    // The secret goes in a file of the test's own, not on a command line.
    wux::test::WriteFile(dir_.file("turn.conf"),
                    fmt::format("listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port={}\n"
                                "min-port={}\nmax-port={}\nuse-auth-secret\nstatic-auth-secret={}\n"
                                "realm=wux.test\nallow-loopback-peers\nfingerprint\nno-cli\nno-tls\nno-dtls\n"
                                "no-tcp-relay\nverbose\nuserdb={}\nlog-file=stdout\nsimple-log\npidfile={}\n",
                                port_, relayFrom_, relayFrom_ + kRelayPorts - 1, secret, dir_.file("turndb"),
                                dir_.file("turn.pid")),
                    0600);
    proc_ = std::make_unique<wux::test::Proc>(std::vector<std::string>{"turnserver", "-c", dir_.file("turn.conf")},
                                         wux::test::RunOptions{}, dir_.file("turn.log"));
  }
  AddrPort Addr() const { return AddrPort(MustParseAddr("127.0.0.1"), port_); }
  uint16_t RelayFrom() const { return relayFrom_; }
  std::string Log() const { return proc_->Output(); }

  // Waits until the server answers a Binding request.
  bool WaitReady() const {
    UdpSocket s;
    TurnTxID id{7, 7, 7};
    auto ping = TurnEncoder(0x001, TurnClass::Request, id).Finish();
    for (int i = 0; i < 100; ++i) {
      s.SendTo(Addr(), ping);
      if (s.Recv(100ms)) return true;
    }
    return false;
  }

 private:
  wux::test::TempDir dir_;
  uint16_t port_ = 0, relayFrom_ = 0;
  std::unique_ptr<wux::test::Proc> proc_;
};

TurnCredentials credentials(const std::string& secret, std::chrono::seconds validFor, const std::string& tag) {
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()) + validFor;
  std::string user = std::to_string(expiry.count()) + ":" + tag;
  return {user, TurnSecretPassword(secret, user)};
}

class TurnCoturn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn (turnserver) is not installed";
    server_ = std::make_unique<Coturn>(kSecret);
    ASSERT_TRUE(server_->WaitReady()) << server_->Log();
  }
  std::unique_ptr<Coturn> server_;
};

TEST_F(TurnCoturn, AllocatesRelaysBothWaysRefreshesAndReleases) {
  UdpSocket sock, peer;
  ASSERT_TRUE(sock.Ok() && peer.Ok());
  TurnPump pump(sock);
  TurnClient client(server_->Addr(), credentials(kSecret, 1h, "wux-test"));
  ASSERT_FALSE(client.Start(pump.Now()));
  ASSERT_TRUE(pump.Run(client, [&] { return client.State() != TurnState::Allocating; }, 15s)) << server_->Log();
  ASSERT_EQ(client.State(), TurnState::Allocated) << pump.Last(TurnEventType::Failed)->Err.text();
  AddrPort relayed = client.Relayed();
  EXPECT_EQ(relayed.addr(), MustParseAddr("127.0.0.1"));
  EXPECT_GE(relayed.port(), server_->RelayFrom());
  EXPECT_LT(relayed.port(), server_->RelayFrom() + Coturn::kRelayPorts);
  EXPECT_EQ(client.Mapped(), sock.Local());

  // A permission for the peer's IP; its first datagram comes as a Data
  // indication and tells us its port.
  ASSERT_FALSE(client.Permit(pump.Now(), peer.Local().addr()));
  ASSERT_TRUE(pump.Run(client, [&] { return pump.Saw(TurnEventType::Permitted); }, 10s));
  ASSERT_TRUE(peer.SendTo(relayed, "from the peer, 1"));
  ASSERT_TRUE(pump.Run(client, [&] { return !pump.Inbox.empty(); }, 10s));
  EXPECT_EQ(pump.Inbox[0].first, peer.Local());
  EXPECT_EQ(pump.Inbox[0].second, "from the peer, 1");
  ASSERT_FALSE(pump.SendVia(client, peer.Local(), "to the peer, 1"));  // a Send indication
  auto got = peer.Recv(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, relayed);
  EXPECT_EQ(got->second, "to the peer, 1");

  // A channel to that exact address: ChannelData both ways.
  ASSERT_FALSE(client.Bind(pump.Now(), pump.Inbox[0].first));
  ASSERT_TRUE(pump.Run(client, [&] { return pump.Saw(TurnEventType::ChannelBound); }, 10s));
  ASSERT_TRUE(client.ChannelOf(peer.Local()));
  ASSERT_TRUE(peer.SendTo(relayed, "from the peer, 2"));
  ASSERT_TRUE(pump.Run(client, [&] { return pump.Inbox.size() == 2; }, 10s));
  EXPECT_EQ(pump.Inbox[1], std::make_pair(peer.Local(), std::string("from the peer, 2")));
  std::vector<uint8_t> wrapped;
  ASSERT_FALSE(client.Wrap(peer.Local(), Bytes(reinterpret_cast<const uint8_t*>("x"), 1), wrapped));
  EXPECT_TRUE(IsChannelData(wrapped));
  ASSERT_FALSE(pump.SendVia(client, peer.Local(), "to the peer, 2"));
  got = peer.Recv(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::make_pair(relayed, std::string("to the peer, 2")));

  // Fresh credentials from the service arrive (another username); then the
  // client's clock runs 9.5 minutes ahead: the allocation, the permission
  // and the channel are all renewed, still under the first username.
  client.SetCredentials(pump.Now(), credentials(kSecret, 2h, "wux-test"));
  pump.Skew = 9min + 30s;
  ASSERT_TRUE(pump.Run(client, [&] { return pump.Saw(TurnEventType::Refreshed); }, 10s));
  (void)pump.Run(client, [] { return false; }, 1s);  // the permission's and channel's answers
  EXPECT_FALSE(pump.Saw(TurnEventType::Failed));
  EXPECT_FALSE(pump.Saw(TurnEventType::PeerRefused));
  EXPECT_FALSE(pump.Saw(TurnEventType::NeedCredentials));
  EXPECT_TRUE(pump.Dropped.empty()) << pump.Dropped.front().text();
  ASSERT_TRUE(peer.SendTo(relayed, "after the refresh"));
  ASSERT_TRUE(pump.Run(client, [&] { return pump.Inbox.size() == 3; }, 10s));
  EXPECT_EQ(pump.Inbox[2].second, "after the refresh");

  client.Release(pump.Now());
  ASSERT_TRUE(pump.Run(client, [&] { return client.State() == TurnState::Released; }, 10s));
  EXPECT_FALSE(pump.Last(TurnEventType::Released)->Err) << pump.Last(TurnEventType::Released)->Err.text();

  // Nothing is left on the server: the same socket can allocate again.
  // coturn closes a released session a moment after its answer and
  // refuses a new allocation on the 5-tuple with 437 until then; an
  // allocation that was not released would keep refusing for 10 minutes.
  bool again = false;
  for (int attempt = 0; attempt < 20 && !again; ++attempt) {
    TurnPump pump2(sock);
    TurnClient second(server_->Addr(), credentials(kSecret, 1h, "wux-test"));
    ASSERT_FALSE(second.Start(pump2.Now()));
    ASSERT_TRUE(pump2.Run(second, [&] { return second.State() != TurnState::Allocating; }, 15s));
    if (second.State() == TurnState::Allocated) {
      again = true;
      second.Release(pump2.Now());
      ASSERT_TRUE(pump2.Run(second, [&] { return second.State() == TurnState::Released; }, 10s));
    } else {
      ASSERT_TRUE(Is(pump2.Last(TurnEventType::Failed)->Err, ErrTurnRefused));
      std::this_thread::sleep_for(500ms);
    }
  }
  EXPECT_TRUE(again) << server_->Log();
}

TEST_F(TurnCoturn, RefusedCredentialsAreReportedWithTheServersReason) {
  struct Case {
    const char* name;
    TurnCredentials creds;
  };
  std::vector<Case> cases = {
      {"another secret", credentials("not-the-secret", 1h, "wux-test")},
      {"expired", credentials(kSecret, -1h, "wux-test")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpSocket sock;
    TurnPump pump(sock);
    TurnClient client(server_->Addr(), c.creds);
    ASSERT_FALSE(client.Start(pump.Now()));
    ASSERT_TRUE(pump.Run(client, [&] { return client.State() != TurnState::Allocating; }, 15s));
    ASSERT_EQ(client.State(), TurnState::Failed);
    const TurnEvent* ev = pump.Last(TurnEventType::Failed);
    EXPECT_EQ(ev->Err.text(), "wux: TURN 服务器不接受凭据: 401 Unauthorized");
    EXPECT_TRUE(Is(ev->Err, ErrTurnCredentials));
  }
}

}  // namespace
}  // namespace wux::nat
