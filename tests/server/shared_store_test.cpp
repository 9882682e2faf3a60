// Several service instances sharing one real redis-server: the rules hold
// across instances, held polls wake on another instance's publish, and an
// outage of the store is survived.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "records.hpp"
#include "redis_server.hpp"
#include "running_service.hpp"

namespace wux::test {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "tok_SHARED-abcdefgh123";

Raw publish(const RunningService& s, const std::string& name, const std::string& token = kToken) {
  return HTTP("POST", s.URL() + "/api/rv", publishBody(token, side(name)));
}

Raw holdPoll(const RunningService& s, const std::string& self) {
  return HTTP("GET", s.URL() + "/api/rv?self=" + id(self) + "&token=" + kToken + "&wait=30");
}

bool logShows(const RunningService& s, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (s.Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The service's own /etc/hosts and /etc/resolv.conf, bind-mounted in a
// mount namespace of its own: the test decides what names mean, and the
// name server it points at (on loopback) takes queries and never answers.
class PrivateNames {
 public:
  PrivateNames() {
    dns_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int i = 1; i < 250 && server_.empty(); ++i) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      const std::string ip = "127.53." + std::to_string((getpid() + i) % 250 + 1) + ".1";
      inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (bind(dns_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) server_ = ip;
    }
    // Short enough that a lookup left behind ends soon after the test.
    WriteFile(dir_.file("resolv.conf"), "nameserver " + server_ + "\noptions timeout:5 attempts:1\n");
    Map("");
  }
  ~PrivateNames() { close(dns_); }
  bool Usable() const {
    return !server_.empty() && geteuid() == 0 && RunProgram({"unshare", "--mount", "true"}).status == 0;
  }
  // Rewrites the hosts file in place: the service sees it at its next lookup.
  void Map(const std::string& lines) { WriteFile(dir_.file("hosts"), "127.0.0.1 localhost\n" + lines); }
  std::vector<std::string> Wrapper() const {
    return {"unshare", "--mount", "sh", "-c",
            "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/resolv.conf && shift 2 && exec \"$@\"",
            "sh", dir_.file("hosts"), dir_.file("resolv.conf")};
  }

 private:
  TempDir dir_;
  int dns_ = -1;
  std::string server_;
};

// The bound is beyond the test client's 10 s time-out: a poll that is not
// woken fails instead of passing late.
std::vector<std::string> sharedArgs(const RedisServer& r) {
  return {"--rate", "0", "--max-wait", "30s", "--store", r.UnixSpec()};
}

TEST(SharedStore, AHeldPollWakesOnAnotherInstancesPublish) {
  RedisServer redis(true);
  RunningService a(sharedArgs(redis));
  std::vector<std::string> overTCP = sharedArgs(redis);
  overTCP.back() = redis.TCPSpec();
  RunningService b(overTCP);
  (void)HTTP("GET", a.URL() + "/healthz");
  ASSERT_EQ(publish(a, "A").status, 200);
  Raw held;
  std::thread poller([&] { held = holdPoll(a, "A"); });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(publish(b, "B").status, 200);
  poller.join();
  ASSERT_EQ(held.status, 200) << held.error;
  EXPECT_EQ(held.headers["wux-held"], "1");
  EXPECT_NE(held.body.find(id("B")), std::string::npos) << held.body;
  // And the other way round, B's record seen by a plain poll on A.
  EXPECT_NE(HTTP("GET", b.URL() + "/api/rv?self=" + id("B") + "&token=" + kToken).body.find(id("A")),
            std::string::npos);

  // SIGTERM with a held poll and open store connections: prompt, status 0.
  std::thread poller2([&] { held = holdPoll(b, "C"); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b.Stop(SIGTERM), 0);
  poller2.join();
  EXPECT_EQ(held.status, 200) << held.error;
  EXPECT_EQ(a.Stop(SIGTERM), 0);
}

TEST(SharedStore, PeerCapHoldsUnderConcurrentPublishesOnTwoInstances) {
  RedisServer redis;
  std::vector<std::string> args = sharedArgs(redis);
  args.insert(args.end(), {"--max-peers", "3"});
  RunningService a(args), b(args);
  (void)HTTP("GET", a.URL() + "/healthz");
  for (int round = 0; round < 5; ++round) {
    const std::string token = "tok_CAP-" + std::to_string(round) + "-abcdefgh";
    std::atomic<int> stored{0}, refused{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 12; ++i) {
      ts.emplace_back([&, i] {
        Raw r = publish(i % 2 ? a : b, "peer" + std::to_string(i), token);
        (r.status == 200 ? stored : refused)++;
        if (r.status != 200) {
          EXPECT_EQ(r.status, 409) << r.body << r.error;
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(stored, 3) << "round " << round;
    EXPECT_EQ(refused, 9);
  }
}

TEST(SharedStore, AStoreOutageGets503AndTheServiceRecoversByItself) {
  signal(SIGPIPE, SIG_IGN);
  RedisServer redis;
  RunningService a(sharedArgs(redis)), b(sharedArgs(redis));
  (void)HTTP("GET", a.URL() + "/healthz");
  ASSERT_EQ(publish(a, "A").status, 200);
  Raw held;
  std::thread poller([&] { held = holdPoll(a, "A"); });
  std::this_thread::sleep_for(200ms);

  redis.Kill();
  Raw down = publish(b, "B");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.headers["retry-after"], "1");
  EXPECT_TRUE(logShows(b, "store: redis+unix:" + redis.Socket())) << b.Log();
  EXPECT_EQ(HTTP("GET", b.URL() + "/healthz").status, 200);  // the service itself stays up

  // Back (empty, as after a crash without persistence): both instances use
  // it again, and A's held poll, whose notifications were lost meanwhile,
  // is woken by B's publish once A has subscribed again.
  redis.Start();
  ASSERT_TRUE(logShows(a, "are back")) << a.Log();
  Raw up;
  for (int i = 0; i < 50 && up.status != 200; ++i, std::this_thread::sleep_for(100ms)) up = publish(b, "B");
  EXPECT_EQ(up.status, 200) << up.body;
  poller.join();
  EXPECT_EQ(held.status, 200) << held.error;
  EXPECT_NE(held.body.find(id("B")), std::string::npos) << held.body;
  EXPECT_EQ(a.Stop(SIGTERM), 0);
  EXPECT_EQ(b.Stop(SIGTERM), 0);
}

// A stalled Redis holds up only the requests that need it: on a single
// worker, other requests are answered while a publish waits, the publish
// gets 503 when the store's time-out ends, and once Redis goes on the
// service uses it again without a restart.
TEST(SharedStore, AStalledStoreBlocksNoWorker) {
  RedisServer redis;
  std::vector<std::string> args = sharedArgs(redis);
  args.insert(args.end(), {"--threads", "1", "--store-timeout", "3s"});
  RunningService svc(args);
  ASSERT_EQ(publish(svc, "A").status, 200);

  redis.Pause(true);
  std::atomic<bool> answered{false};
  Raw stalled;
  std::thread publisher([&] {
    stalled = publish(svc, "B");
    answered = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(HTTP("GET", svc.URL() + "/healthz").status, 200);
  EXPECT_FALSE(answered) << "the publish did not wait for the store";
  publisher.join();
  EXPECT_EQ(stalled.status, 503) << stalled.body;
  EXPECT_TRUE(logShows(svc, "no answer within 3000 ms")) << svc.Log();

  redis.Pause(false);
  Raw up;
  for (int i = 0; i < 50 && up.status != 200; ++i, std::this_thread::sleep_for(100ms)) up = publish(svc, "B");
  EXPECT_EQ(up.status, 200) << up.body;
  Raw both = HTTP("GET", svc.URL() + "/api/rv?self=" + id("A") + "&token=" + kToken);
  EXPECT_NE(both.body.find(id("B")), std::string::npos) << both.body;
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

// A store named by host name is looked up before every connect, off the
// workers: a name that points at the wrong address is followed once it
// moves, by the request lanes and the notifications alike.
TEST(SharedStore, AStoreHostNameIsLookedUpAgainOnEveryConnect) {
  PrivateNames names;
  if (!names.Usable()) GTEST_SKIP() << "needs root and mount namespaces";
  RedisServer redis(true);
  names.Map("127.0.0.2 redis.test\n");  // nothing listens there
  std::vector<std::string> args = sharedArgs(redis);
  args.back() = "redis://redis.test:" + std::to_string(redis.Port());
  RunningService svc(args, names.Wrapper());
  EXPECT_EQ(publish(svc, "A").status, 503);
  EXPECT_TRUE(logShows(svc, "store: redis://redis.test:" + std::to_string(redis.Port()) + "/0: connect"))
      << svc.Log();

  names.Map("127.0.0.1 redis.test\n");
  Raw up;
  for (int i = 0; i < 50 && up.status != 200; ++i, std::this_thread::sleep_for(100ms)) up = publish(svc, "A");
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_TRUE(logShows(svc, "are back")) << svc.Log();
  EXPECT_EQ(redis.Cli({"EXISTS", "wux:tok:" + kToken}), "1\n");
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

// A lookup that gets no answer holds up only the requests that need the
// store: on a single worker, other requests are answered meanwhile, and
// the store's requests get 503 when the store's time-out ends.
TEST(SharedStore, AStoreNameThatDoesNotResolveBlocksNoWorker) {
  PrivateNames names;
  if (!names.Usable()) GTEST_SKIP() << "needs root and mount namespaces";
  RedisServer redis(true);
  std::vector<std::string> args = sharedArgs(redis);
  args.back() = "redis://stall.test:" + std::to_string(redis.Port());
  args.insert(args.end(), {"--threads", "1", "--store-timeout", "2s"});
  RunningService svc(args, names.Wrapper());
  std::atomic<bool> answered{false};
  Raw stalled;
  std::thread publisher([&] {
    stalled = publish(svc, "A");
    answered = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(HTTP("GET", svc.URL() + "/healthz").status, 200);
  EXPECT_FALSE(answered) << "the publish did not wait for the lookup";
  publisher.join();
  EXPECT_EQ(stalled.status, 503) << stalled.body;
  EXPECT_TRUE(logShows(svc, "look up stall.test: no answer within 2000 ms")) << svc.Log();
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

// The metrics' count of live tokens comes from the store without holding
// up the worker: with the store stalled, other requests are answered while
// the scrape waits, and the scrape is answered without the count when the
// store's time-out ends.
TEST(SharedStore, MetricsLeaveTheLiveTokensOutWhileTheStoreStalls) {
  RedisServer redis;
  std::vector<std::string> args = sharedArgs(redis);
  args.insert(args.end(), {"--threads", "1", "--store-timeout", "3s", "--metrics-listen", "127.0.0.1:0"});
  RunningService svc(args);
  const std::string log = svc.Log(), mark = "metrics at ";
  const auto p = log.find(mark);
  ASSERT_NE(p, std::string::npos) << log;
  const std::string metricsURL = log.substr(p + mark.size(), log.find('\n', p) - p - mark.size());
  const std::string live = "wux_rendezvous_live_tokens 1\n";
  ASSERT_EQ(publish(svc, "A").status, 200);
  EXPECT_NE(HTTP("GET", metricsURL).body.find(live), std::string::npos);

  redis.Pause(true);
  std::atomic<bool> answered{false};
  Raw scrape;
  std::thread scraper([&] {
    scrape = HTTP("GET", metricsURL);
    answered = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(HTTP("GET", svc.URL() + "/healthz").status, 200);
  EXPECT_FALSE(answered) << "the scrape did not ask the store";
  scraper.join();
  ASSERT_EQ(scrape.status, 200) << scrape.error;
  EXPECT_EQ(scrape.body.find("wux_rendezvous_live_tokens"), std::string::npos) << scrape.body;
  EXPECT_NE(scrape.body.find("wux_rendezvous_store_errors_total 1\n"), std::string::npos) << scrape.body;
  EXPECT_NE(scrape.body.find("wux_rendezvous_held_polls 0\n"), std::string::npos) << scrape.body;

  redis.Pause(false);
  Raw again;
  for (int i = 0; i < 50 && again.body.find(live) == std::string::npos; ++i, std::this_thread::sleep_for(100ms)) {
    again = HTTP("GET", metricsURL);
  }
  EXPECT_NE(again.body.find(live), std::string::npos) << again.body;
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace wux::test
