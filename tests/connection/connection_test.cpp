// The connection driver on a real loop with real parts: the path
// manager's sockets, the rendezvous service (the built wux-rendezvous on
// loopback) and a STUN server, all in a network namespace of the test's
// own with nothing but loopback. The host's system steps are fakes.
#include "connection/connection.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/loop.hpp"
#include "running_service.hpp"
#include "stun_util.hpp"
#include "support.hpp"

namespace wux::connection {
namespace {

using namespace std::chrono_literals;

// The test's own network: loopback only, so nothing leaves the process's
// namespace whatever address a candidate names.
bool privateNetwork() {
  if (!test::CanUseNetns()) return false;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return test::RunProgram({"ip", "link", "set", "lo", "up"}).status == 0;
}

class FakeHost final : public Host {
 public:
  Error BringUp(const Context&, const Met& met) override {
    broughtUp = met.path.peer.String();
    return {};
  }
  Result<bool> Handshaken(const Context&) override { return ++asked >= 2; }
  Error Connected(const Context&) override { return {}; }
  Error SetPins(const Context&, const std::vector<Addr>&) override { return {}; }
  Error SetMTU(const Context&, int) override { return {}; }
  std::optional<std::string> ExitStatus(const Context&) override { return std::nullopt; }
  std::string TunnelName() const override { return ""; }

  std::string broughtUp;
  int asked = 0;
};

// One side of a pairing: its manager, client, host and connection, and the
// progress it showed.
struct Side {
  identity::Identity id;
  std::unique_ptr<path::Manager> mgr;
  std::unique_ptr<rendezvous::httpClient> client;
  FakeHost host;
  std::unique_ptr<Connection> conn;
  std::vector<Progress> seen;

  Side(const std::string& name, const std::string& url, const std::string& stun, const std::string& token,
       rendezvous::Role role, const identity::PairingKeys& keys, const std::string& peerKey) {
    // The service's forgetting is noticed from its poll answers, not from
    // the periodic publish (left at its default).
    id = *identity::Generate(name);
    mgr = std::move(*path::Manager::Open());
    rendezvous::Options o;
    o.auth = rendezvous::Auth{keys.RecordKey, role, peerKey};
    o.pollWait = 2s;
    client = rendezvous::newHTTPClient(url, std::move(o));
    Setup s;
    s.pairing = Pairing{&id, token, role, keys, {}};
    s.servers.stun = {stun};
    s.meetingLimit = 60s;
    conn = std::make_unique<Connection>(*mgr, *client, s, host, [this](Progress p) { seen.push_back(p); });
  }
  bool connected() const { return std::count(seen.begin(), seen.end(), Progress::Connected) == 1; }
};

identity::PairingKeys keysOf(uint8_t fill) {
  std::array<uint8_t, 32> b{};
  b.fill(fill);
  return *identity::PairingKeys::Derive(identity::PairingSecret(b));
}

std::string token(char c) { return std::string(43, c); }

// Drives every side's connection the way a command does: the loop until a
// system step is due, then the step from the top of the loop.
bool driveUntil(const std::vector<Side*>& sides, const std::function<bool()>& done, Duration limit = 30s) {
  auto [ctx, release] = WithTimeout(Context::Background(), limit);
  Defer r(release);
  while (!done()) {
    auto due = [&] {
      for (Side* s : sides)
        if (s->conn->StepDue()) return true;
      return done();
    };
    if (Loop::Current().Run(ctx, due)) return false;
    for (Side* s : sides)
      if (s->conn->StepDue()) s->conn->RunStep(ctx);
  }
  return true;
}

TEST(Connection, TwoPairsProgressAtOnceOnOneLoop) {
  if (!privateNetwork()) GTEST_SKIP() << "needs root and network namespaces";
  nat::test::FakeStun stun({});
  test::RunningService svc({"--rate", "0"});
  const auto k1 = keysOf(1), k2 = keysOf(2);
  Side a1("alice", svc.URL(), stun.Addr(), token('a'), rendezvous::Role::Provider, k1, "");
  Side a2("carol", svc.URL(), stun.Addr(), token('c'), rendezvous::Role::Provider, k2, "");
  Side b2("dave", svc.URL(), stun.Addr(), token('c'), rendezvous::Role::Client, k2, a2.id.Public.String());

  // Alice waits (her held poll is out) while the second pair meets, brings
  // up and connects on the same loop.
  a1.conn->Start();
  ASSERT_TRUE(driveUntil({&a1}, [&] { return !a1.seen.empty(); }));
  a2.conn->Start();
  b2.conn->Start();
  ASSERT_TRUE(driveUntil({&a1, &a2, &b2}, [&] { return a2.connected() && b2.connected(); }))
      << a2.conn->Err().text() << " / " << b2.conn->Err().text();
  EXPECT_EQ(a1.seen, std::vector<Progress>{Progress::Published});
  EXPECT_FALSE(a1.conn->Ended());

  // Alice's friend comes late; the second pair stays connected meanwhile.
  Side b1("bob", svc.URL(), stun.Addr(), token('a'), rendezvous::Role::Client, k1, a1.id.Public.String());
  b1.conn->Start();
  ASSERT_TRUE(driveUntil({&a1, &b1, &a2, &b2}, [&] { return a1.connected() && b1.connected(); }))
      << a1.conn->Err().text() << " / " << b1.conn->Err().text();
  const std::vector<Progress> meeting{Progress::Published, Progress::PeerReady, Progress::Punched, Progress::Connected};
  for (Side* s : {&a1, &b1, &a2, &b2}) {
    SCOPED_TRACE(s->id.Name);
    EXPECT_EQ(s->seen, meeting);
    EXPECT_FALSE(s->conn->Ended());
    EXPECT_GE(s->host.asked, 2);  // asked again until the engine said yes
    // Each found its own peer over loopback.
    EXPECT_TRUE(s->host.broughtUp.starts_with("127.0.0.1:")) << s->host.broughtUp;
  }
  EXPECT_EQ(a1.conn->met().peer.Name, "bob");
  EXPECT_EQ(a2.conn->met().peer.Name, "dave");
}

TEST(Connection, AWaitingSidePublishesAgainAfterTheServiceForgotIt) {
  if (!privateNetwork()) GTEST_SKIP() << "needs root and network namespaces";
  nat::test::FakeStun stun({});
  auto svc = std::make_unique<test::RunningService>(std::vector<std::string>{"--rate", "0"});
  const std::string url = svc->URL();
  const std::string listen = url.substr(url.find("://") + 3);
  const auto k = keysOf(7);
  Side a("alice", url, stun.Addr(), token('r'), rendezvous::Role::Provider, k, "");
  a.conn->Start();
  ASSERT_TRUE(driveUntil({&a}, [&] { return !a.seen.empty(); }));

  // A restart with the memory store: alice's record is gone.
  svc.reset();
  svc = std::make_unique<test::RunningService>(std::vector<std::string>{"--rate", "0", "--listen", listen});
  ASSERT_EQ(svc->URL(), url);
  // Alice's next poll answer says her record is gone; she publishes it again.
  ASSERT_TRUE(driveUntil({&a}, [&] { return svc->Log().find("POST /api/rv 200") != std::string::npos; }, 10s))
      << svc->Log();

  Side b("bob", url, stun.Addr(), token('r'), rendezvous::Role::Client, k, a.id.Public.String());
  b.conn->Start();
  ASSERT_TRUE(driveUntil({&a, &b}, [&] { return a.connected() && b.connected(); }))
      << a.conn->Err().text() << " / " << b.conn->Err().text();
}

// When a newer record is worth publishing for relay credentials: once
// after the peer is seen if none came, and again when a quarter of their
// life is left (not more than once a minute).
TEST(Relay, AsksForCredentialsWhenNoneCameAndBeforeTheyExpire) {
  if (!privateNetwork()) GTEST_SKIP() << "needs root and network namespaces";
  auto mgr = path::Manager::Open();
  ASSERT_TRUE(mgr) << mgr.error().text();
  RelayState relay(**mgr);
  const int64_t t0 = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_TRUE(relay.WantsCredentials(t0));
  relay.Asked(t0);
  EXPECT_FALSE(relay.WantsCredentials(t0 + 3600));  // a service without a relay stays so

  rendezvous::Published pub;
  // An address where nothing answers: the allocation simply never comes.
  pub.Turn = rendezvous::TurnCredentials{"u", "p", 600, {"127.0.0.1:9"}};
  relay.OnPublished(Context::Background(), pub);
  struct Case {
    int64_t at;
    bool asked;  // Asked(at) first
    bool want;
  } cases[] = {{t0 + 10, false, false}, {t0 + 449, false, false}, {t0 + 451, false, true},
               {t0 + 452, true, false}, {t0 + 511, false, false}, {t0 + 513, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at - t0);
    if (c.asked) relay.Asked(c.at);
    EXPECT_EQ(relay.WantsCredentials(c.at), c.want);
  }
}

}  // namespace
}  // namespace wux::connection
