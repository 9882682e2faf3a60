// Several service instances sharing one real redis-server: the rules hold
// across instances, held polls wake on another instance's publish, and an
// outage of the store is survived.
#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
}  // namespace wux::test
