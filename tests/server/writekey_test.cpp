// A pairing's records through the real service and the real client while
// the service misbehaves: an answer that never arrives, a store that
// forgets everything, a publisher whose clock runs ahead. Whatever
// happens, the side that published keeps publishing, and the other side
// uses only records that prove themselves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "identity/identity.hpp"
#include "records.hpp"
#include "rendezvous/client.hpp"
#include "rendezvous/proof.hpp"
#include "running_service.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;
using rendezvous::Endpoint;

int listenOn(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A TCP relay on loopback in front of the service that can lose answers:
// while drops are left, the first bytes of an answer close the connection
// instead of reaching the client (the request did reach the service).
class LossyProxy {
 public:
  explicit LossyProxy(uint16_t upstream) : upstream_(upstream), listen_(listenOn(0)) {
    (void)!pipe2(stop_, O_CLOEXEC);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~LossyProxy() {
    (void)!write(stop_[1], "x", 1);
    accepter_.join();
    for (auto& t : pumps_) t.join();
    close(listen_);
    close(stop_[0]);
    close(stop_[1]);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(portOf(listen_)); }
  void LoseAnswers(int n) { drops_ = n; }
  int Lost() const { return lost_; }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || p[1].revents) return;
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(upstream_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(u);
        close(c);
        continue;
      }
      pumps_.emplace_back([this, c, u] { pump(c, u); });
    }
  }
  void pump(int client, int up) {
    char buf[65536];
    for (;;) {
      pollfd p[3] = {{client, POLLIN, 0}, {up, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 3, -1) < 0 || p[2].revents) break;
      if (p[0].revents) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0 || send(up, buf, n, MSG_NOSIGNAL) != n) break;
      }
      if (p[1].revents) {
        ssize_t n = recv(up, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (drops_ > 0) {
          --drops_;
          ++lost_;
          break;
        }
        if (send(client, buf, n, MSG_NOSIGNAL) != n) break;
      }
    }
    close(client);
    close(up);
  }

  const uint16_t upstream_;
  int listen_;
  int stop_[2] = {-1, -1};
  std::atomic<int> drops_{0};
  std::atomic<int> lost_{0};
  std::thread accepter_;
  std::vector<std::thread> pumps_;
};

uint16_t freePort() {
  int fd = listenOn(0);
  const uint16_t p = portOf(fd);
  close(fd);
  return p;
}

rendezvous::RecordKey pairKey() {
  rendezvous::RecordKey k;
  k.fill(7);
  return k;
}

std::unique_ptr<rendezvous::httpClient> client(const std::string& url, rendezvous::Role role,
                                               const std::string& peerPubKey = "") {
  rendezvous::Options o;
  o.timeout = 5s;
  o.pollBase = 20ms;
  o.pollMax = 200ms;
  o.retryBase = 20ms;
  o.auth = rendezvous::Auth{pairKey(), role, peerPubKey};
  return rendezvous::newHTTPClient(url, o);
}

// The provider publishes, the fault strikes, the provider moves and
// publishes again: that must be accepted, and the joiner must meet the
// moved record.
TEST(WriteKey, SurvivesALostAnswerAWipedStoreAndAnExpiredToken) {
  struct Fault {
    const char* what;
    std::vector<std::string> args;
    std::function<void(std::unique_ptr<RunningService>&, LossyProxy&)> before;  // the first publish
    std::function<void(std::unique_ptr<RunningService>&, LossyProxy&)> after;   // ... of it
  } faults[] = {
      {"the answer to the first publish is lost", {},
       [](auto&, LossyProxy& p) { p.LoseAnswers(1); }, [](auto&, LossyProxy& p) { EXPECT_EQ(p.Lost(), 1); }},
      {"the answer to a change is lost", {},
       [](auto&, LossyProxy&) {}, [](auto&, LossyProxy& p) { p.LoseAnswers(1); }},
      {"the service restarts with an empty store", {}, [](auto&, LossyProxy&) {},
       [](std::unique_ptr<RunningService>& s, LossyProxy&) {
         const std::string url = s->URL();
         EXPECT_EQ(s->Stop(SIGTERM), 0);
         s.reset();
         s = std::make_unique<RunningService>(
             std::vector<std::string>{"--rate", "0", "--listen", url.substr(std::string("http://").size())});
       }},
      {"the token expires", {"--ttl", "1s"}, [](auto&, LossyProxy&) {},
       [](auto&, LossyProxy&) { std::this_thread::sleep_for(1500ms); }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    const uint16_t port = freePort();
    std::vector<std::string> args = {"--rate", "0", "--listen", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), f.args.begin(), f.args.end());
    auto svc = std::make_unique<RunningService>(args);
    LossyProxy proxy(port);
    const std::string token = "tok_FAULT-" + std::to_string(port) + "-abcdefgh";
    const Endpoint prov = side("PROVIDER");
    auto a = client(proxy.URL(), rendezvous::Role::Provider);
    f.before(svc, proxy);
    ASSERT_FALSE(a->Publish(Context::Background(), token, prov));
    f.after(svc, proxy);
    Endpoint moved = prov;
    moved.Candidates = {"198.51.100.7:5000"};
    ASSERT_FALSE(a->Publish(Context::Background(), token, moved));
    moved.Candidates = {"198.51.100.7:5001"};
    Error again = a->Publish(Context::Background(), token, moved);
    EXPECT_FALSE(again) << again.text();

    auto b = client(proxy.URL(), rendezvous::Role::Client, prov.PubKey);
    ASSERT_FALSE(b->Publish(Context::Background(), token, side("JOINER")));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto met = b->Await(ctx, token, id("JOINER"));
    cancel();
    ASSERT_TRUE(met) << met.error().text();
    EXPECT_EQ(met->Candidates, moved.Candidates);
  }
}

// A client from before names no key: it gets one in the answer that makes
// its record and sends it back from then on, and a store that forgot the
// token takes that key as the record's again.
TEST(WriteKey, AnOldClientsHandedOutKeyIsTakenAgainByAWipedStore) {
  const uint16_t port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto svc = std::make_unique<RunningService>(std::vector<std::string>{"--rate", "0", "--listen", listen});
  const std::string token = "tok_OLDCLIENT-abcdefgh";
  auto post = [&](const rendezvous::publishRequest& r) {
    return HTTP("POST", svc->URL() + "/api/rv", rendezvous::encodePublishRequest(r));
  };
  Raw first = post({token, side("A")});
  auto got = rendezvous::parsePublishResponse(first.body);
  ASSERT_TRUE(got && got->WriteKey.size() == 43u) << first.body;
  Endpoint moved = side("A");
  moved.Candidates = {"198.51.100.9:9"};
  svc->Stop(SIGTERM);
  svc = std::make_unique<RunningService>(std::vector<std::string>{"--rate", "0", "--listen", listen});
  EXPECT_EQ(post({token, moved, got->WriteKey}).status, 200);
  moved.Candidates = {"198.51.100.9:10"};
  EXPECT_EQ(post({token, moved, got->WriteKey}).status, 200);
  EXPECT_EQ(post({token, side("A")}).status, 403);
}

// Versions are the publisher's clock, and the record's MAC covers them: a
// clock that runs ahead must neither be refused nor have its versions
// rewritten, or the other side could never use its records.
TEST(Skew, AVersionFromAClockAheadIsStoredAsSignedAndUsed) {
  RunningService svc({"--rate", "0"});
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  struct Case {
    const char* what;
    int64_t version;
    long status;
  } cases[] = {
      {"6 minutes ahead", now + 6 * 60 * 1000, 200},
      {"a year ahead", now + 365LL * 24 * 3600 * 1000, 200},
      {"beyond what stays exact", int64_t{1} << 53, 400},
  };
  const std::string key = "provider-write-key-0123456789";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string token = "tok_SKEW-" + std::to_string(n++) + "-abcdefgh";
    auto publish = [&](Endpoint e, int64_t version) {
      e.Version = version;
      e.MAC = rendezvous::recordMAC(pairKey(), token, rendezvous::Role::Provider, e);
      return HTTP("POST", svc.URL() + "/api/rv", rendezvous::encodePublishRequest({token, e, key}));
    };
    Raw r = publish(side("PROVIDER"), c.version);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_NE(r.body.find("version 超出范围"), std::string::npos) << r.body;
      continue;
    }
    auto b = client(svc.URL(), rendezvous::Role::Client, side("PROVIDER").PubKey);
    ASSERT_FALSE(b->Publish(Context::Background(), token, side("JOINER")));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto met = b->Await(ctx, token, id("JOINER"));
    ASSERT_TRUE(met) << met.error().text();
    EXPECT_EQ(met->Version, c.version);
    // The skewed side goes on from its own clock; the other side hears it.
    Endpoint moved = side("PROVIDER");
    moved.Candidates = {"198.51.100.7:5000"};
    ASSERT_EQ(publish(moved, c.version + 1).status, 200);
    auto next = b->Await(ctx, token, id("JOINER"));
    cancel();
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->Candidates, moved.Candidates);
  }
}

}  // namespace
}  // namespace wux::test
